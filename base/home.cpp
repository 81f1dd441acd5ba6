#include "base/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace base {

namespace {

// One field of the password database's entry for the real user, if not empty.
template <class Field>
std::optional<std::filesystem::path> passwd_field(Field field) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r: getpwuid's static buffer is shared with every other caller.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
    const char* v = field(*found);
    if (v && *v) return std::filesystem::path(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_home() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  return passwd_field([](const passwd& p) { return p.pw_dir; });
}

std::filesystem::path user_shell() {
  if (const char* s = std::getenv("SHELL"); s && *s == '/') return std::filesystem::path(s);
  if (auto s = passwd_field([](const passwd& p) { return p.pw_shell; }); s && s->is_absolute()) return *s;
  return "/bin/sh";
}

}  // namespace base
