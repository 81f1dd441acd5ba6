/*
 * Reports foreground changes, the page in the focused window and events that windows ask for. All
 * of them go through record, which passes them to the analytics object and logs a refusal instead
 * of returning it. Screen reports depend on two inputs that change separately, the page of each
 * window and the focused window; either change leads to an event only when the page in front
 * differs from the last one reported. Window events must first match a fixed contract.
 */
#include "desktop-core/telemetry/app_events.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "base/crypto.h"
#include "desktop-core/kernel/log.h"

namespace desktop_core::telemetry::app_events {

namespace {

constexpr std::string_view kTarget = "desktop_core::telemetry::app_events";

// The size has to follow the list: a larger number would add empty names, and is_page_name would
// then accept an empty string.
constexpr std::array<std::string_view, 30> kPages = {
    "sign_in", "inbox", "members", "me", "agent_chat", "group_chat", "group_thread", "direct_chat", "agent_profile",
    "human_profile", "agent_settings", "agent_files", "agent_activity", "agent_memory", "new_chat", "new_group",
    "new_agent", "marketplace", "group_settings", "settings", "profile", "credits", "scheduled_tasks", "connectors",
    "computers", "workspace_settings", "workspace_members", "workspace_invites", "workspace_join", "workspace_create"};

const std::vector<std::string_view> kFormats = {"image",    "video",    "audio",       "pdf",    "markdown",
                                                "text",     "document", "spreadsheet", "slides", "other"};
const std::vector<std::string_view> kKinds = {"image", "video",    "audio",       "pdf",    "markdown", "text",
                                              "code",  "html",     "table",       "document", "spreadsheet",
                                              "slides", "model_3d", "archive", "no_extension", "other"};
const std::vector<std::string_view> kStages = {"download", "render"};
const std::vector<std::string_view> kReasons = {"network",      "timeout",      "client_error",
                                                "unauthorized", "rate_limited", "server_error",
                                                "decode",       "unsupported",  "render_error"};
const std::vector<std::string_view> kTargetKinds = {"agent", "group"};

enum class Kind { kChoice, kCount, kUuid };
// A kChoice member needs its list, because valid uses the pointer unchecked; the other kinds leave
// it null.
struct Member {
  std::string_view name;
  Kind kind;
  const std::vector<std::string_view>* choices = nullptr;
};

// Gives the exact set of properties for an event that a window may record, or null for any other
// name. The lists are static, so the pointer stays good after the return.
const std::vector<Member>* contract_of(std::string_view event) {
  static const std::vector<Member> opened = {{"format", Kind::kChoice, &kFormats}, {"kind", Kind::kChoice, &kKinds}};
  static const std::vector<Member> loaded = {
      {"format", Kind::kChoice, &kFormats}, {"kind", Kind::kChoice, &kKinds}, {"ms", Kind::kCount}};
  static const std::vector<Member> failed = {{"format", Kind::kChoice, &kFormats},
                                             {"kind", Kind::kChoice, &kKinds},
                                             {"ms", Kind::kCount},
                                             {"stage", Kind::kChoice, &kStages},
                                             {"reason", Kind::kChoice, &kReasons}};
  static const std::vector<Member> added = {{"workspace_id", Kind::kUuid},
                                            {"entry_id", Kind::kUuid},
                                            {"target_kind", Kind::kChoice, &kTargetKinds},
                                            {"target_id", Kind::kUuid}};
  if (event == "file_preview_opened") return &opened;
  if (event == "file_preview_loaded") return &loaded;
  if (event == "file_preview_failed") return &failed;
  if (event == "agent_marketplace_added") return &added;
  return nullptr;
}

bool valid(const Member& m, const nlohmann::json& v) {
  switch (m.kind) {
    case Kind::kChoice:
      // The match is exact, so "pdf" passes and "PDF" does not.
      return v.is_string() && std::find(m.choices->begin(), m.choices->end(), v.get_ref<const std::string&>()) !=
                                  m.choices->end();
    case Kind::kCount:
      // The JSON library keeps signed and unsigned integers apart, so both are tried. Unsigned
      // comes first, since a large one could turn negative as int64_t. 0 and 12 pass; -1 and 12.0
      // do not.
      if (v.is_number_unsigned()) return true;
      if (v.is_number_integer()) return v.get<int64_t>() >= 0;
      return false;
    case Kind::kUuid:
      // Only tests that the text can be read as a UUID; the value is passed on as the window wrote
      // it.
      return v.is_string() && base::crypto::canonical_uuid(v.get_ref<const std::string&>()).has_value();
  }
  return false;
}

// Under the screen lock: the page of the window in front when it is news.
std::optional<std::string> page_changed(posthog::ScreenState& s) {
  if (!s.focused_window) return std::nullopt;
  auto it = s.window_pages.find(*s.focused_window);
  if (it == s.window_pages.end()) return std::nullopt;
  // Moving from a window on "inbox" to another on "inbox" is no news. When no window has the focus
  // current_screen also stays, so coming back to the same page reports nothing.
  if (s.current_screen == it->second) return std::nullopt;
  s.current_screen = it->second;
  return it->second;
}

Error invalid(std::string message) { return Error::validation("invalid_analytics_event", std::move(message)); }

}  // namespace

void record(posthog::Analytics& analytics, std::string_view event, nlohmann::json properties) {
  if (auto refused = analytics.capture(event, std::move(properties)))
    warn(kTarget, "analytics: {} not recorded: {}", event, refused->text());
}

void set_foreground(posthog::Analytics& analytics, bool active) {
  // The exchange returns the old value in one step, so of two threads reporting the same change
  // only one records it. The flag starts as true, so a first call with true is silent.
  bool old = analytics.foreground.exchange(active);
  if (old == active) return;
  if (!active) record(analytics, "Application Backgrounded", nlohmann::json::object());
  else record(analytics, "Application Opened", {{"from_background", true}});
}

bool is_page_name(std::string_view page) { return std::find(kPages.begin(), kPages.end(), page) != kPages.end(); }

// A page of a window in the background is stored now and reported when that window gets the focus.
// No page means the window's entry is forgotten.
void record_screen(posthog::Analytics& analytics, const std::string& window_id, std::optional<std::string> page) {
  auto changed = analytics.with_screen([&](posthog::ScreenState& s) {
    if (page) s.window_pages[window_id] = *page;
    else s.window_pages.erase(window_id);
    return page_changed(s);
  });
  // Recorded after with_screen has returned: capture takes the screen lock itself and would
  // deadlock inside the function above.
  if (changed) record(analytics, "$screen", {{"$screen_name", *changed}});
}

void screen_from_focus(posthog::Analytics& analytics, std::optional<std::string> window_id) {
  auto changed = analytics.with_screen([&](posthog::ScreenState& s) {
    s.focused_window = std::move(window_id);
    return page_changed(s);
  });
  if (changed) record(analytics, "$screen", {{"$screen_name", *changed}});
}

void window_closed(posthog::Analytics& analytics, const std::string& window_id) {
  // The focus and current_screen are left alone; a closed window that still counts as focused has
  // no page, so page_changed reports nothing for it.
  analytics.with_screen([&](posthog::ScreenState& s) { return s.window_pages.erase(window_id); });
}

Result<void> record_window_event(posthog::Analytics& analytics, std::string_view event,
                                 const nlohmann::json& properties) {
  const auto* contract = contract_of(event);
  if (!contract) return invalid("`" + std::string(event) + "` is not recorded by a window");
  if (!properties.is_object()) return invalid("properties must be an object");
  nlohmann::json out = nlohmann::json::object();
  for (const Member& m : *contract) {
    auto it = properties.find(std::string(m.name));
    // Every property of the contract is required, so one absent value refuses the whole event.
    if (it == properties.end()) return invalid("`" + std::string(m.name) + "` is missing");
    if (!valid(m, *it)) return invalid("`" + std::string(m.name) + "` is not valid");
    out[std::string(m.name)] = *it;
  }
  // The second pass catches extras. A "file_preview_opened" with valid format and kind plus "ms"
  // gets through the loop above and is refused here.
  for (const auto& [k, v] : properties.items()) {
    bool known = std::any_of(contract->begin(), contract->end(), [&](const Member& m) { return m.name == k; });
    if (!known) return invalid("`" + k + "` is not a property of `" + std::string(event) + "`");
  }
  record(analytics, event, std::move(out));
  // Success means that the contract was met. A refusal by capture is only logged, and with
  // analytics off nothing is queued.
  return {};
}

}  // namespace desktop_core::telemetry::app_events
