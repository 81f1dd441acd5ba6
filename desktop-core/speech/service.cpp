/*
 * Adapts the kernel's speech port to the free functions of this namespace and to the speech module
 * of an account scope. Catalog commands go through one switch and receive the environment where
 * they need it, while audio and window closings go straight to the module found from the scope.
 */
#include "desktop-core/speech/service.h"

#include "desktop-core/kernel/scope.h"

namespace desktop_core::speech {

// Not a coroutine itself: it returns the chosen command's awaitable, and a method outside speech
// yields an error result instead of an exception.
boost::asio::awaitable<Result<nlohmann::json>> SpeechService::run_operation(ports::ModuleMethod method,
                                                                            ports::ModuleCall call) {
  switch (method) {
    case ports::ModuleMethod::kSpeechGetCapabilities:
      return get_capabilities(env_, std::move(call));
    case ports::ModuleMethod::kSpeechStart:
      return start(env_, std::move(call));
    case ports::ModuleMethod::kSpeechFinish:
      return finish(std::move(call));
    case ports::ModuleMethod::kSpeechCancel:
      return cancel(std::move(call));
    case ports::ModuleMethod::kSpeechTranscribeFile:
      return transcribe_file(env_, std::move(call));
    default:
      return unavailable();
  }
}

boost::asio::awaitable<Result<nlohmann::json>> SpeechService::unavailable() {
  co_return Error::with_category(ErrorCategory::kInternal, "module_unavailable", "not a speech method", false);
}

boost::asio::awaitable<Result<nlohmann::json>> SpeechService::report(std::shared_ptr<scope::AccountScope> scope,
                                                                     CallerContext caller, nlohmann::json params) {
  // The namespace qualifier is needed: a bare `report` would name this member and call itself
  // again.
  return speech::report(std::move(scope), std::move(caller), std::move(params));
}

void SpeechService::push_audio(scope::AccountScope& scope, std::string_view stream_id, std::string_view bytes) {
  module_of(scope)->push_audio(stream_id, bytes);
}

void SpeechService::window_closed(scope::AccountScope& scope, const std::string& window_id) {
  module_of(scope)->cancel_window(window_id);
}

}  // namespace desktop_core::speech
