/*
 * Checks the events that depend on app state: foreground changes, the page of the window in front,
 * and the events a window may send. The helpers write to an enabled `Analytics` object, and the
 * tests read the result from its queue. Page tracking remembers a page per window and reports it
 * once that window is in front.
 */
#include "desktop-core/telemetry/app_events.h"

#include <gtest/gtest.h>

namespace desktop_core::telemetry::app_events {
namespace {

using nlohmann::json;

std::shared_ptr<posthog::Analytics> enabled() {
  auto a = std::make_shared<posthog::Analytics>();
  a->enable("production", [] { return ClientContext{}; });
  return a;
}

// Empties the queue (up to 100 records) as it reads, so each expectation sees just the events
// since the previous call.
std::vector<std::string> screens(posthog::Analytics& a) {
  std::vector<std::string> out;
  for (auto& r : a.take_batch()) out.push_back(r["event"].get<std::string>() + ":" +
                                               r["properties"].value("$screen_name", std::string()));
  return out;
}

// Four calls give two events, because a call that does not change the flag is silent.
TEST(AppEvents, ForegroundChangesOnly) {
  auto a = enabled();
  set_foreground(*a, true);  // the flag starts true
  set_foreground(*a, false);
  set_foreground(*a, false);
  set_foreground(*a, true);
  auto q = a->queue_copy();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0]["event"], "Application Backgrounded");
  EXPECT_EQ(q[1]["event"], "Application Opened");
  EXPECT_EQ(q[1]["properties"]["from_background"], true);
}

TEST(AppEvents, ScreenFollowsTheWindowInFront) {
  auto a = enabled();
  // B is in front, so the page of A is remembered but not reported until A gets the focus.
  screen_from_focus(*a, "B");
  record_screen(*a, "A", "inbox");
  EXPECT_TRUE(screens(*a).empty());
  screen_from_focus(*a, "A");
  EXPECT_EQ(screens(*a), std::vector<std::string>{"$screen:inbox"});
  // The same page again is no new screen view.
  record_screen(*a, "A", "inbox");
  EXPECT_TRUE(screens(*a).empty());
  record_screen(*a, "A", "settings");
  EXPECT_EQ(screens(*a), std::vector<std::string>{"$screen:settings"});
  // A now has no page, and B's is stored silently while A is in front. Focusing B reports it;
  // going back to A reports nothing.
  record_screen(*a, "A", std::nullopt);
  record_screen(*a, "B", "inbox");
  EXPECT_TRUE(screens(*a).empty());
  screen_from_focus(*a, "B");
  EXPECT_EQ(screens(*a), std::vector<std::string>{"$screen:inbox"});
  screen_from_focus(*a, "A");
  EXPECT_TRUE(screens(*a).empty());
  // Later events keep carrying the last page.
  record(*a, "push_opened", json::object());
  // A is in front without a page, so the event still carries `inbox`, the last page reported,
  // which came from B.
  EXPECT_EQ(screens(*a), std::vector<std::string>{"push_opened:inbox"});
  EXPECT_FALSE(is_page_name("Inbox"));
}

// The order of checks shows in the messages: an unknown event is named before its null properties,
// a missing `format` before the bad `kind` and `ms`, and an extra key after the contract's own.
// `ms` must be a whole number from 0 up: 0 passes, while 12.5 and -1 do not. UUIDs pass in braces,
// as a URN or without hyphens.
TEST(AppEvents, WindowEventContracts) {
  auto a = enabled();
  const std::string u = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* name;
    const char* event;
    json props;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {"unknown event first", "nope", nullptr, "`nope` is not recorded by a window"},
      {"properties absent", "file_preview_opened", nullptr, "properties must be an object"},
      {"fraction", "file_preview_loaded", {{"format", "pdf"}, {"kind", "pdf"}, {"ms", 12.5}}, "`ms` is not valid"},
      {"negative", "file_preview_loaded", {{"format", "pdf"}, {"kind", "pdf"}, {"ms", -1}}, "`ms` is not valid"},
      {"missing before wrong", "file_preview_loaded", {{"kind", "bad"}, {"ms", -1}}, "`format` is missing"},
      {"extra after the contract", "file_preview_loaded", {{"format", "pdf"}, {"kind", "pdf"}, {"ms", 3}, {"x", 1}},
       "`x` is not a property of `file_preview_loaded`"},
      {"choice is exact", "file_preview_opened", {{"format", "PDF"}, {"kind", "pdf"}}, "`format` is not valid"},
      {"uuid forms", "agent_marketplace_added",
       {{"workspace_id", "{" + u + "}"}, {"entry_id", "urn:uuid:" + u}, {"target_kind", "agent"},
        {"target_id", "0f8fad5bd9cb469fa16570867728950e"}},
       ""},
      {"not a uuid", "agent_marketplace_added",
       {{"workspace_id", "x"}, {"entry_id", u}, {"target_kind", "agent"}, {"target_id", u}}, "`workspace_id` is not valid"},
      {"failed", "file_preview_failed",
       {{"format", "pdf"}, {"kind", "code"}, {"ms", 0}, {"stage", "render"}, {"reason", "decode"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = record_window_event(*a, c.event, c.props);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().code, "invalid_analytics_event") << c.name;
      EXPECT_EQ(r.error().message, c.want) << c.name;
    }
  }
  auto q = a->queue_copy();
  // The two accepted cases are queued; a refused event leaves no record behind.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0]["properties"]["workspace_id"], "{" + u + "}");  // passed on as given
}

}  // namespace
}  // namespace desktop_core::telemetry::app_events
