// End-to-end: the real daemon with fake-claude streaming more text in one turn
// than a session keeps: its history (in memory and in its file) holds the
// newest text within its bound, not all that streamed; a client that never
// reads is told it fell behind, and what it held is given back once it goes.
#include <gtest/gtest.h>

#include "runner/session/tests/e2e_support.h"

namespace {

using namespace runner::testing;

// A turn of tens of MiB, on a loaded machine and under the sanitizers: a bound, not a pace.
constexpr std::chrono::milliseconds kFloodTurn{120000};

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
    ASSERT_TRUE(c->until_ended("t1", kFloodTurn));
  }
  stop_daemon();
  fs::path history = home.home / "history" / (id + ".json");
  ASSERT_TRUE(fs::exists(history));
  std::string text = read_file(history);
  EXPECT_LT(text.size(), 48u << 20) << "the history kept all 96 MiB";
  EXPECT_NE(text.find("the end"), std::string::npos) << "the newest text was not kept";
}

// Two floods, the first with a reading client only, the second (96 MiB) with a
// client beside it that subscribed to everything and never reads. That one is
// ended as fallen behind (code 1008) instead of a copy of the flood queueing
// for it, and once it has gone the daemon's resident memory is back near what
// it was after the first flood.
TEST_F(SessionE2E, AClientThatNeverReadsIsClosedAndWhatItHeldIsGivenBack) {
  auto flood = [](int lines) {
    json turn = json::array();
    for (int i = 0; i < lines; ++i) turn.push_back(json{{"huge_line", 4 << 20}});
    turn.push_back(json{{"text", "the end"}});
    return turn;
  };
  // The first fills the history to its bound; the second passes the feed's.
  set_script({{"turns", json::array({flood(12), flood(24)})}});
  start_daemon();
  auto d = json::parse(read_file(home.home / "daemon.json"));
  auto c = connect();
  std::string id = create(*c)["id"];
  prompt(*c, id, "flood", "t1");
  ASSERT_TRUE(c->until_ended("t1", kFloodTurn));
  // Settled: the history saved, buffers of the turn let go.
  long after_first = 0;
  eventually([&] {
    long now = resident_kib(daemon->pid());
    bool settled = after_first > 0 && now >= after_first - 1024;
    after_first = now;
    return settled;
  }, 3000ms);
  {
    RawWs idle(d["port"].get<std::uint16_t>(), d["token"].get<std::string>());
    ASSERT_TRUE(idle.ok());
    int small = 4096;
    ::setsockopt(idle.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    idle.frame(0x81, R"({"type":"request","id":"s","method":"subscribe","params":{"all":true}})");
    prompt(*c, id, "flood", "t2");
    ASSERT_TRUE(c->until_ended("t2", kFloodTurn));
    // Told with a close frame (1008) behind what it had been sent, or, when it
    // has not read even that within the close's grace, cut off.
    int code = idle.close_code();
    EXPECT_TRUE(code == 1008 || (code == -1 && idle.peer_ended()))
        << "a client that never read was not told it fell behind: close code " << code;
  }
  long back = 0;
  EXPECT_TRUE(eventually([&] { return (back = resident_kib(daemon->pid())) <= after_first + (48 << 10); }, 20000ms))
      << "resident " << back / 1024 << " MiB once the client had gone, " << after_first / 1024
      << " MiB after the first flood";
}

}  // namespace
