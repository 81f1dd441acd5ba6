#pragma once
// The one way an id enters an API path: as exactly one segment.
#include <string>
#include <string_view>

#include "desktop-core/kernel/error.h"

namespace desktop_core {

// Everything but unreserved characters and sub-delimiters percent-encoded, so
// "/", "?", "#" and "%" cannot change the path; "." and ".." are encoded too.
// An empty id is refused ("invalid_path_segment").
Result<std::string> path_segment(std::string_view id);

}  // namespace desktop_core
