#pragma once
// System libraries that only some runs need, loaded when first used instead of
// at start: the executables link what every run uses and reach the rest
// (libcurl with its TLS and name chains, libxml2 with ICU, Xlib) through here.
// Each library stays loaded for the life of the process. Thread-safe.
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
