#pragma once
// The readable text of a message as the store keeps it for search.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop_core::messages::search_text {

// The words of a light-markdown text without its markup, line by line: fence
// lines, blank lines and rule or table-separator lines go; headings and quotes
// lose their leading marks; inline emphasis, strike-through, code ticks and link
// targets go. Every kept line ends with a line feed. One pass, linear in the text.
std::string strip_markup(std::string_view text);

// Each piece trimmed (Unicode white space), empty ones dropped, the rest joined
// with line feeds; the author name only when some text remains.
std::pair<std::string, std::string> join_lines(std::vector<std::string> pieces, std::string author_name);

}  // namespace desktop_core::messages::search_text
