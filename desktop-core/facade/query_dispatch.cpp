#include "desktop-core/facade/dispatch.h"

namespace desktop_core {

boost::asio::awaitable<CallOutcome> dispatch_query(std::shared_ptr<Core> core, const std::string& method,
                                                   const CallerContext& caller, const nlohmann::json& params) {
  (void)core;
  (void)caller;
  (void)params;
  co_return facade::errors::unknown_method(MethodKind::kQuery, method);
}

}  // namespace desktop_core
