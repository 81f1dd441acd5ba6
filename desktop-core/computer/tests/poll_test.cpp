// The poll answer as the server may send it, the bodies we send back, and the
// bound on calls running at once.
#include "desktop-core/computer/poll.h"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runner/daemon/tests/support.h"

namespace desktop_core::computer::poller {
namespace {

using nlohmann::json;

TEST(DecodePoll, AcceptedShapesAndExactRefusals) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> error;  // the error text, up to " at line"
    std::size_t calls = 0;
  };
  const Case cases[] = {
      {"no calls", R"({"client_id":"c1"})", {}, 0},
      {"calls and extras", R"({"client_id":"c1","screen_enabled":true,"x":1,
        "calls":[{"id":"a","tool":"read","args":{"path":"~/p"}},{"id":"b","tool":"list_dir"}]})", {}, 2},
      {"array form", R"(["c1",false,false,true,[["a","read",{"path":"~"}],{"id":"b","tool":"exec"}]])", {}, 2},
      {"short array form", R"(["c1"])", {}, 0},
      {"no client id", R"({"calls":[]})", "missing field `client_id`"},
      {"client id twice", R"({"client_id":"a","client_id":"b"})", "duplicate field `client_id`"},
      {"call without id", R"({"client_id":"c","calls":[{"id":"a","tool":"read"},{"tool":"read"}]})",
       "missing field `id`"},
      {"call without tool", R"({"client_id":"c","calls":[{"id":"a"}]})", "missing field `tool`"},
      {"call id twice", R"({"client_id":"c","calls":[{"id":"a","id":"b","tool":"t"}]})", "duplicate field `id`"},
      {"id not a text", R"({"client_id":"c","calls":[{"id":5,"tool":"t"}]})",
       "invalid type: integer `5`, expected a string"},
      {"calls not a list", R"({"client_id":"c","calls":{}})", "invalid type: map, expected a sequence"},
      {"empty array", R"([])", "invalid length 0, expected struct PollResponse with 5 elements"},
      {"not JSON", R"({"client_id":)", "EOF while parsing a value"},
      {"args too deep",
       R"({"client_id":"c","calls":[{"id":"a","tool":"t","args":)" + std::string(200, '[') + std::string(200, ']') +
           "}]}",
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = decode_poll(c.body);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      std::string m = r.error().message();
      EXPECT_EQ(m.substr(0, m.find(" at line")), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->client_id, "c1") << c.name;
      EXPECT_EQ(r->calls.size(), c.calls) << c.name;
    }
  }
  // Bounds on what one answer may carry.
  std::string many = R"({"client_id":"c","calls":[)";
  for (int i = 0; i < 257; ++i) many += std::string(i ? "," : "") + R"({"id":"x","tool":"t"})";
  many += "]}";
  EXPECT_EQ(decode_poll(many).error().message(), "too many queued calls");
  EXPECT_EQ(decode_poll(std::string(kPollAnswerBound + 1, ' ')).error().message(), "poll answer too large");
}

TEST(PollBodies, WhatWeSend) {
  PollFacts f{"inst", std::nullopt, "Mac", "/home/u", "1.2.3", false, true, true};
  json b = poll_body(f);
  EXPECT_EQ(b["arch"], build_arch());
  EXPECT_EQ(b["platform"], "linux");
#if defined(__x86_64__)
  EXPECT_EQ(build_arch(), "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(build_arch(), "aarch64");
#endif
  EXPECT_EQ(b["capabilities"].size(), 6u);
  EXPECT_EQ(b["initial_screen_enabled"], false) << "no daemon.json, no screen";
  EXPECT_TRUE(b["machine_id"].is_null());
  f.daemon_json = true;
  b = poll_body(f);
  EXPECT_EQ(b["capabilities"].size(), 17u);
  EXPECT_EQ(b["initial_screen_enabled"], true);
  EXPECT_EQ(answer_body(ToolResult::ok(json{{"a", 1}})).dump(), R"({"result":{"a":1}})");
  EXPECT_EQ(answer_body(ToolResult::fail("path_denied", "no")).dump(),
            R"({"error":{"code":"path_denied","message":"no"}})");
  EXPECT_EQ(*call_answer_path("call-1"), "/api/app/computer/calls/call-1");
  EXPECT_EQ(*call_answer_path("../../x?y#z"), "/api/app/computer/calls/..%2F..%2Fx%3Fy%23z");
  EXPECT_FALSE(call_answer_path("").ok());
  Backoff bo;
  std::vector<int> waits;
  for (int i = 0; i < 6; ++i) {
    waits.push_back(static_cast<int>(bo.current().count()));
    bo.grow();
  }
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 15, 15}));
}

TEST(CallGate, AtMostEightRunAtOnce) {
  runner::testing::Runtime rt;
  CallGate gate;
  std::atomic<int> running{0}, peak{0}, done{0};
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    boost::asio::co_spawn(
        rt.io(),
        [&]() -> boost::asio::awaitable<void> {
          auto permit = co_await gate.enter();
          int now = ++running;
          int seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
          co_await t.async_wait(boost::asio::use_awaitable);
          --running;
          ++done;
        },
        boost::asio::detached);
  }
  ASSERT_TRUE(runner::testing::eventually([&] { return done == kCalls; }, std::chrono::seconds(10)));
  EXPECT_EQ(peak.load(), static_cast<int>(kMaxRunningCalls));
}

}  // namespace
}  // namespace desktop_core::computer::poller
