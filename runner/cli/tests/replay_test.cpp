// History pages drawn from their bytes against the same pages read by the full
// reader and drawn event by event: the same bytes on standard output, standard
// error and both in one stream, and the same error for a page that does not read.
#include "runner/cli/replay.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/depth.h"
#include "runner/cli/tests/capture.h"

namespace {

using namespace runner::cli;
using runner::cli::testing::Capture;
using runner::protocol::AgentEvent;
using runner::protocol::EventEnvelope;
using nlohmann::json;
using E = AgentEvent;

struct Drawn {
  std::string out, err, both;
};

// A page as the daemon sends it: the array inside its reply's text.
constexpr std::string_view kHead = R"({"last_seq":9,"more":true,"events":)";

// Two renderers as `history` sets them up: streams apart, and both in one.
struct Captures {
  explicit Captures(bool as_json) {
    for (Capture* c : {&apart, &one}) {
      c->r.json = as_json;
      c->r.flush_each = false;
    }
  }
  Drawn drawn() { return {apart.out(), apart.err(), one.out()}; }
  Capture apart, one{true};
};

Drawn draw_pages(const std::vector<std::string>& pages, bool as_json) {
  Captures c(as_json);
  auto& [apart, one] = c;
  for (const auto& text : pages) {
    auto page = ReplayPage::read(std::string(kHead) + text + "}", kHead.size(), text.size(), as_json);
    EXPECT_TRUE(page.ok()) << (page.ok() ? "" : page.error().message()) << "\n" << text;
    if (!page.ok()) continue;
    page->draw(apart.r);
    page->draw(one.r);
  }
  return c.drawn();
}

Drawn render_pages(const std::vector<std::string>& pages, bool as_json) {
  Captures c(as_json);
  auto& [apart, one] = c;
  for (const auto& text : pages) {
    auto events = runner::protocol::read_history(text);
    EXPECT_TRUE(events.ok()) << text;
    if (!events.ok()) continue;
    for (const auto& env : *events) {
      apart.r.render(env, true);
      one.r.render(env, true);
    }
  }
  return c.drawn();
}

void expect_same(const std::vector<std::string>& pages, const std::string& what) {
  for (bool as_json : {false, true}) {
    Drawn want = render_pages(pages, as_json), got = draw_pages(pages, as_json);
    EXPECT_EQ(got.out, want.out) << what << (as_json ? " --json" : "");
    EXPECT_EQ(got.err, want.err) << what << (as_json ? " --json" : "");
    EXPECT_EQ(got.both, want.both) << what << (as_json ? " --json" : "");
  }
}

// Every kind, in the forms a session stores: texts with every escape the
// writer makes, non-ASCII and very long texts, half lines across pages.
TEST(ReplayPageTest, PagesOfEveryKindDrawAsTheirEventsWould) {
  const std::string escapes = "quote \" backslash \\ slash / nl \n tab \t cr \r bs \b ff \f ctl \x01\x1f del \x7f";
  const std::string wide = "héllo — 世界 😀 \u2028 end";
  const std::string long_text = std::string(200000, 'x') + "\n" + std::string(70000, 'y');
  E::ToolEnd failed;
  failed.call_id = "c";
  failed.output = "first line\r\nsecond";
  E::ToolEnd with_image{"c", true, "ok", {runner::protocol::ToolImage{"image/png", "AAAA", false}}};
  E::TurnEnded with_usage{"t", "completed", std::nullopt, json{{"input", 3}, {"output", 1.5}}};
  E::TurnEnded failed_turn{"t", "failed", std::string("boom \"q\"")};
  E::PermissionRequest ask{"r", "Bash", "run ls", json{{"command", "ls"}}, {"allow", "deny"}, 5, std::nullopt};
  E::QuestionRequest question;
  question.request_id = "q";
  question.questions.resize(1);
  question.questions[0].prompt = "which? " + wide;
  E::Tasks tasks;
  tasks.tasks.resize(1);
  tasks.tasks[0].id = "b1";

  struct Row {
    AgentEvent ev;
    bool scanned;  // a kind in the form read straight from the bytes
  };
  std::vector<Row> rows = {
      {E::UserMessage{"t", "  fix " + wide + " \n"}, true},
      {E::TurnStarted{"t"}, true},
      {E::TextDelta{"\n\nleading newlines"}, true},
      {E::TextDelta{"half a line"}, true},
      {E::ToolStart{"c", "Bash", json{{"command", "ls\n-la " + wide}}}, false},
      {E::TextDelta{"\n\nmid-line newlines " + escapes}, true},
      {E::TextDelta{"", std::string("final")}, true},
      {E::TextDelta{"with a phase\n", std::string("commentary")}, true},
      {E::TextDelta{"\n\n"}, true},
      {E::TextDelta{wide}, true},
      {E::Reasoning{"thinking " + escapes}, true},
      {E::ToolEnd{"c", true, "out " + escapes}, true},
      {failed, false},
      {with_image, false},
      {E::Heartbeat{"t", 10, 20, false}, true},
      {E::Heartbeat{"t", 10, 125000, true}, false},
      {E::TextDelta{long_text}, true},
      {E::TurnEnded{"t", "completed"}, true},
      {E::TextDelta{"after the turn"}, true},
      {with_usage, false},
      {E::TextDelta{"no newline at the end"}, true},
      {failed_turn, false},
      {E::TurnEnded{"t", "aborted"}, false},
      {E::Status{"idle"}, true},
      {E::Queued{"t", 2}, false},
      {ask, false},
      {E::PermissionResolved{"r", "deny", "hub"}, false},
      {question, false},
      {E::QuestionResolved{"q", json{{"a", "b"}}, "hub"}, false},
      {E::Retrying{"rate limited " + escapes}, false},
      {E::Steered{"t", "u"}, false},
      {E::Plan{json::array({json{{"step", "one"}}})}, false},
      {tasks, false},
      {E::Info{std::string("native"), std::string("model")}, false},
      {E::Error{"it broke " + wide}, false},
      {E::TextDelta{"last " + escapes}, true},
  };
  std::vector<EventEnvelope> all;
  size_t want_scanned = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    all.push_back({i % 2 ? "s1" : "session-" + wide, i + 1, 1700000000000 + i, rows[i].ev});
    want_scanned += rows[i].scanned;
  }
  for (size_t per_page : {size_t(1), size_t(2), size_t(5), all.size()}) {
    std::vector<std::string> pages;
    size_t scanned = 0, whole = 0;
    for (size_t at = 0; at < all.size(); at += per_page) {
      std::vector<EventEnvelope> part(all.begin() + at, all.begin() + std::min(all.size(), at + per_page));
      std::string text;
      runner::protocol::write_history(part, text);
      pages.push_back(text);
      for (bool as_json : {false, true}) {
        auto page = ReplayPage::read(text, 0, text.size(), as_json);
        ASSERT_TRUE(page.ok());
        scanned += page->scanned();
        whole += page->read_whole();
      }
    }
    expect_same(pages, fmt::format("{} a page", per_page));
    // Each kind read from the bytes is, and nothing else is.
    EXPECT_EQ(scanned, 2 * want_scanned) << per_page;
    EXPECT_EQ(whole, 2 * (all.size() - want_scanned)) << per_page;
  }
}

// Pages in forms the daemon does not write, and pages that do not read:
// what the full reader makes of them, error text included.
TEST(ReplayPageTest, OtherFormsAndFaultsAsTheFullReaderHasThem) {
  auto env = [](std::string event) {
    return R"({"session_id":"s","seq":1,"ts":2,"event":)" + event + "}";
  };
  auto nested = [&](size_t levels) {
    return "[" + env(R"({"kind":"tool_start","call_id":"c","name":"n","input":)" + std::string(levels, '[') +
                     std::string(levels, ']') + "}") +
           "]";
  };
  const std::string delta = env(R"({"kind":"text_delta","text":"a"})");
  std::vector<std::string> pages = {
      "[]",
      "[ ]",
      " [" + delta + "] ",
      "[" + delta + " , " + delta + "]",
      "[" + delta + "," + delta + "]x",
      "[" + delta + ",",
      "[" + delta,
      "[" + delta + "]]",
      "{}",
      "",
      "null",
      // Escapes the writer does not make.
      "[" + env(R"({"kind":"text_delta","text":"a\/b\u0041\u00e9\ud83d\ude00"})") + "]",
      "[" + env(R"({"kind":"text_del\u0074a","text":"x"})") + "]",
      "[" + env(R"({"kind":"user_message","turn_id":"t","text":"\u000A hi"})") + "]",
      "[" + env(R"({"kind":"text_delta","text":"\ud83d"})") + "]",
      "[" + env(R"({"kind":"text_delta","text":"\q"})") + "]",
      // Raw bytes a string may not hold.
      "[" + env("{\"kind\":\"text_delta\",\"text\":\"a\nb\"}") + "]",
      "[" + env("{\"kind\":\"text_delta\",\"text\":\"\xff\xfe\"}") + "]",
      "[" + env("{\"kind\":\"text_delta\",\"text\":\"\xe4\xb8\"}") + "]",
      // Members in another order, unknown, repeated or missing; other numbers.
      R"([{"seq":1,"session_id":"s","ts":2,"event":{"text":"b","kind":"text_delta"}}])",
      "[" + env(R"({"kind":"text_delta","text":"a","extra":[1,{"x":null}]})") + "]",
      "[" + env(R"({"kind":"text_delta","text":"a","text":"b"})") + "]",
      "[" + env(R"({"kind":"text_delta"})") + "]",
      "[" + env(R"({"kind":"text_delta","text":null})") + "]",
      "[" + env(R"({"kind":"text_delta","text":"a","phase":null})") + "]",
      "[" + env(R"({"kind":"nonsense","text":"a"})") + "]",
      R"([{"session_id":"s","seq":01,"ts":2,"event":{"kind":"status","status":"x"}}])",
      R"([{"session_id":"s","seq":1.0,"ts":2,"event":{"kind":"status","status":"x"}}])",
      R"([{"session_id":"s","seq":1e2,"ts":2,"event":{"kind":"status","status":"x"}}])",
      R"([{"session_id":"s","seq":-1,"ts":2,"event":{"kind":"status","status":"x"}}])",
      R"([{"session_id":"s","seq":99999999999999999999,"ts":2,"event":{"kind":"status","status":"x"}}])",
      R"([{"session_id":"s","seq":1,"ts":2,"event":{"kind":"status","status":"x"},"more":1}])",
      R"([{"session_id":7,"seq":1,"ts":2,"event":{"kind":"status","status":"x"}}])",
      "[" + env(R"({"kind":"tool_end","call_id":"c","ok":1,"output":"o"})") + "]",
      "[" + env(R"({"kind":"tool_end","call_id":"c","ok":false,"output":"o"})") + "]",
      "[" + env(R"({"kind":"turn_ended","turn_id":"t","outcome":"completed","text":"x"})") + "]",
      "[" + env(R"({"kind":"heartbeat","turn_id":"t","elapsed_ms":1,"idle_ms":2,"stalled":true})") + "]",
      "[" + env(R"({"kind":"heartbeat","turn_id":"t","elapsed_ms":1,"idle_ms":2,"stalled":"no"})") + "]",
      // A good envelope after a bad one, and the other way round.
      "[" + delta + "," + env(R"({"kind":"text_delta","text":5})") + "]",
      "[" + env(R"({"kind":"text_delta","text":5})") + "," + delta + "]",
  };
  // Nesting at the reader's bound, inside a page.
  const size_t bound = base::json::max_nesting;
  for (size_t levels = bound - 5; levels <= bound; ++levels) pages.push_back(nested(levels));
  for (const auto& text : pages) {
    for (bool as_json : {false, true}) {
      auto want = runner::protocol::read_history(text);
      auto got = ReplayPage::read(std::string(kHead) + text + "}", kHead.size(), text.size(), as_json);
      ASSERT_EQ(got.ok(), want.ok()) << text;
      if (!want.ok()) {
        EXPECT_EQ(got.error().message(), want.error().message()) << text;
        continue;
      }
    }
    if (runner::protocol::read_history(text).ok()) expect_same({text}, text);
  }
}

// Pages of the writer's form with a byte changed, dropped or added anywhere:
// whatever the full reader makes of each, the page reader makes the same.
TEST(ReplayPageTest, DamagedPagesAsTheFullReaderHasThem) {
  std::vector<EventEnvelope> envs = {
      {"s", 1, 2, E::UserMessage{"t", "hi \"there\"\n"}},
      {"s", 2, 3, E::TurnStarted{"t"}},
      {"s", 3, 4, E::TextDelta{"\nword é\t1", std::string("final")}},
      {"s", 4, 5, E::ToolEnd{"c", true, "o\\k"}},
      {"s", 5, 6, E::Heartbeat{"t", 1, 2, false}},
      {"s", 6, 7, E::TurnEnded{"t", "completed"}},
      {"s", 7, 8, E::ToolStart{"c", "Bash", json{{"command", "ls"}}}},
  };
  std::string page;
  runner::protocol::write_history(envs, page);
  const std::string bytes = "\"\\,:{}[]0189-.etnu\x01\x7f\xc3\xa9 a";
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  size_t readable = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = page;
    size_t at = next() % text.size();
    char b = bytes[next() % bytes.size()];
    switch (i % 3) {
      case 0: text[at] = b; break;
      case 1: text.erase(at, 1); break;
      default: text.insert(at, 1, b); break;
    }
    auto want = runner::protocol::read_history(text);
    for (bool as_json : {false, true}) {
      auto got = ReplayPage::read(text, 0, text.size(), as_json);
      ASSERT_EQ(got.ok(), want.ok()) << text;
      if (!want.ok()) {
        EXPECT_EQ(got.error().message(), want.error().message()) << text;
      }
    }
    if (want.ok()) {
      ++readable;
      expect_same({text}, text);
    }
  }
  // Enough of them still read for the drawing to be compared too.
  EXPECT_GT(readable, 300u);
}

}  // namespace
