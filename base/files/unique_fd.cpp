#include "base/files/unique_fd.h"

#include <unistd.h>

namespace base::files {

int UniqueFd::reset() {
  int rc = 0;
  if (fd_ >= 0) rc = ::close(std::exchange(fd_, -1));
  return rc;
}

}  // namespace base::files
