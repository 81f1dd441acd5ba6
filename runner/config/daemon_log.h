#pragma once
// The daemon log's lines: the host's one writer (base/log.h) under the name
// the runner's modules use.
#include "base/log.h"

namespace runner::config::daemon_log {

using base::log::format_line;
using base::log::write;

}  // namespace runner::config::daemon_log
