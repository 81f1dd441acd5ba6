#pragma once
// The readable text of a message as the store keeps it for search.
#include <string>
#include <utility>
#include <vector>

namespace desktop_core::messages::search_text {

// Each piece trimmed (Unicode white space), empty ones dropped, the rest joined
// with line feeds; the author name only when some text remains.
std::pair<std::string, std::string> join_lines(std::vector<std::string> pieces, std::string author_name);

}  // namespace desktop_core::messages::search_text
