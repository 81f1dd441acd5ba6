#pragma once
// What the facade's handlers use beyond the kernel: services that other parts of
// the core fill in. Each member may be empty; a call that needs an empty one
// answers that service's error. Grows by adding members only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "desktop-core/auth/accounts_index.h"
#include "desktop-core/auth/sign_in.h"
#include "desktop-core/net/gateway_routes.h"
#include "desktop-core/net/http_client.h"
#include "desktop-core/net/media_fetch.h"
#include "desktop-core/net/request.h"
#include "desktop-core/net/uploads.h"
#include "platform/platform.h"

namespace desktop_core::facade {

struct Services {
  // The request layer's client slot and clock: server calls of the handlers.
  std::optional<net::request::Env> requests;
  // The pending browser sign-in and invite code.
  std::shared_ptr<auth::SignInState> sign_in;
  // accounts_index.json.
  std::shared_ptr<auth::AccountsIndexStore> accounts;
  // The shared client for calls outside the request layer (invite code checks).
  std::shared_ptr<net::http::Client> http;
  // Opening URLs, revealing and quarantining files.
  std::shared_ptr<platform::Platform> platform;
  // Media reads of downloads and preview copies.
  std::shared_ptr<net::media_gateway::RequestContext> media;
  // The one upload gate and client of the core.
  std::shared_ptr<net::transfer::UploadContext> uploads;
  // Release builds force the product origin.
  bool release = true;
  // Clears the analytics identity at sign-out; may be empty.
  std::function<void()> reset_analytics_identity;
  // Sends the pending analytics batch; may be empty.
  std::function<boost::asio::awaitable<void>()> send_analytics_batch;
  // The window's page (none: no named page); reports the front window's page when it changed.
  std::function<void(const std::string& window_id, std::optional<std::string> page)> record_screen;
  // Checks a window event and its properties and captures it.
  std::function<Result<void>(const std::string& event, const nlohmann::json& properties)> record_window_event;

  // The session tokens that `api.request` listed for the scope of a generation.
  std::shared_ptr<net::gateway::routes::ListedSessionTokens> listed_tokens(uint64_t generation);

 private:
  std::mutex listed_m_;
  uint64_t listed_generation_ = 0;
  std::shared_ptr<net::gateway::routes::ListedSessionTokens> listed_;
};

}  // namespace desktop_core::facade
