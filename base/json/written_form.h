#pragma once
// Whether JSON text is already in the form the compact writers give it, so a
// relay can pass it on byte for byte instead of reading it into a tree and
// writing it again. "Written form" is what `write_json` and nlohmann's `dump()`
// make of a value: no white space, object keys byte-sorted and unique, strings
// with only the writers' escapes, valid UTF-8. A text in that form reads and
// writes back to itself; any text it refuses simply takes the slow road.
//
// Refused though the writers could make them (rare on the wire, not worth the
// cases): numbers other than integers of at most 18 digits, "-0", keys with
// escapes. No state; any thread; iterative, so any depth is safe to ask about.
#include <cstddef>
#include <string_view>

#include "base/json/depth.h"

namespace base::json {

// Where the value in written form that starts at `pos` ends (one past its last
// byte), or npos when none starts there or it nests deeper than `levels`.
size_t written_value_end(std::string_view text, size_t pos, size_t levels = max_nesting);

// The whole of `text` is one value in written form.
inline bool is_written_form(std::string_view text, size_t levels = max_nesting) {
  return !text.empty() && written_value_end(text, 0, levels) == text.size();
}

// A string in written form that holds no escape starts at `pos`: its content
// (between the quotes), or nothing. `end` gets the position after the closing quote.
bool plain_string_at(std::string_view text, size_t pos, std::string_view& content, size_t& end);

}  // namespace base::json
