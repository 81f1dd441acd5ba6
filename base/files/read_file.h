#pragma once
// Whole-file reads, failures as errors, never exceptions.
//
// Files under /proc vanish while they are read (the process exits between open
// and read, and read fails with ESRCH); stream buffers turn that into an
// exception, which must not escape a process scan. Every whole-file read of the
// host goes through here.
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

#include "base/error.h"

namespace base::files {

// The file's bytes. Reads at most `limit` bytes; a longer file gives its first
// `limit` bytes (read `limit + 1` to tell a file that is too long). Errors:
// "read {path}" with the system error as its cause (missing, a directory,
// unreadable).
base::Result<std::string> read_file(const std::filesystem::path& path,
                                    std::size_t limit = 64u << 20);

// No limit: for the runner's own stored files, which must read back whole.
inline constexpr std::size_t kWholeFile = std::numeric_limits<std::size_t>::max();

enum class Links { follow, refuse };

// A file the program keeps for itself (its settings, its records), read whole
// or not at all. Opened without blocking, so a FIFO in its place never hangs
// the reader, and judged once open: anything but a regular file (a FIFO, a
// link to /dev/zero, a directory) or a file over `limit` bytes is an error
// "read {path}" saying why, never a partial or endless read. With
// `Links::refuse` a symlink at the last component is refused (ELOOP): a file
// only this program writes is never a link.
base::Result<std::string> read_stored_file(const std::filesystem::path& path, std::size_t limit,
                                           Links links = Links::follow);

}  // namespace base::files
