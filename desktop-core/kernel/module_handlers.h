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

inline constexpr ModuleHandler speech_get_capabilities =
    &module_handler<ports::ModuleMethod::kSpeechGetCapabilities, ModuleCallKeeps::kTraceId>;
inline constexpr ModuleHandler speech_transcribe_file =
    &module_handler<ports::ModuleMethod::kSpeechTranscribeFile, ModuleCallKeeps::kContext>;
inline constexpr ModuleHandler speech_start =
    &module_handler<ports::ModuleMethod::kSpeechStart, ModuleCallKeeps::kContext>;
inline constexpr ModuleHandler speech_cancel =
    &module_handler<ports::ModuleMethod::kSpeechCancel, ModuleCallKeeps::kNothing>;
inline constexpr ModuleHandler speech_finish =
    &module_handler<ports::ModuleMethod::kSpeechFinish, ModuleCallKeeps::kNothing>;
inline constexpr ModuleHandler billing_get =
    &module_handler<ports::ModuleMethod::kBillingGet, ModuleCallKeeps::kTraceId>;
inline constexpr ModuleHandler members_get =
    &module_handler<ports::ModuleMethod::kMembersGet, ModuleCallKeeps::kTraceId>;
inline constexpr ModuleHandler agents_get =
    &module_handler<ports::ModuleMethod::kAgentsGet, ModuleCallKeeps::kTraceId>;

enum class MethodKind : uint8_t { kQuery, kCommand };
struct ModuleMethodEntry {
  std::string_view method;
  MethodKind kind;
  ModuleHandler handler;
};
// The catalog entry of a module method, or none for another name.
std::optional<ModuleMethodEntry> find_module_method(std::string_view method);

}  // namespace desktop_core
