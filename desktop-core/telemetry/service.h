#pragma once
// The kernel's telemetry port, filled: one `Analytics`, its batch sender on the
// kernel's shared HTTP client, and the app events. The bridge reaches the same
// object for `flushAnalytics`, `appActive` and the page events.
//
// Thread safety: every member may be called from any thread.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"
#include "desktop-core/net/http_client.h"
#include "desktop-core/kernel/ports/services.h"
#include "desktop-core/telemetry/analytics.h"
#include "desktop-core/telemetry/sender.h"

namespace desktop_core::telemetry {

class TelemetryService final : public ports::Telemetry {
 public:
  TelemetryService(boost::asio::any_io_executor ex, std::shared_ptr<net::http::Client> client,
                   std::shared_ptr<base::Clock> clock, posthog::SenderConfig config = {});

  void set_user(const std::string& user_id) override;
  void capture(const std::string& event, nlohmann::json properties) override;
  void forget_window(const std::string& window_id) override;
  void enable(const std::string& identity, std::function<ClientContext()> context) override;
  boost::asio::awaitable<void> send_loop(base::async::CancellationToken token) override;

  // flushAnalytics: blocks the calling thread (never a runtime thread) for at most about 2 s.
  void flush();
  void set_online(bool online) { analytics_->online = online; }
  void reset_identity() { analytics_->reset_identity(); }

  const std::shared_ptr<posthog::Analytics>& analytics() const { return analytics_; }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<net::http::Client> client_;
  std::shared_ptr<base::Clock> clock_;
  posthog::SenderConfig config_;
  std::shared_ptr<posthog::Analytics> analytics_ = std::make_shared<posthog::Analytics>(clock_);
};

}  // namespace desktop_core::telemetry
