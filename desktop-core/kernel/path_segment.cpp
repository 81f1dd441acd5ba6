#include "desktop-core/kernel/path_segment.h"

#include "base/percent.h"

namespace desktop_core {

Result<std::string> path_segment(std::string_view id) {
  if (id.empty()) return Error::validation("invalid_path_segment", "an id in a path is empty");
  // "." and ".." would move along the path: every byte escaped.
  if (id == ".") return std::string("%2E");
  if (id == "..") return std::string("%2E%2E");
  return base::percent::encode_segment(id);
}

}  // namespace desktop_core
