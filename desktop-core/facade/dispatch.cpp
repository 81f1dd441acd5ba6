/*
 * Routes one call by its catalog entry. A name without an entry ends in a validation error, an
 * entry with a handler runs that handler in the caller's account scope, and the rest goes to the
 * query or the command dispatcher by kind.
 */
#include "desktop-core/facade/dispatch.h"

#include <fmt/format.h>

#include "desktop-core/facade/catalog.h"
#include "desktop-core/kernel/scope.h"

namespace desktop_core::facade {

namespace errors {
Error unknown_method(MethodKind kind, std::string_view name) {
  return Error::validation(fmt::format("unknown_{}", kind_word(kind)),
                           fmt::format("unknown {} `{}`", kind_word(kind), name));
}
}  // namespace errors

// Takes its arguments by value: they live in this coroutine's frame, so the references handed on
// below stay valid while the awaited work is suspended.
boost::asio::awaitable<CallOutcome> dispatch_call(std::shared_ptr<Core> core, MethodKind kind, std::string method,
                                                  CallerContext caller, nlohmann::json params) {
  auto entry = catalog::lookup(kind, method);
  if (!entry) co_return facade::errors::unknown_method(kind, method);
  if (entry->handler) {
    // Required for module handlers alone; the two dispatchers below are entered without this
    // check.
    auto scope = core->shared()->require_scope(caller);
    if (!scope.ok()) co_return std::move(scope).error();
    std::shared_ptr<scope::AccountScope> s = *scope;
    auto op = entry->handler(s, caller, params);
    auto r = co_await std::move(op);
    if (!r.ok()) co_return std::move(r).error();
    // A module answers its data; the revision is the scope's as the answer leaves.
    co_return CallResult{s->current_rev(), std::move(*r)};
  }
  if (kind == MethodKind::kQuery) co_return co_await dispatch_query(core, method, caller, params);
  co_return co_await dispatch_command(core, method, caller, params);
}

}  // namespace desktop_core::facade
