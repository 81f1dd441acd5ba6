/*
 * Packs a module call into an operation and, once that is awaited, routes it to the speech port or
 * the feature modules.
 */
#include "desktop-core/kernel/module_handlers.h"

#include "desktop-core/kernel/kernel.h"

namespace desktop_core {

using ports::ModuleCall;
using ports::ModuleMethod;

namespace {

// A speech method missing from this list would go to the feature modules even when a speech port
// is present.
bool is_speech(ModuleMethod m) {
  return m == ModuleMethod::kSpeechGetCapabilities || m == ModuleMethod::kSpeechTranscribeFile ||
         m == ModuleMethod::kSpeechStart || m == ModuleMethod::kSpeechCancel || m == ModuleMethod::kSpeechFinish;
}

// Parameters are taken by value so that the coroutine frame owns them while the operation waits to
// be started.
ModuleOperation run_module_call(ModuleMethod method, ModuleCall call) {
  // Voice input has a port of its own; without it the feature modules may still answer.
  if (auto speech = call.scope->kernel()->deps.speech; speech && is_speech(method))
    co_return co_await speech->run_operation(method, std::move(call));
  auto port = call.scope->kernel()->deps.modules;
  if (!port)
    co_return Error::with_category(ErrorCategory::kInternal, "module_unavailable", "the feature modules are not loaded",
                                   false);
  co_return co_await port->run_operation(method, std::move(call));
}

}  // namespace

// Not a coroutine itself, so the packing happens at once. `scope` must not be null, as the
// operation dereferences it.
ModuleOperation box_module_call(ModuleMethod method, ModuleCallKeeps keeps, std::shared_ptr<scope::AccountScope> scope,
                                CallerContext caller, nlohmann::json params) {
  ModuleCall call;
  call.scope = std::move(scope);
  call.params = std::move(params);
  // `keeps` holds one value, so `caller` is moved from at most once.
  if (keeps == ModuleCallKeeps::kTraceId) call.trace_id = std::move(caller.traceId);
  if (keeps == ModuleCallKeeps::kContext) call.context = std::move(caller);
  return run_module_call(method, std::move(call));
}

}  // namespace desktop_core
