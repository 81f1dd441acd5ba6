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
#include "desktop-core/kernel/ports/services.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core {

using ModuleOperation = boost::asio::awaitable<Result<nlohmann::json>>;
using ModuleHandler = ModuleOperation (*)(std::shared_ptr<scope::AccountScope> scope, CallerContext caller,
                                          nlohmann::json params);

// What a handler keeps of its call for the operation.
enum class ModuleCallKeeps : uint8_t { kNothing, kTraceId, kContext };

// Boxes `method`'s operation with what `keeps` names of the call; starts nothing.
ModuleOperation box_module_call(ports::ModuleMethod method, ModuleCallKeeps keeps,
                                std::shared_ptr<scope::AccountScope> scope, CallerContext caller,
                                nlohmann::json params);

// The one handler, made for each module method (a `ModuleHandler` is a plain
// function pointer, so the method and what it keeps are template arguments).
template <ports::ModuleMethod M, ModuleCallKeeps K>
ModuleOperation module_handler(std::shared_ptr<scope::AccountScope> scope, CallerContext caller,
                               nlohmann::json params) {
  return box_module_call(M, K, std::move(scope), std::move(caller), std::move(params));
}

enum class MethodKind : uint8_t { kQuery, kCommand };
struct ModuleMethodEntry {
  std::string_view method;
  MethodKind kind;
  ModuleHandler handler;
};

// The module methods, each with the operation its handler boxes and what it
// keeps of the call.
inline constexpr ModuleMethodEntry kModuleMethods[] = {
    {"speech.getCapabilities", MethodKind::kQuery,
     &module_handler<ports::ModuleMethod::kSpeechGetCapabilities, ModuleCallKeeps::kTraceId>},
    {"speech.transcribeFile", MethodKind::kCommand,
     &module_handler<ports::ModuleMethod::kSpeechTranscribeFile, ModuleCallKeeps::kContext>},
    {"speech.start", MethodKind::kCommand,
     &module_handler<ports::ModuleMethod::kSpeechStart, ModuleCallKeeps::kContext>},
    {"speech.cancel", MethodKind::kCommand,
     &module_handler<ports::ModuleMethod::kSpeechCancel, ModuleCallKeeps::kNothing>},
    {"speech.finish", MethodKind::kCommand,
     &module_handler<ports::ModuleMethod::kSpeechFinish, ModuleCallKeeps::kNothing>},
    {"billing.get", MethodKind::kQuery,
     &module_handler<ports::ModuleMethod::kBillingGet, ModuleCallKeeps::kTraceId>},
    {"members.get", MethodKind::kQuery,
     &module_handler<ports::ModuleMethod::kMembersGet, ModuleCallKeeps::kTraceId>},
    {"agents.get", MethodKind::kQuery,
     &module_handler<ports::ModuleMethod::kAgentsGet, ModuleCallKeeps::kTraceId>},
};

// The catalog entry of a module method, or none for another name.
constexpr std::optional<ModuleMethodEntry> find_module_method(std::string_view method) {
  for (const auto& e : kModuleMethods)
    if (e.method == method) return e;
  return std::nullopt;
}

// The handler of a module method, for constant tables: another name does not compile.
consteval ModuleHandler module_handler_of(std::string_view method) {
  auto e = find_module_method(method);
  if (!e) throw "not a module method";
  return e->handler;
}

}  // namespace desktop_core
