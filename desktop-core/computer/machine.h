#pragma once
// The local machine dispatch of this process: the runner's own `read`,
// `write`, `edit` and `exec` tools and `fs.stat`, called with a local origin
// and the default runner configuration, one tool context per dispatch made.
//
// Thread safety: the returned function may be called from any task.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"
#include "desktop-core/computer/fs_ops.h"

namespace desktop_core::computer {

MachineDispatch local_machine_dispatch(boost::asio::any_io_executor ex, std::shared_ptr<base::Clock> clock);

}  // namespace desktop_core::computer
