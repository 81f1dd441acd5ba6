#pragma once
// Each finished server request becomes one "api_request" event under a route
// name from a fixed table. Successful requests to other routes are not
// reported, nor repeated failures of the two long-lived stream routes.
//
// Thread safety: any thread; the failing-route set has its own lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop-core/net/request.h"
#include "desktop-core/telemetry/analytics.h"

namespace desktop_core::telemetry {

// A request path without ids: ":id" for id-like pieces, file keys as ":key", no query.
std::string route_template(std::string_view path);

}  // namespace desktop_core::telemetry

namespace desktop_core::telemetry::app_events {

struct RequestRecord {
  std::string method;
  std::string route;
  std::string outcome;
  std::optional<std::string> error_code;
  std::optional<std::string> request_id;
  uint64_t duration_ms = 0;
  uint16_t status = 0;

  static RequestRecord make(std::string_view method, std::string_view path, bool response_arrived, uint16_t status,
                            bool timed_out, uint64_t duration_ms, std::optional<std::string> error_code,
                            std::optional<std::string> request_id);
  std::optional<std::pair<std::string, nlohmann::json>> to_event(bool foreground, bool online) const;
};

std::string route_name(std::string_view method, std::string_view path);

// The request layer's hook: each finished call is recorded as above, for as
// long as the analytics object lives.
net::request::RequestHooks::OutcomeRecorder request_recorder(std::weak_ptr<posthog::Analytics> analytics);

RequestRecord record_request_outcome(posthog::Analytics& analytics, std::string_view method, std::string_view path,
                                     bool response_arrived, uint16_t status, bool timed_out, uint64_t duration_ms,
                                     std::optional<std::string> error_code, std::optional<std::string> request_id);

}  // namespace desktop_core::telemetry::app_events
