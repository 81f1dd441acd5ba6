#pragma once
// The one rule for a destination a person names: only a regular file (or
// nothing) there is replaced. A device, FIFO, socket, folder or symbolic link
// is refused, never written into nor renamed over. Writers check before they
// write and again just before their rename.
#include <filesystem>

#include "base/error.h"

namespace base::files {

// Error: "{dest} is a FIFO: only a regular file is replaced" and the like.
base::Result<void> check_replaceable(const std::filesystem::path& dest);

}  // namespace base::files
