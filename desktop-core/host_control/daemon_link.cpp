/*
 * Requests to the daemon go out over one cached client where possible. A call copies the cached
 * pointer under the mutex and sends on it; with no cached client, or one that closed under the
 * request, it reads the endpoint again and connects. A fresh client enters the cache only after it
 * has answered, be it with a result or a refusal.
 */
#include "desktop-core/host_control/daemon_link.h"

#include <fmt/format.h>

#include "base/async/timeout.h"
#include "desktop-core/host_control/home.h"
#include "runner/client/client.h"

namespace desktop_core::host_control {

using boost::asio::awaitable;
using json = nlohmann::json;
using runner::client::Client;

namespace {

// Closure is recognised by this exact text, so it must stay equal to the client's own message;
// otherwise a dead connection would pass for a refusal and stay cached.
constexpr std::string_view kClosed = "daemon connection closed";

// Taking the pointer by value keeps the client alive in the coroutine frame even if the cache
// drops it meanwhile.
awaitable<base::Result<json>> send_on(std::shared_ptr<Client> c, std::string method, json params) {
  co_return co_await c->request(std::move(method), std::move(params));
}

awaitable<base::Result<Client>> open_bearer(DaemonEndpoint ep) {
  co_return co_await Client::connect_bearer(ep.port, std::move(ep.token));
}

}  // namespace

DaemonLink::DaemonLink(std::filesystem::path home, std::shared_ptr<base::Clock> clock, DaemonLimits limits)
    : home_(std::move(home)), clock_(std::move(clock)), limits_(limits) {}

DaemonLink::~DaemonLink() = default;

void DaemonLink::clear() {
  std::lock_guard lock(m_);
  cached_.reset();
}

std::size_t DaemonLink::connections() const {
  std::lock_guard lock(m_);
  return connections_;
}

awaitable<base::Result<json>> DaemonLink::call(std::string method, json params) {
  std::shared_ptr<Client> held;
  {
    std::lock_guard lock(m_);
    held = cached_;
  }
  // Another call may have cached a newer client during the wait, so only the one that failed is
  // removed.
  auto drop_if_same = [this](const std::shared_ptr<Client>& c) {
    std::lock_guard lock(m_);
    if (cached_ == c) cached_.reset();
  };
  if (held) {
    // The outer result is empty on timeout, the inner one is the request's own; `params` is copied
    // because a second send may need it.
    auto r = co_await base::async::with_timeout(*clock_, limits_.answer, send_on(held, method, params));
    if (!r) {
      drop_if_same(held);
      co_return base::Error(fmt::format("Corvane Host did not answer {}", method));
    }
    if (*r) co_return std::move(**r);
    // Only a connection that closed under the request earns a second send; the
    // daemon's own refusal is its answer, and the connection stays good.
    if ((*r).error().message() != kClosed) co_return std::move(*r);
    drop_if_same(held);
  }
  auto ep = daemon_endpoint(home_);
  if (!ep) co_return base::Error("daemon.json unavailable");
  auto connected = co_await base::async::with_timeout(*clock_, limits_.connect, open_bearer(std::move(*ep)));
  if (!connected) co_return base::Error("connecting to Corvane Host timed out");
  if (!*connected) co_return base::Error((*connected).error().message());
  auto fresh = std::make_shared<Client>(std::move(**connected));
  {
    std::lock_guard lock(m_);
    ++connections_;
  }
  // This is the last send, so a closure here is returned as an error, not retried.
  auto r = co_await base::async::with_timeout(*clock_, limits_.answer, send_on(fresh, method, std::move(params)));
  if (!r) co_return base::Error(fmt::format("Corvane Host did not answer {}", method));
  if (!*r) {
    // A refusal on a working connection still proves the connection; keep it.
    if ((*r).error().message() != kClosed) {
      std::lock_guard lock(m_);
      cached_ = fresh;
    }
    co_return base::Error((*r).error().message());
  }
  {
    std::lock_guard lock(m_);
    cached_ = fresh;
  }
  co_return std::move(**r);
}

}  // namespace desktop_core::host_control
