#pragma once
// The catalog handlers of the module methods: each turns one call into a boxed
// operation that has not started yet, keeping only what its operation needs of
// the call (the whole caller context, its trace id, or nothing) and dropping the
// rest at once. The dispatcher polls the operation; dropping it unpolled runs nothing.
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/kernel/caller_context.h"
#include "desktop-core/kernel/error.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core {

using ModuleOperation = boost::asio::awaitable<Result<nlohmann::json>>;
using ModuleHandler = ModuleOperation (*)(std::shared_ptr<scope::AccountScope> scope, CallerContext caller,
                                          nlohmann::json params);

ModuleOperation speech_get_capabilities(std::shared_ptr<scope::AccountScope> scope, CallerContext caller,
                                nlohmann::json params);
ModuleOperation speech_transcribe_file(std::shared_ptr<scope::AccountScope> scope, CallerContext caller,
                                nlohmann::json params);
ModuleOperation speech_start(std::shared_ptr<scope::AccountScope> scope, CallerContext caller,
                                nlohmann::json params);
ModuleOperation speech_cancel(std::shared_ptr<scope::AccountScope> scope, CallerContext caller,
                                nlohmann::json params);
ModuleOperation speech_finish(std::shared_ptr<scope::AccountScope> scope, CallerContext caller,
                                nlohmann::json params);
ModuleOperation billing_get(std::shared_ptr<scope::AccountScope> scope, CallerContext caller,
                                nlohmann::json params);
ModuleOperation members_get(std::shared_ptr<scope::AccountScope> scope, CallerContext caller,
                                nlohmann::json params);
ModuleOperation agents_get(std::shared_ptr<scope::AccountScope> scope, CallerContext caller,
                                nlohmann::json params);

enum class MethodKind : uint8_t { kQuery, kCommand };
struct ModuleMethodEntry {
  std::string_view method;
  MethodKind kind;
  ModuleHandler handler;
};
// The catalog entry of a module method, or none for another name.
std::optional<ModuleMethodEntry> find_module_method(std::string_view method);

}  // namespace desktop_core
