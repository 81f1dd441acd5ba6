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

}  // namespace base::files
