#pragma once
// The kernel's voice-input port: the speech commands of the catalog, the audio
// intake of `pushAudio`, and the ends a closed window or a refused token bring.
//
// Thread safety: every member may be called from any thread; `push_audio`
// never waits.
#include "desktop-core/kernel/ports/services.h"
#include "desktop-core/speech/commands.h"

namespace desktop_core::speech {

class SpeechService final : public ports::Speech {
 public:
  explicit SpeechService(SpeechEnv env) : env_(std::move(env)) {}

  boost::asio::awaitable<Result<nlohmann::json>> run_operation(ports::ModuleMethod method,
                                                               ports::ModuleCall call) override;
  boost::asio::awaitable<Result<nlohmann::json>> report(std::shared_ptr<scope::AccountScope> scope,
                                                        CallerContext caller, nlohmann::json params) override;
  void push_audio(scope::AccountScope& scope, std::string_view stream_id, std::string_view bytes) override;
  void window_closed(scope::AccountScope& scope, const std::string& window_id) override;

 private:
  static boost::asio::awaitable<Result<nlohmann::json>> unavailable();
  SpeechEnv env_;
};

}  // namespace desktop_core::speech
