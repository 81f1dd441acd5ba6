#include "runner/config/env_secrets.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

extern char** environ;

namespace runner::config {

namespace {

std::mutex g_lock;
std::map<std::string, std::string, std::less<>>& taken() {
  static std::map<std::string, std::string, std::less<>> m;
  return m;
}
bool g_done = false;

bool is_secret(std::string_view name) {
  for (auto s : kEnvironmentSecrets)
    if (s == name) return true;
  return false;
}

}  // namespace

void take_environment_secrets() {
  std::lock_guard lk(g_lock);
  g_done = true;
  for (auto name : kEnvironmentSecrets) {
    const std::string key(name);
    bool kept = false;
    // Every entry of the name, in place: unsetenv alone leaves the bytes
    // where /proc/self/environ still reads them.
    for (char** e = environ; e && *e; ++e) {
      if (std::strncmp(*e, key.c_str(), key.size()) != 0 || (*e)[key.size()] != '=') continue;
      char* value = *e + key.size() + 1;
      if (!kept) taken()[key] = value;
      kept = true;
      std::memset(value, 0, std::strlen(value));
    }
    ::unsetenv(key.c_str());
  }
}

std::optional<std::string> environment_secret(std::string_view name) {
  {
    std::lock_guard lk(g_lock);
    if (g_done && is_secret(name)) {
      auto it = taken().find(name);
      if (it == taken().end()) return std::nullopt;
      return it->second;
    }
  }
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

}  // namespace runner::config
