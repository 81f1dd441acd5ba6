#include "desktop-core/facade/module_entries.h"

#include "desktop-core/error.h"

namespace desktop_core::facade {

modules::Operation topics_handler(std::shared_ptr<scope::AccountScope>, CallerContext, nlohmann::json) {
  co_return Error::with_category(ErrorCategory::kInternal, "module_unavailable", "the topics module is not loaded",
                                 false);
}

modules::Operation speech_report_handler(std::shared_ptr<scope::AccountScope>, CallerContext, nlohmann::json) {
  co_return Error::with_category(ErrorCategory::kInternal, "module_unavailable", "the speech module is not loaded",
                                 false);
}

}  // namespace desktop_core::facade
