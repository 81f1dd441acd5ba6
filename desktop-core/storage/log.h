#pragma once
// The store's log target, `desktop_core::storage`.
#include <memory>

#include <spdlog/logger.h>

namespace desktop_core::storage {

// Shares the default logger's sinks; tests may add a sink of their own.
std::shared_ptr<spdlog::logger> store_log();

}  // namespace desktop_core::storage
