#include "platform/secret_text.h"

#include <openssl/crypto.h>

namespace platform {

void wipe(std::string& s) {
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

SecretText::SecretText(std::string&& text) {
  // Copy into storage of our own so no small-string buffer of the source keeps bytes.
  text_.reserve(text.size() < 32 ? 32 : text.size());
  text_.assign(text);
  wipe(text);
}

SecretText SecretText::from_view(std::string_view bytes) {
  SecretText s;
  s.text_.reserve(bytes.size() < 32 ? 32 : bytes.size());
  s.text_.assign(bytes);
  return s;
}

SecretText::SecretText(SecretText&& o) noexcept {
  // Moving a heap string hands over its buffer; a short one copies, so wipe the source.
  text_.swap(o.text_);
  o.clear();
}

SecretText& SecretText::operator=(SecretText&& o) noexcept {
  if (this != &o) {
    clear();
    text_.swap(o.text_);
    o.clear();
  }
  return *this;
}

SecretText::~SecretText() { clear(); }

void SecretText::clear() { wipe(text_); }

}  // namespace platform
