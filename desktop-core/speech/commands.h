#pragma once
// The speech commands and queries of the catalog, and how every voice input
// ends: the text onto the conversation's draft, the outcome to analytics, the
// capabilities switched off when the server says speech is disabled.
//
// Each body runs as a task on the core's runtime and holds no lock across a wait.
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/kernel/caller_context.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/net/http_client.h"
#include "desktop-core/net/request.h"
#include "desktop-core/kernel/ports/services.h"
#include "desktop-core/speech/module.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::speech {

struct SpeechEnv {
  net::request::Env requests;
  // The recorded file's PUT: https only (tests may allow loopback http) and
  // the test CA. The 60 s limit is set per upload.
  net::http::ClientOptions upload_options;
  // The test CA for wss streams.
  std::optional<std::filesystem::path> extra_ca_file;
  // The realtime stream's proxy settings, read at each run; none: the
  // environment's, as the HTTP clients read them.
  std::function<net::http::ProxySettings()> proxy_settings;
};

// The scope's speech state, made on first use.
std::shared_ptr<SpeechModule> module_of(scope::AccountScope& scope);

using Value = boost::asio::awaitable<Result<nlohmann::json>>;

Value get_capabilities(SpeechEnv env, ports::ModuleCall call);
Value start(SpeechEnv env, ports::ModuleCall call);
Value finish(ports::ModuleCall call);
Value cancel(ports::ModuleCall call);
Value transcribe_file(SpeechEnv env, ports::ModuleCall call);
Value report(std::shared_ptr<scope::AccountScope> scope, CallerContext caller, nlohmann::json params);

// The end of every recording: `{ draft }` after the text went onto the draft, or the failure's error.
Value settle_recording(SpeechEnv env, Outcome outcome, CallerContext caller, std::shared_ptr<scope::AccountScope> scope,
                       std::string workspace_id, std::string conv_stream_id, RecordingReport report);

// Appends the text to the conversation's stored draft when the window still shows it.
Value append_to_draft(std::shared_ptr<scope::AccountScope> scope, std::string window_id, std::string workspace_id,
                      std::string conv_stream_id, std::string text);

}  // namespace desktop_core::speech
