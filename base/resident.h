#pragma once
// Gives back what a long-lived process's start-up alone kept resident: the
// allocator's free memory, and the pages of its own executable's code and
// read-only data mapped so far (they stay in the page cache, and the few an
// idle process goes on running come back on first use).
//
// Only mappings of the executable that hold no page of the process's own
// (never written: no relocated data, no debugger's breakpoint) are let go.
// Never fails; safe to call from any thread, at any time.
#include <cstddef>

namespace base {

// Returns the bytes of the executable's pages that were resident and let go.
std::size_t release_start_up_memory();

// Gives the allocator's free memory back to the system after a large release
// (a connection's backlog let go): glibc keeps freed blocks of a burst mapped
// otherwise. Runs on a thread of its own, so the caller's thread (one that
// carries live events) is not held while the heap is walked; calls that come
// while one runs are served by it.
void release_free_memory_soon();

}  // namespace base
