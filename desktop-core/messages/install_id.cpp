#include "desktop-core/messages/install_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <system_error>

#include "base/crypto.h"
#include "base/files/atomic_write.h"
#include "base/files/env.h"
#include "base/utf8.h"

namespace desktop_core::messages {

namespace {

// A real identifier is 45 bytes at most; a larger file is not one.
constexpr size_t kMaxFile = 4096;

bool hex_digits(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i : {8u, 13u, 18u, 23u})
    if (s[i] != '-') return false;
  return hex_digits(s.substr(0, 8)) && hex_digits(s.substr(9, 4)) && hex_digits(s.substr(14, 4)) &&
         hex_digits(s.substr(19, 4)) && hex_digits(s.substr(24));
}

std::optional<std::string> read_small(const std::filesystem::path& file) {
  base::files::UniqueFd fd = base::files::open_file(file, O_RDONLY | O_NOCTTY);
  if (!fd) return std::nullopt;
  std::string out;
  // One byte past the bound tells a file that is too long.
  if (base::files::read_to_end(fd.get(), out, kMaxFile + 1) || out.size() > kMaxFile) return std::nullopt;
  return out;
}

}  // namespace

bool is_uuid_text(std::string_view s) {
  if (hyphenated(s)) return true;
  if (s.size() == 32 && hex_digits(s)) return true;
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated(s.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (s.size() == kUrn.size() + 36 && s.substr(0, kUrn.size()) == kUrn) return hyphenated(s.substr(kUrn.size()));
  return false;
}

std::string load_install_id(const std::filesystem::path& file) {
  if (auto text = read_small(file); text && base::utf8::valid(*text)) {
    std::string id(base::utf8::trim(*text));
    for (char& c : id)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (is_uuid_text(id)) return id;
  }
  std::string fresh = base::crypto::uuid_v4();
  if (file.has_parent_path()) (void)base::files::make_dirs(file.parent_path());
  // Replaced whole, so a crash mid-write never leaves a torn id for the next start.
  (void)base::files::write_atomic(file, fresh, 0600);
  return fresh;
}

}  // namespace desktop_core::messages
