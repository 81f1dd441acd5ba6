#pragma once
// Memory that held a secret is overwritten before it goes back to the
// allocator.
//
// `wiping_free` and `wiping_realloc` are drop-in replacements for free and
// realloc on memory from the C allocator: whatever the block held is zeroed
// first (realloc wipes the old block when it moves).
//
// `wipe_frees_of` routes one loaded shared library's own calls to free and
// realloc through them, for a library that copies secrets into memory of its
// own and offers no allocator hook (libnghttp2 keeps and frees request
// headers, the session token among them). It rewrites that library's import
// slots for the two functions and nothing else; call it once, before the
// library is in use. It returns the number of slots rewritten (0 when the
// library is not loaded or the platform has no such slots).
#include <cstddef>
#include <string_view>

namespace platform {

void wiping_free(void* p);
void* wiping_realloc(void* p, std::size_t n);

// `file_prefix`: the start of the library's file name, e.g. "libnghttp2.so".
int wipe_frees_of(std::string_view file_prefix);

// Binds the imports of the loaded library `importer_prefix` whose names start
// with `symbol_prefix` to the definitions in the loaded library `library_prefix`, for an
// importer whose symbols the process resolved elsewhere first: Node exports
// its own bundled nghttp2, so libcurl, built against the system's, ends up in
// Node's copy, whose frees cannot be reached. Returns the slots rewritten.
// Call it once, before the importer uses any of them.
int bind_imports(std::string_view importer_prefix, std::string_view symbol_prefix, std::string_view library_prefix);

}  // namespace platform
