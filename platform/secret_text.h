#pragma once
// A secret (an access token): move-only, never copied into a plain string, and
// wiped with OPENSSL_cleanse before its memory goes back. Readers borrow a view
// for the moment they need it (a request header) and keep nothing.
#include <string>
#include <string_view>

namespace platform {

class SecretText {
 public:
  SecretText() = default;
  // Takes the bytes and wipes the source.
  explicit SecretText(std::string&& text);
  static SecretText from_view(std::string_view bytes);
  SecretText(SecretText&& o) noexcept;
  SecretText& operator=(SecretText&& o) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  std::string_view reveal() const { return text_; }
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  // Wipes and empties.
  void clear();

 private:
  std::string text_;
};

// Overwrites every byte of `s` (its whole capacity) with zeros.
void wipe(std::string& s);

}  // namespace platform
