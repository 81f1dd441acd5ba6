/*
 * Cuts text in one pass from left to right into views of the caller's buffer, which must outlive
 * them.
 */
#include "base/split.h"

#include "base/utf8.h"

namespace base {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    // Returning here also keeps `at + 1` from wrapping to 0, which would loop forever.
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t next = i;
    auto d = utf8::decode_at(text, next);
    // A byte that does not decode counts as one non-space byte, so the loop still moves on and the
    // byte stays in its run.
    std::size_t len = d ? next - i : 1;
    bool white = d && utf8::is_white_space(*d);
    if (white) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

}  // namespace base
