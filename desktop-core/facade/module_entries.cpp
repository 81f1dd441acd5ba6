/*
 * Hands the topics and speech-report calls to the module behind the scope's kernel, passing the
 * scope and params on; a kernel that lacks the module gives a `module_unavailable` error instead.
 */
#include "desktop-core/facade/module_entries.h"

#include "desktop-core/kernel/error.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/messages/topics.h"
#include "desktop-core/net/request.h"
#include "desktop-core/kernel/scope.h"

namespace desktop_core::facade {

ModuleOperation topics_handler(std::shared_ptr<scope::AccountScope> scope, CallerContext, nlohmann::json params) {
  // The topics read through the kernel's request layer, when it is the network one.
  auto* layer = dynamic_cast<net::request::NetRequestLayer*>(scope->kernel()->deps.requests.get());
  // Null covers two cases: an empty request slot and a layer of another type. Both count as not
  // loaded.
  if (!layer)
    co_return Error::with_category(ErrorCategory::kInternal, "module_unavailable", "the topics module is not loaded",
                                   false);
  messages::Messages m{scope, layer->env()};
  co_return co_await messages::topics_query(std::move(m), std::move(params));
}

ModuleOperation speech_report_handler(std::shared_ptr<scope::AccountScope> scope, CallerContext caller,
                                         nlohmann::json params) {
  // `speech` is taken out of the kernel before `scope` is moved into the call, so nothing here
  // reads the moved-from pointer.
  if (auto speech = scope->kernel()->deps.speech)
    co_return co_await speech->report(std::move(scope), std::move(caller), std::move(params));
  co_return Error::with_category(ErrorCategory::kInternal, "module_unavailable", "the speech module is not loaded",
                                 false);
}

}  // namespace desktop_core::facade
