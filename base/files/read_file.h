#pragma once
// Whole-file reads that report failure as "nothing" and never throw.
//
// Files under /proc vanish while they are read (the process exits between open
// and read, and read fails with ESRCH); stream buffers turn that into an
// exception, which must not escape a process scan.
#include <cstddef>
#include <optional>
#include <string>

namespace base::files {

// The file's bytes, or nothing when it cannot be opened or read. Reads at most
// `limit` bytes; a longer file gives its first `limit` bytes.
std::optional<std::string> read_file(const std::string& path, std::size_t limit = 64u << 20);

}  // namespace base::files
