/*
 * Percent-encodes an id byte by byte into a single path segment; "/", "?" and "%" are among the
 * bytes escaped.
 */
#include "desktop-core/net/path_segment.h"

namespace desktop_core::net {

Result<std::string> path_segment(std::string_view id) {
  if (id.empty()) return Error::validation("invalid_path_segment", "an id in a path is empty");
  static const char* kHex = "0123456789ABCDEF";
  // "." and ".." consist of unreserved characters but would be read as navigation, so they become
  // "%2E" and "%2E%2E".
  const bool dots = id == "." || id == "..";
  std::string out;
  for (char ch : id) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    bool sub_delim = std::string_view("!$&'()*+,;=:@").find(ch) != std::string_view::npos;
    if (!dots && (unreserved || sub_delim)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace desktop_core::net
