/*
 * Returns the header's version constant through an ordinary linked function.
 */
#include "base/version.h"
namespace base {
const char* runner_version() { return kRunnerVersion; }
}  // namespace base
