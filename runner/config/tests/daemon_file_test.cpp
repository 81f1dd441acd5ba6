/*
 * Checks the daemon record on its way to JSON text and back, first in memory and then through
 * daemon.json in a home directory. The writer's output goes straight into the reader, so the two
 * have to agree on member names and escaping. The reader is lenient about single members but
 * strict about the whole: a member of the wrong type or range reads as unset, while text that is
 * not a JSON object gives no record at all.
 */
#include "runner/config/daemon_file.h"
#include "testing/support/support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using runner::config::DaemonRecord;

TEST(DaemonFile, RecordFormsAndTheReaderRoundTrip) {
  EXPECT_EQ(runner::config::daemon_record_json({12, 34, "t\"k", "0.3.31"}),
            R"({"pid":12,"port":34,"token":"t\"k","version":"0.3.31"})");
  // With false as the second argument the token is left out entirely, not written as an empty or
  // null member, and the other members keep their order.
  EXPECT_EQ(runner::config::daemon_record_json({12, 34, "tk", "0.3.31"}, false),
            R"({"pid":12,"port":34,"version":"0.3.31"})");
  auto back = runner::config::parse_daemon_file(runner::config::daemon_record_json({4242, 7799, "abc", "0.3.31"}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pid, 4242u);
  EXPECT_EQ(back->port, 7799u);
  EXPECT_EQ(back->token, "abc");
  EXPECT_EQ(back->version, "0.3.31");
}

TEST(DaemonFile, EachMemberReadsOnItsOwn) {
  // `object` tells whether the text should give a record at all; the optionals hold what each
  // member should read as, with nullopt for one that is absent or unusable. Port 65535 is kept,
  // while 65536 no longer fits 16 bits and reads as unset.
  struct Case {
    const char* text;
    bool object;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint16_t> port;
    std::optional<std::string> token;
  } cases[] = {
      {R"({"pid":4294967297,"port":1})", true, 1u, 1, std::nullopt},  // the pid's low 32 bits
      {R"({"pid":"12","port":80,"token":"t"})", true, std::nullopt, 80, "t"},
      {R"({"pid":-1,"port":65535})", true, std::nullopt, 65535, std::nullopt},
      {R"({"pid":1.5,"port":65536})", true, std::nullopt, std::nullopt, std::nullopt},
      {R"({"pid":7,"port":-1,"token":5})", true, 7u, std::nullopt, std::nullopt},
      {R"({"pid":7,"port":1.0})", true, 7u, std::nullopt, std::nullopt},
      {"{}", true, std::nullopt, std::nullopt, std::nullopt},
      {"[1]", false, std::nullopt, std::nullopt, std::nullopt},
      {"not json", false, std::nullopt, std::nullopt, std::nullopt},
      {"", false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = runner::config::parse_daemon_file(c.text);
    ASSERT_EQ(f.has_value(), c.object) << c.text;
    // Without a record there is nothing to look into, and dereferencing the empty optional would
    // be undefined.
    if (!f) continue;
    EXPECT_EQ(f->pid, c.pid) << c.text;
    EXPECT_EQ(f->port, c.port) << c.text;
    EXPECT_EQ(f->token, c.token) << c.text;
  }
}

TEST(DaemonFile, ReadFromTheHome) {
  corvane_testing::TempDir dir("daemon_file");
  fs::path home = dir.path();
  EXPECT_FALSE(runner::config::read_daemon_file(home).has_value());  // missing
  { std::ofstream(home / "daemon.json") << R"({"pid":9,"port":10,"token":"x","version":"v"})"; }
  // The stream above is a temporary that is destroyed at the end of its statement, so the text is
  // flushed and closed before this read.
  auto f = runner::config::read_daemon_file(home);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->port, 10u);
  // A huge file is not read whole: past the bound it does not parse.
  { std::ofstream(home / "daemon.json") << R"({"pid":9,"pad":")" << std::string(70000, 'x') << R"("})"; }
  // The padded text is valid JSON with a good pid, so only the cut at the read bound can make it
  // fail.
  EXPECT_FALSE(runner::config::read_daemon_file(home).has_value());
  // Deep nesting is no threat to the reader.
  { std::ofstream(home / "daemon.json") << std::string(60000, '['); }
  EXPECT_FALSE(runner::config::read_daemon_file(home).has_value());
}
