#include "base/shared_lib.h"

#include <dlfcn.h>

namespace base {

std::string load_library(const char* soname, std::initializer_list<std::pair<const char*, void**>> symbols) {
  auto clear = [&] {
    for (auto& [name, slot] : symbols) *slot = nullptr;
  };
  // Local: its symbols serve only the slots, never the executable's own lookups.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    clear();
    return why ? std::string(why) : std::string(soname) + ": cannot be loaded";
  }
  for (auto& [name, slot] : symbols) {
    *slot = ::dlsym(lib, name);
    if (!*slot) {
      clear();
      return std::string(soname) + ": no symbol " + name;
    }
  }
  return {};
}

}  // namespace base
