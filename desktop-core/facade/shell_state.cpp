/*
 * Builds the account's shell view from one store read and then the scope's live state, which is
 * read after the wait so that it is current when the view is returned.
 */
#include "desktop-core/facade/shell_state.h"

#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/scope.h"

namespace desktop_core::facade {

boost::asio::awaitable<Result<ShellView>> shell_state(std::shared_ptr<KernelShared> kernel,
                                                      std::shared_ptr<scope::AccountScope> scope) {
  auto cached = co_await scope->store()->cached_workspaces();
  if (!cached.ok()) co_return std::move(cached).error();
  ShellView v;
  v.workspaces = std::move(*cached);
  v.active_workspace_id = scope->active_workspace();
  // With nothing active and a first row `{"id":"w1"}` the view says `w1`; a numeric id leaves it
  // unset. The scope itself is not changed.
  if (!v.active_workspace_id && !v.workspaces.empty()) {
    const auto& first = v.workspaces.front();
    if (first.is_object()) {
      auto id = first.find("id");
      if (id != first.end() && id->is_string()) v.active_workspace_id = id->get<std::string>();
    }
  }
  if (!scope->has_token())
    v.auth_state = "reauth_required";
  else
    v.auth_state = scope->has_unverified_token() ? "unverified_offline" : "confirmed";
  // An unverified token forces offline; `reauth_required` does not.
  v.online = kernel->connectivity.get().online && v.auth_state != "unverified_offline";
  v.identity = scope->identity();
  co_return v;
}

}  // namespace desktop_core::facade
