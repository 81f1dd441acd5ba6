/*
 * Leaves a word bare when every byte is on a short list, and otherwise puts it in single quotes.
 */
#include "base/shell_word.h"

namespace base {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote closes, an escaped one follows,
    // and a new one opens.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::string shell_word(std::string_view text) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._+-,:=@%").find(c) != std::string_view::npos;
  };
  bool as_is = !text.empty();
  for (char c : text) as_is = as_is && plain(c);
  return as_is ? std::string(text) : shell_quote(text);
}

}  // namespace base
