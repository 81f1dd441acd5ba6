/*
 * Checks a media type in one left-to-right pass with a shared index. Each helper moves that index
 * past what it accepts and reports whether the piece was well formed. A failure ends the whole
 * check, so the index is not restored.
 */
#include "desktop-core/kernel/media_type.h"

#include <string_view>

namespace desktop_core {

namespace {

bool tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Reads a token at `i`; false when there is none.
bool token(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && tchar(s[i])) ++i;
  return i > start;
}

void ows(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

bool quoted(std::string_view s, size_t& i) {
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\\') {
      // A backslash takes the next character literally, so `\"` does not close the string, and a
      // trailing backslash fails.
      if (++i >= s.size()) return false;
      c = static_cast<unsigned char>(s[i]);
    }
    // Visible ASCII, space and tab only: never a line break or a NUL.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return false;
}

}  // namespace

bool valid_media_type(std::string_view s) {
  if (s.empty() || s.size() > kMaxMediaTypeBytes) return false;
  size_t i = 0;
  if (!token(s, i) || i >= s.size() || s[i++] != '/' || !token(s, i)) return false;
  // For "text/plain; charset=utf-8" one round reads the parameter and the next finds the end.
  // "text/plain;" fails for want of a name.
  for (;;) {
    ows(s, i);
    if (i == s.size()) return true;
    if (s[i++] != ';') return false;
    ows(s, i);
    // The last bound check protects `s[i]` below when the text ends at "=".
    if (!token(s, i) || i >= s.size() || s[i++] != '=' || i >= s.size()) return false;
    if (!(s[i] == '"' ? quoted(s, i) : token(s, i))) return false;
  }
}

}  // namespace desktop_core
