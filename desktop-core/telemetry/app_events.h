#pragma once
// App-level events: backgrounding and coming back, the page of the window in
// front, and the four events a window may record itself under a strict contract.
//
// Thread safety: any thread; the screen state has its own lock.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop-core/kernel/error.h"
#include "desktop-core/telemetry/analytics.h"

namespace desktop_core::telemetry::app_events {

// Captures; a refusal becomes one WARN line "analytics: {} not recorded: {}".
void record(posthog::Analytics& analytics, std::string_view event, nlohmann::json properties);

// The app came to the front (true) or left it (false); only changes are recorded.
void set_foreground(posthog::Analytics& analytics, bool active);

bool is_page_name(std::string_view page);
void record_screen(posthog::Analytics& analytics, const std::string& window_id, std::optional<std::string> page);
void screen_from_focus(posthog::Analytics& analytics, std::optional<std::string> window_id);
void window_closed(posthog::Analytics& analytics, const std::string& window_id);

// analytics.record: checks the window event's contract, then records it.
Result<void> record_window_event(posthog::Analytics& analytics, std::string_view event,
                                 const nlohmann::json& properties);

}  // namespace desktop_core::telemetry::app_events
