#pragma once
// System libraries that only some runs need, loaded when first used instead of
// at start: the executables link what every run uses and reach the rest
// (libcurl with its TLS and name chains, libxml2 with ICU, Xlib) through here.
// Each library stays loaded for the life of the process. Thread-safe.
//
// The one pattern: a struct of typed function pointers, filled once (a
// function-local static) by `load_library`, which clears every slot and says
// why when the library or a symbol is missing. Every hand-loaded library, and
// what loading it at start instead would cost the idle daemon (its resident
// memory, measured with bench_daemon's BM_IdleMemory and the library
// preloaded; 9.6 MiB without, the own anonymous part 0.6 MiB):
//   libssl.so.3 + libcrypto   base/openssl_lib.cpp        +1.7 MiB (+0.5 anonymous)
//   libcurl.so.4 + its chains base/http/client.cpp        +5.8 MiB (+1.1 anonymous)
//   libxml2.so.2 + ICU        runner/agents/icons.cpp      +2.1 MiB (+0.3 anonymous)
//   libX11.so.6               runner/computer/seam.cpp     +0.6 MiB (+0.1 anonymous)
// platform/wiping_frees.cpp also calls dlopen, but only to look up a library
// that is already loaded (RTLD_NOLOAD), by names it finds at run time: no
// table, so not this pattern.
#include <initializer_list>
#include <string>
#include <utility>

namespace base {

// Loads `soname` (a library's run-time name, "libcurl.so.4") and stores each
// named symbol in its slot. Returns "" on success, else why not ("libcurl.so.4:
// cannot open shared object file: ...", "libcurl.so.4: no symbol curl_url");
// after a failure the slots are all null.
std::string load_library(const char* soname, std::initializer_list<std::pair<const char*, void**>> symbols);

// The slot form of a function pointer member, for `load_library`'s list.
template <class F>
std::pair<const char*, void**> slot(const char* name, F*& fn) {
  return {name, reinterpret_cast<void**>(&fn)};
}

}  // namespace base
