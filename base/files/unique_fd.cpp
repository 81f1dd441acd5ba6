/*
 * Closes the descriptor at most once, as fd_ is cleared before close.
 */
#include "base/files/unique_fd.h"

#include <utility>

#include "base/files/env.h"

namespace base::files {

int UniqueFd::reset() {
  int rc = 0;
  if (fd_ >= 0) rc = current_env().close(std::exchange(fd_, -1));
  return rc;
}

}  // namespace base::files
