#include "desktop-core/kernel/module_handlers.h"

#include "desktop-core/kernel/kernel.h"

namespace desktop_core::modules {

using ports::ModuleCall;
using ports::ModuleMethod;

namespace {

bool is_speech(ModuleMethod m) {
  return m == ModuleMethod::kSpeechGetCapabilities || m == ModuleMethod::kSpeechTranscribeFile ||
         m == ModuleMethod::kSpeechStart || m == ModuleMethod::kSpeechCancel || m == ModuleMethod::kSpeechFinish;
}

Operation run(ModuleMethod method, ModuleCall call) {
  // Voice input has a port of its own; without it the feature modules may still answer.
  if (auto speech = call.scope->kernel()->deps.speech; speech && is_speech(method))
    co_return co_await speech->run_operation(method, std::move(call));
  auto port = call.scope->kernel()->deps.modules;
  if (!port)
    co_return Error::with_category(ErrorCategory::kInternal, "module_unavailable", "the feature modules are not loaded",
                                   false);
  co_return co_await port->run_operation(method, std::move(call));
}

enum class Keeps { kNothing, kTraceId, kContext };

Operation box(ModuleMethod method, Keeps keeps, std::shared_ptr<scope::AccountScope> scope, CallerContext caller,
              nlohmann::json params) {
  ModuleCall call;
  call.scope = std::move(scope);
  call.params = std::move(params);
  if (keeps == Keeps::kTraceId) call.trace_id = std::move(caller.traceId);
  if (keeps == Keeps::kContext) call.context = std::move(caller);
  return run(method, std::move(call));
}

}  // namespace

namespace speech {
Operation api_get_capabilities(std::shared_ptr<scope::AccountScope> s, CallerContext c, nlohmann::json p) {
  return box(ModuleMethod::kSpeechGetCapabilities, Keeps::kTraceId, std::move(s), std::move(c), std::move(p));
}
Operation api_transcribe_file(std::shared_ptr<scope::AccountScope> s, CallerContext c, nlohmann::json p) {
  return box(ModuleMethod::kSpeechTranscribeFile, Keeps::kContext, std::move(s), std::move(c), std::move(p));
}
Operation api_start(std::shared_ptr<scope::AccountScope> s, CallerContext c, nlohmann::json p) {
  return box(ModuleMethod::kSpeechStart, Keeps::kContext, std::move(s), std::move(c), std::move(p));
}
Operation api_cancel(std::shared_ptr<scope::AccountScope> s, CallerContext c, nlohmann::json p) {
  return box(ModuleMethod::kSpeechCancel, Keeps::kNothing, std::move(s), std::move(c), std::move(p));
}
Operation api_finish(std::shared_ptr<scope::AccountScope> s, CallerContext c, nlohmann::json p) {
  return box(ModuleMethod::kSpeechFinish, Keeps::kNothing, std::move(s), std::move(c), std::move(p));
}
}  // namespace speech

namespace billing {
Operation api_get(std::shared_ptr<scope::AccountScope> s, CallerContext c, nlohmann::json p) {
  return box(ModuleMethod::kBillingGet, Keeps::kTraceId, std::move(s), std::move(c), std::move(p));
}
}  // namespace billing
namespace members {
Operation api_get(std::shared_ptr<scope::AccountScope> s, CallerContext c, nlohmann::json p) {
  return box(ModuleMethod::kMembersGet, Keeps::kTraceId, std::move(s), std::move(c), std::move(p));
}
}  // namespace members
namespace agents {
Operation api_get(std::shared_ptr<scope::AccountScope> s, CallerContext c, nlohmann::json p) {
  return box(ModuleMethod::kAgentsGet, Keeps::kTraceId, std::move(s), std::move(c), std::move(p));
}
}  // namespace agents

std::optional<ModuleMethodEntry> find_module_method(std::string_view method) {
  static constexpr ModuleMethodEntry kEntries[] = {
      {"speech.getCapabilities", MethodKind::kQuery, &speech::api_get_capabilities},
      {"speech.transcribeFile", MethodKind::kCommand, &speech::api_transcribe_file},
      {"speech.start", MethodKind::kCommand, &speech::api_start},
      {"speech.cancel", MethodKind::kCommand, &speech::api_cancel},
      {"speech.finish", MethodKind::kCommand, &speech::api_finish},
      {"billing.get", MethodKind::kQuery, &billing::api_get},
      {"members.get", MethodKind::kQuery, &members::api_get},
      {"agents.get", MethodKind::kQuery, &agents::api_get},
  };
  for (const auto& e : kEntries)
    if (e.method == method) return e;
  return std::nullopt;
}

}  // namespace desktop_core::modules
