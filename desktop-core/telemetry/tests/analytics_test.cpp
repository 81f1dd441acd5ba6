/*
 * Checks the path of an event from capture to queue, then the request telemetry built on it. The
 * first group covers record shape, identity and the queue's bounds; the second covers path
 * templates, route names, outcomes and the hook of the request layer. Most tests enable an
 * `Analytics` object, feed it and read the records back through `queue_copy`, which leaves the
 * queue as it was. Nothing is sent over the network.
 */
#include "desktop-core/telemetry/analytics.h"

#include <regex>

#include <gtest/gtest.h>

#include "desktop-core/telemetry/request_telemetry.h"

namespace desktop_core::telemetry::posthog {
namespace {

using nlohmann::json;

ClientContext client() {
  ClientContext c;
  c.version = "1.0.0";
  c.channel = "website";
  c.build = 7;
  return c;
}

// Records are stamped by the core's clock, here standing at 2026-01-02T03:04:05.006Z.
std::shared_ptr<base::VirtualClock> stamp_clock() { return std::make_shared<base::VirtualClock>(1'767'323'045'006); }

// The virtual clock stands still, so timestamps can be compared exactly.
std::shared_ptr<Analytics> enabled() {
  auto a = std::make_shared<Analytics>(stamp_clock());
  a->enable("production", [] { return client(); });
  return a;
}

// capture() returns an error or nothing, so EXPECT_FALSE means the event was accepted. The
// contract is checked even while disabled: the blank name is still refused. Setting a user queues
// no `$identify` either.
TEST(Analytics, DisabledChecksButQueuesNothing) {
  Analytics a;
  EXPECT_FALSE(a.capture("push_opened", json::object()));
  EXPECT_EQ(a.queued(), 0u);
  ASSERT_TRUE(a.capture("  ", json::object()));
  a.set_user_id("u1");
  EXPECT_EQ(a.queued(), 0u);
  EXPECT_TRUE(a.take_batch().empty());
}

TEST(Analytics, RecordShapeDefaultsAndOverrides) {
  auto a = enabled();
  // The screen state supplies the default `$screen_name` of the events captured after it.
  a->with_screen([](ScreenState& s) { s.current_screen = "inbox"; });
  // Accepted without an error but not queued, which is why three captures leave two records.
  EXPECT_FALSE(a->capture("not_sent_event", json::object()));
  EXPECT_FALSE(a->capture("push_opened", json::object()));
  EXPECT_FALSE(a->capture("push_opened", {{"schema_version", 2}, {"event_origin", "server"},
                                           {"environment", "mine"}, {"$screen_name", "x"}}));
  auto q = a->queue_copy();
  ASSERT_EQ(q.size(), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : q[0].items()) keys.push_back(k);
  // nlohmann::json iterates object keys in sorted order, so the list is compared in that order.
  EXPECT_EQ(keys, (std::vector<std::string>{"distinct_id", "event", "properties", "timestamp", "uuid"}));
  EXPECT_EQ(q[0]["timestamp"], "2026-01-02T03:04:05.006Z");
  EXPECT_EQ(q[1]["timestamp"], "2026-01-02T03:04:05.006Z");
  // The form of a random UUID: the third group starts with 4, the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(q[0]["uuid"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(q[0]["uuid"], q[1]["uuid"]);
  // No user is set yet, so the record goes under the anonymous id and is marked to create no
  // person profile.
  EXPECT_EQ(q[0]["distinct_id"], *a->anonymous_id());
  EXPECT_EQ(q[0]["properties"]["$process_person_profile"], false);
  EXPECT_EQ(q[0]["properties"]["schema_version"], 1);
  EXPECT_EQ(q[0]["properties"]["event_origin"], "client");
  EXPECT_EQ(q[0]["properties"]["$screen_name"], "inbox");
  EXPECT_EQ(q[0]["properties"]["environment"], "production");
  // Properties given by the caller win over the defaults, the environment from enable() included.
  EXPECT_EQ(q[1]["properties"]["schema_version"], 2);
  EXPECT_EQ(q[1]["properties"]["event_origin"], "server");
  EXPECT_EQ(q[1]["properties"]["environment"], "mine");
  EXPECT_EQ(q[1]["properties"]["$screen_name"], "x");
}

// Four captures give five records: the anonymous event, `$identify`, then one event each for u1,
// u2 and the fresh anonymous id. Only the step from anonymous to a user adds `$identify`, which
// links the old id to the new one.
TEST(Analytics, IdentityTransitions) {
  auto a = enabled();
  std::string anon = *a->anonymous_id();
  a->capture("push_opened", json::object());
  a->set_user_id("u1");
  a->capture("push_opened", json::object());
  a->set_user_id("u2");  // another user: no second $identify
  a->capture("push_opened", json::object());
  a->reset_identity();
  a->capture("push_opened", json::object());
  auto q = a->queue_copy();
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[1]["event"], "$identify");
  EXPECT_EQ(q[1]["distinct_id"], "u1");
  EXPECT_EQ(q[1]["properties"]["$anon_distinct_id"], anon);
  // `$identify` does not get the event defaults.
  EXPECT_FALSE(q[1]["properties"].contains("schema_version"));
  EXPECT_EQ(q[2]["distinct_id"], "u1");
  EXPECT_FALSE(q[2]["properties"].contains("$process_person_profile"));
  EXPECT_EQ(q[3]["distinct_id"], "u2");
  // The reset makes a new anonymous id, so events after it cannot be joined to those before.
  EXPECT_NE(q[4]["distinct_id"], anon);
  EXPECT_EQ(q[4]["distinct_id"], *a->anonymous_id());
  EXPECT_EQ(q[0]["distinct_id"], anon);  // queued records keep theirs
}

TEST(Analytics, QueueBoundAndRequeueOrder) {
  auto a = enabled();
  // n runs from 0 to 1000, one more than the queue holds, so the oldest record, n = 0, is dropped.
  for (int k = 0; k < 1001; ++k) a->capture("message_sent", {{"n", k}});
  auto q = a->queue_copy();
  ASSERT_EQ(q.size(), 1000u);
  EXPECT_EQ(q.front()["properties"]["n"], 1);
  // Takes n = 1 to 100 from the front and leaves 900; the 50 captures below make 950.
  auto batch = a->take_batch();
  ASSERT_EQ(batch.size(), 100u);
  EXPECT_EQ(batch.front()["properties"]["n"], 1);
  // While the batch was out, the queue filled to 950: the batch's 50 newest go back.
  for (int k = 0; k < 50; ++k) a->capture("message_sent", {{"n", 2000 + k}});
  ASSERT_EQ(a->queued(), 950u);
  // There is room for 50 of the 100, so batch[50] to batch[99], n = 51 to 100, return to the front
  // in their old order. The batch's oldest 50 are lost, not the records queued meanwhile.
  a->requeue(batch);
  q = a->queue_copy();
  ASSERT_EQ(q.size(), 1000u);
  EXPECT_EQ(q.front()["properties"]["n"], 51);
  EXPECT_EQ(q.front()["uuid"], batch[50]["uuid"]);
  EXPECT_EQ(q[49]["properties"]["n"], 100);
}

}  // namespace
}  // namespace desktop_core::telemetry::posthog

namespace desktop_core::telemetry::app_events {
namespace {

// A word such as `general` and the version piece `v2` stay, while a number or a UUID becomes
// `:id`. Whatever follows `files/` collapses to one `:key`, even across slashes, but a bare
// `files` stays. Query and fragment are cut off, and a doubled slash is kept.
TEST(RouteTemplate, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/app/groups/general/messages", "/api/app/groups/general/messages"},
      {"/api/app/groups/12345/messages", "/api/app/groups/:id/messages"},
      {"/api/app/v2/x", "/api/app/v2/x"},
      {"/api/app/s/0f8fad5b-d9cb-469f-a165-70867728950e", "/api/app/s/:id"},
      {"/api/app/files/a/b.png?sig=1", "/api/app/files/:key"},
      {"/api/app/files", "/api/app/files"},
      {"", ""},
      {"/a//b?x#y", "/a//b"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(route_template(in), out) << in;
}

// The name depends on method and path together: DELETE on a messages route is `other` where GET is
// `agent_messages`. Case of the method, a query and a trailing slash make no difference, and an
// empty id piece still matches.
TEST(RouteName, Table) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"GET", "/api/app/me?x=1", "me"},
      {"GET", "/api/app/settings", "other"},
      {"post", "/api/app/uploads/", "upload"},
      {"DELETE", "/api/app/sessions/s1/messages", "other"},
      {"GET", "/api/app/sessions/s1/messages", "agent_messages"},
      {"GET", "/api/app/sessions//messages", "agent_messages"},
      {"GET", "/api/app/speech/capabilities", "speech"},
      {"POST", "/api/app/speech/uploads", "speech"},
      {"GET", "/api/auth/list-sessions", "other"},
      {"GET", "/api/app/events", "hint_stream"},
      {"GET", "/api/app/sessions/a/events", "turn_stream"},
      {"POST", "/api/app/mobile/id-token", "sign_in"},
      {"POST", "/api/app/direct-conversations/d/read", "mark_read"},
      {"POST", "/api/app/groups/g/messages/m/react", "react"},
      {"GET", "/api/app/views/group/g", "group_view"},
  };
  for (auto [m, p, want] : cases) EXPECT_EQ(route_name(m, p), want) << m << " " << p;
}

TEST(RequestTelemetry, OutcomesAndEvents) {
  auto a = std::make_shared<posthog::Analytics>();
  a->enable("production", [] { return ClientContext{}; });
  // A response that is neither 2xx nor 4xx counts as a server error, redirects included; 429 has
  // its own outcome apart from the other 4xx.
  EXPECT_EQ(RequestRecord::make("GET", "/x", true, 302, false, 1, {}, {}).outcome, "server_error");
  EXPECT_EQ(RequestRecord::make("GET", "/x", true, 404, false, 1, {}, {}).outcome, "client_error");
  EXPECT_EQ(RequestRecord::make("GET", "/x", true, 429, false, 1, {}, {}).outcome, "rate_limited");
  // No response arrived, so the status stays 0 and the timeout flag decides the outcome.
  auto timeout = RequestRecord::make("GET", "/x", false, 0, true, 1, "request_timeout", "rid");
  EXPECT_EQ(timeout.outcome, "timeout");
  EXPECT_EQ(timeout.status, 0);

  // This path has no name in the route table: its success is not reported, but the 500 below is,
  // under `other`.
  record_request_outcome(*a, "GET", "/api/app/settings", true, 200, false, 5, {}, "r0");
  EXPECT_EQ(a->queued(), 0u);
  record_request_outcome(*a, "GET", "/api/app/settings", true, 500, false, 5, "", "r1");
  record_request_outcome(*a, "GET", "/api/app/me", true, 200, false, 5, {}, "r2");
  a->online = false;
  a->foreground = false;
  record_request_outcome(*a, "GET", "/api/app/me", true, 401, false, 5, "unauthorized", "r3");
  auto q = a->queue_copy();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0]["properties"]["endpoint"], "other");
  EXPECT_EQ(q[0]["properties"]["outcome"], "server_error");
  EXPECT_EQ(q[0]["properties"]["request_id"], "r1");
  EXPECT_FALSE(q[0]["properties"].contains("error_code"));
  // A successful request loses its id, since the contract permits `request_id` on failed requests
  // only.
  EXPECT_FALSE(q[1]["properties"].contains("request_id"));
  EXPECT_EQ(q[1]["properties"]["net"], "other");
  // Network and foreground are read when the outcome is recorded, so the flags changed above show
  // in the third record but not in the first two.
  EXPECT_EQ(q[2]["properties"]["net"], "offline");
  EXPECT_EQ(q[2]["properties"]["foreground"], false);
  EXPECT_EQ(q[2]["properties"]["status"], 401);
  EXPECT_EQ(q[2]["properties"]["error_code"], "unauthorized");
}

// Runs of failures are kept per route: three on the hint stream give one event, and the turn
// stream's timeout gives its own. The success is reported and ends the run, so the next failure is
// reported again, four events in all.
TEST(RequestTelemetry, StreamFailuresReportedOncePerRun) {
  auto a = std::make_shared<posthog::Analytics>();
  a->enable("production", [] { return ClientContext{}; });
  for (int k = 0; k < 3; ++k) record_request_outcome(*a, "GET", "/api/app/events", false, 0, false, 1, {}, {});
  record_request_outcome(*a, "GET", "/api/app/sessions/s/events", false, 0, true, 1, {}, {});
  EXPECT_EQ(a->queued(), 2u);
  record_request_outcome(*a, "GET", "/api/app/events", true, 200, false, 1, {}, {});
  record_request_outcome(*a, "GET", "/api/app/events", false, 0, false, 1, {}, {});
  auto q = a->queue_copy();
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[2]["properties"]["outcome"], "ok");
  EXPECT_EQ(q[2]["properties"]["endpoint"], "hint_stream");
  EXPECT_EQ(q[3]["properties"]["outcome"], "network");
}

TEST(RequestTelemetry, TheRequestLayersHookRecordsWhileAnalyticsLives) {
  auto a = std::make_shared<posthog::Analytics>();
  a->enable("production", [] { return ClientContext{}; });
  net::request::RequestHooks hooks;
  // The hook turns a CallOutcome into the arguments of record_request_outcome; the query in the
  // path below must not matter.
  hooks.set_outcome_recorder(request_recorder(a));
  net::request::CallOutcome refused;
  refused.method = "GET";
  refused.path = "/api/app/me?x=1";
  refused.status = 503;
  refused.duration_ms = 1200;
  refused.error_code = "server_error";
  refused.request_id = "rid-1";
  hooks.record(refused);
  net::request::CallOutcome timed_out;
  timed_out.method = "POST";
  // The timeout leaves `status` at its default, which is expected as 0 in the event.
  timed_out.path = "/api/app/sessions/s/events";
  timed_out.timed_out = true;
  timed_out.error_code = "request_timeout";
  hooks.record(timed_out);
  auto q = a->queue_copy();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0]["properties"]["status"], 503);
  EXPECT_EQ(q[0]["properties"]["outcome"], "server_error");
  EXPECT_EQ(q[0]["properties"]["request_id"], "rid-1");
  EXPECT_EQ(q[0]["properties"]["ms"], 1200);
  EXPECT_EQ(q[1]["properties"]["outcome"], "timeout");
  EXPECT_EQ(q[1]["properties"]["status"], 0);
  // The recorder was given a weak pointer, so this releases the last owner. The call after it
  // passes if it does not touch the dead object.
  a.reset();
  hooks.record(refused);  // the analytics object is gone: nothing to do
}

}  // namespace
}  // namespace desktop_core::telemetry::app_events
