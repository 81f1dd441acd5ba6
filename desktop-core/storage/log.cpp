/*
 * Clones the default logger on the first call and returns that same instance from then on.
 */
#include "desktop-core/storage/log.h"

#include <spdlog/spdlog.h>

namespace desktop_core::storage {

std::shared_ptr<spdlog::logger> store_log() {
  static const std::shared_ptr<spdlog::logger> log = [] {
    auto l = spdlog::default_logger()->clone("desktop_core::storage");
    return l;
  }();
  return log;
}

}  // namespace desktop_core::storage
