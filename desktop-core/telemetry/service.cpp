/*
 * Joins the kernel's telemetry calls to one `Analytics` object: `capture` puts events in, while
 * `send_loop` and `flush` take them out over the same client and configuration. Nothing is queued
 * until `enable` has run with both a host and a key.
 */
#include "desktop-core/telemetry/service.h"

#include "desktop-core/telemetry/app_events.h"

namespace desktop_core::telemetry {

// `analytics_` is built from `clock_` by its default initializer, so it must stay declared after
// `clock_`.
TelemetryService::TelemetryService(boost::asio::any_io_executor ex, std::shared_ptr<net::http::Client> client,
                                   std::shared_ptr<base::Clock> clock, posthog::SenderConfig config)
    : ex_(std::move(ex)), client_(std::move(client)), clock_(std::move(clock)), config_(std::move(config)) {}

void TelemetryService::set_user(const std::string& user_id) { analytics_->set_user_id(user_id); }

void TelemetryService::capture(const std::string& event, nlohmann::json properties) {
  app_events::record(*analytics_, event, std::move(properties));
}

void TelemetryService::forget_window(const std::string& window_id) { app_events::window_closed(*analytics_, window_id); }

void TelemetryService::enable(const std::string& identity, std::function<ClientContext()> context) {
  // With nowhere to send them, events are not even queued.
  if (!config_.configured()) return;
  analytics_->enable(identity, std::move(context));
}

boost::asio::awaitable<void> TelemetryService::send_loop(base::async::CancellationToken token) {
  // The clock is passed by reference and must outlive the loop.
  co_await posthog::send_loop(analytics_, client_, config_, std::move(token), *clock_);
}

void TelemetryService::flush() { posthog::flush_analytics(analytics_, client_, config_, ex_, *clock_); }

}  // namespace desktop_core::telemetry
