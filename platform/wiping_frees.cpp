/*
 * Overwrites memory before it is freed, and redirects a loaded library's calls by changing the
 * import slots through which it reaches other libraries. Both public functions that redirect calls
 * end in rewrite_imports, which walks the loaded objects with visit and asks a callback for each
 * symbol's new target. wipe_frees_of answers with the wiping functions here, bind_imports with
 * addresses looked up in another loaded library. Where the processor has no slot constants below,
 * nothing is rewritten and the count is 0.
 */
#include "platform/wiping_frees.h"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <dlfcn.h>

#include <cstdint>
#include <functional>
#include <string>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

namespace platform {

void wiping_free(void* p) {
  if (!p) return;
  // The whole usable size is cleared, which may be more than was asked for, since the owner may
  // have used that room too. OPENSSL_cleanse is used because a compiler may drop a plain memset
  // just before a free.
  OPENSSL_cleanse(p, ::malloc_usable_size(p));
  std::free(p);
}

void* wiping_realloc(void* p, std::size_t n) {
  if (!p) return std::malloc(n);
  if (n == 0) {
    wiping_free(p);
    return nullptr;
  }
  std::size_t had = ::malloc_usable_size(p);
  // A block with room enough stays where it is, also when it shrinks; its tail is cleared when the
  // block is freed. With 24 usable bytes, a request for 20 returns p, and one for 100 moves the
  // block and copies 24.
  if (n <= had) return p;
  void* q = std::malloc(n);
  // As with realloc, a failure leaves the old block valid and unwiped, still owned by the caller.
  if (!q) return nullptr;
  std::memcpy(q, p, had);
  wiping_free(p);
  return q;
}

namespace {

#if defined(__x86_64__)
constexpr unsigned kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr unsigned kGlobDat = R_X86_64_GLOB_DAT;
#define CORVANE_IMPORT_SLOTS 1
#elif defined(__aarch64__)
constexpr unsigned kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr unsigned kGlobDat = R_AARCH64_GLOB_DAT;
#define CORVANE_IMPORT_SLOTS 1
#endif

#ifdef CORVANE_IMPORT_SLOTS

struct Search {
  std::string_view prefix;
  // The new target of an imported symbol, or none to leave its slot.
  std::function<void*(std::string_view)> target;
  int rewritten = 0;
};

// Compares only the part after the last slash: "/usr/lib/libnghttp2.so.14" matches
// "libnghttp2.so". An object listed without a name, as the main program is, never matches.
bool file_starts_with(const char* path, std::string_view prefix) {
  if (!path || !*path) return false;
  std::string_view p(path);
  auto slash = p.rfind('/');
  std::string_view file = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return file.substr(0, prefix.size()) == prefix;
}

// Writes one import slot. Slots in the part made read-only after relocation
// are opened for the write and closed again; others keep their write access.
bool rewrite(void** slot, void* to, std::uintptr_t relro_begin, std::uintptr_t relro_end) {
  auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto at = reinterpret_cast<std::uintptr_t>(slot);
  // Rounds down to the page start, which mprotect needs: with 4096-byte pages, 0x7f0000003fd8
  // becomes 0x7f0000003000.
  auto start = at & ~(page - 1);
  bool read_only = at >= relro_begin && at < relro_end;
  if (read_only && ::mprotect(reinterpret_cast<void*>(start), page, PROT_READ | PROT_WRITE) != 0) return false;
  // Stored in one atomic step, so a thread calling through the slot meanwhile sees the old or the
  // new target, never half of each.
  __atomic_store_n(slot, to, __ATOMIC_SEQ_CST);
  if (read_only) ::mprotect(reinterpret_cast<void*>(start), page, PROT_READ);
  return true;
}

// Returning 0 goes on to the next object and 1 ends the walk, so only the first library that
// matches is changed, even when it turns out to have no usable tables.
int visit(struct dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<Search*>(data);
  if (!file_starts_with(info->dlpi_name, s->prefix)) return 0;
  const ElfW(Addr) base = info->dlpi_addr;
  const ElfW(Dyn)* dyn = nullptr;
  std::uintptr_t relro_begin = 0, relro_end = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dyn = reinterpret_cast<const ElfW(Dyn)*>(base + ph.p_vaddr);
    if (ph.p_type == PT_GNU_RELRO) {
      relro_begin = base + ph.p_vaddr;
      relro_end = relro_begin + ph.p_memsz;
    }
  }
  if (!dyn) return 1;
  // The loader has usually made these addresses absolute; where it has not they are offsets.
  auto addr = [base](ElfW(Addr) v) { return v < base ? base + v : v; };
  ElfW(Addr) symtab = 0, strtab = 0, jmprel = 0, rela = 0;
  std::size_t pltrelsz = 0, relasz = 0;
  for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symtab = addr(d->d_un.d_ptr); break;
      case DT_STRTAB: strtab = addr(d->d_un.d_ptr); break;
      case DT_JMPREL: jmprel = addr(d->d_un.d_ptr); break;
      case DT_PLTRELSZ: pltrelsz = d->d_un.d_val; break;
      case DT_RELA: rela = addr(d->d_un.d_ptr); break;
      case DT_RELASZ: relasz = d->d_un.d_val; break;
      default: break;
    }
  }
  if (!symtab || !strtab) return 1;
  const auto* syms = reinterpret_cast<const ElfW(Sym)*>(symtab);
  const auto* strs = reinterpret_cast<const char*>(strtab);
  // Both tables are walked because a function can be imported through either: the jump slots sit
  // in the PLT table, and slots for addresses taken or bound at load sit in the general one. A
  // missing table leaves its address at 0 and is skipped.
  auto walk = [&](ElfW(Addr) table, std::size_t bytes) {
    if (!table) return;
    const auto* r = reinterpret_cast<const ElfW(Rela)*>(table);
    for (std::size_t i = 0; i < bytes / sizeof(ElfW(Rela)); ++i) {
      unsigned type = ELF64_R_TYPE(r[i].r_info);
      if (type != kJumpSlot && type != kGlobDat) continue;
      std::string_view name = strs + syms[ELF64_R_SYM(r[i].r_info)].st_name;
      void* to = s->target(name);
      if (!to) continue;
      if (rewrite(reinterpret_cast<void**>(base + r[i].r_offset), to, relro_begin, relro_end)) ++s->rewritten;
    }
  };
  walk(jmprel, pltrelsz);
  walk(rela, relasz);
  return 1;
}

#endif

int rewrite_imports(std::string_view file_prefix, std::function<void*(std::string_view)> target) {
#ifdef CORVANE_IMPORT_SLOTS
  Search s{file_prefix, std::move(target)};
  ::dl_iterate_phdr(&visit, &s);
  return s.rewritten;
#else
  (void)file_prefix;
  (void)target;
  return 0;
#endif
}

}  // namespace

int wipe_frees_of(std::string_view file_prefix) {
  return rewrite_imports(file_prefix, [](std::string_view name) -> void* {
    if (name == "free") return reinterpret_cast<void*>(&wiping_free);
    if (name == "realloc") return reinterpret_cast<void*>(&wiping_realloc);
    return nullptr;
  });
}

int bind_imports(std::string_view importer_prefix, std::string_view symbol_prefix, std::string_view library_prefix) {
  std::string path;
#ifdef CORVANE_IMPORT_SLOTS
  struct Find {
    std::string_view prefix;
    std::string* path;
  } find{library_prefix, &path};
  ::dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) {
        auto* f = static_cast<Find*>(data);
        if (!file_starts_with(info->dlpi_name, f->prefix)) return 0;
        *f->path = info->dlpi_name;
        return 1;
      },
      &find);
#endif
  // Also taken where slots are not supported, since path is then never filled.
  if (path.empty()) return 0;
  // Not base::load_library: the library is loaded already (NOLOAD) and the
  // names are found at run time, not listed in a table.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!lib) return 0;
  int n = rewrite_imports(importer_prefix, [&](std::string_view name) -> void* {
    if (name.substr(0, symbol_prefix.size()) != symbol_prefix) return nullptr;
    // Looking the name up through this library's handle finds its definition even when another
    // copy comes first in the process. A name that is not found gives null, and its slot stays as
    // it is.
    return ::dlsym(lib, std::string(name).c_str());
  });
  ::dlclose(lib);  // it stays loaded: the importer depends on it
  return n;
}

}  // namespace platform
