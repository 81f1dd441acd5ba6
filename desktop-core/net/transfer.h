#pragma once
// The upload's file open: only a regular file, never through a symbolic link.
#include <filesystem>

#include "base/error.h"
#include "base/files/unique_fd.h"

namespace desktop_core::net::transfer {

// An open descriptor at the start of the file, or the system's error ("not a
// regular file" for links, directories, devices, pipes and sockets). Blocking.
base::Result<base::files::UniqueFd> open_upload_source(const std::filesystem::path& path);

}  // namespace desktop_core::net::transfer
