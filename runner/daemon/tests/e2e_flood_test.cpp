// End-to-end: the real daemon with fake-claude streaming more text in one turn
// than a session keeps: its history (in memory and in its file) holds the
// newest text within its bound, not all that streamed.
#include <gtest/gtest.h>

#include "runner/session/tests/e2e_support.h"

namespace {

using namespace runner::testing;

TEST_F(SessionE2E, AFloodOfTextKeepsOnlyTheNewestWithinTheHistoryBound) {
  constexpr int kLines = 24;  // of 4 MiB: 96 MiB in one turn
  json turn = json::array();
  for (int i = 0; i < kLines; ++i) turn.push_back(json{{"huge_line", 4 << 20}});
  turn.push_back(json{{"text", "the end"}});
  set_script({{"turns", json::array({turn})}});
  start_daemon();
  std::string id;
  {
    auto c = connect();
    id = create(*c)["id"];
    prompt(*c, id, "flood", "t1");
    ASSERT_TRUE(c->until_ended("t1"));
  }
  stop_daemon();
  fs::path history = home.home / "history" / (id + ".json");
  ASSERT_TRUE(fs::exists(history));
  std::string text = read_file(history);
  EXPECT_LT(text.size(), 48u << 20) << "the history kept all 96 MiB";
  EXPECT_NE(text.find("the end"), std::string::npos) << "the newest text was not kept";
}

}  // namespace
