// The link records of config.json, written with no daemon running.
#include "runner/hub_link/records.h"

#include <gtest/gtest.h>

#include "runner/config/config.h"
#include "runner/daemon/tests/support.h"

namespace runner::hub_link {
namespace {

using namespace runner::testing;

class LinkRecords : public ::testing::Test {
 protected:
  void SetUp() override { env.set("TAVIK_HOME", home.home.c_str()); }
  config::Config load() { return *config::Config::load(); }
  base::Result<void> connect_(ConnectRequest r) { return rt.run(connect(std::move(r)), 10s); }
  corvane_testing::EnvScope env;
  TempHome home;
  Runtime rt;
};

TEST_F(LinkRecords, ConnectReplacesMovesAndKeepsWhatItIsNotGiven) {
  ConnectRequest a{"https://a.example//"};
  a.code = "C1";
  a.access = "edit";
  a.private_ = true;
  ASSERT_TRUE(connect_(a));
  ConnectRequest b{"https://b.example"};
  b.token = "tb";
  ASSERT_TRUE(connect_(b));
  // Again for a: a token clears the code, access and share_local stay, the record moves to the end.
  ConnectRequest again{"https://a.example/"};
  again.token = "ta";
  again.transport = "http";
  ASSERT_TRUE(connect_(again));
  auto cfg = load();
  ASSERT_EQ(cfg.hubs.size(), 2u);
  EXPECT_EQ(cfg.hubs[0].url, "https://b.example");
  const auto& h = cfg.hubs[1];
  EXPECT_EQ(h.url, "https://a.example");
  EXPECT_EQ(h.token, "ta");
  EXPECT_FALSE(h.pair_code);
  EXPECT_EQ(h.access, "edit");
  EXPECT_FALSE(h.share_local);  // `private` false never turns it back on
  EXPECT_EQ(h.transport, "http");
  EXPECT_EQ(cfg.hubs[0].access, "ask");  // a new link's default
}

TEST_F(LinkRecords, ConnectRefusesBadRequestsAndChangesNothing) {
  struct Case {
    ConnectRequest req;
    const char* error;
  } cases[] = {
      {{"hub.example", "c"}, "hub url must start with http(s):// or ws(s)://: hub.example"},
      {{"https://h", std::nullopt}, "pass exactly one of a pairing code or a token"},
      {{"https://h", "c", "t"}, "pass exactly one of a pairing code or a token"},
      {{"https://h", "c", std::nullopt, "admin"}, "access must be one of full, edit, ask, read_only"},
      {{"https://h", "c", std::nullopt, std::nullopt, "tcp"}, "transport must be one of ws, http"},
  };
  for (const auto& c : cases) {
    auto r = connect_(c.req);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().chain(), c.error);
  }
  EXPECT_TRUE(load().hubs.empty());
  // Waiting needs a daemon: the record is written, the wait refused.
  ConnectRequest w{"https://h", "c"};
  w.wait = std::chrono::milliseconds(100);
  auto r = connect_(w);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("daemon is not running"), std::string::npos) << r.error().chain();
  EXPECT_EQ(load().hubs.size(), 1u);
}

TEST_F(LinkRecords, DisconnectAndComputerUse) {
  home.write_config(R"({"port": 0, "hubs": [{"url": "https://a"}, {"url": "https://b"}, {"url": "https://a"}]})");
  auto cu = rt.run(set_computer_use("https://b/", true), 10s);
  ASSERT_TRUE(cu) << cu.error().chain();
  EXPECT_EQ(load().hubs[1].computer_use, true);
  auto unknown = rt.run(set_computer_use("https://c", true), 10s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chain(), "not linked to https://c");

  auto gone = rt.run(disconnect("https://a//"), 10s);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  auto cfg = load();
  ASSERT_EQ(cfg.hubs.size(), 1u);
  EXPECT_EQ(cfg.hubs[0].url, "https://b");
  auto none = rt.run(disconnect("https://a"), 10s);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A caller with a host home of its own (an in-memory desktop core) writes the
// records, takes the lock and looks for the daemon there, never in the runner's.
TEST_F(LinkRecords, AGivenHomeIsTheOnlyOneTouched) {
  TempHome other;
  auto runner_config = [&] { return corvane_testing::read_file(home.home / "config.json"); };
  std::string before = runner_config();
  ConnectRequest a{"https://a.example"};
  a.token = "ta";
  a.home = other.home;
  ASSERT_TRUE(connect_(a));
  ASSERT_TRUE(rt.run(set_computer_use("https://a.example", false, other.home), 10s));
  auto cfg = config::Config::load_from(other.home / "config.json");
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->hubs.size(), 1u);
  EXPECT_EQ(cfg->hubs[0].computer_use, false);
  EXPECT_TRUE(fs::exists(other.home / "config.json.lock"));
  EXPECT_EQ(runner_config(), before);
  EXPECT_FALSE(fs::exists(home.home / "config.json.lock"));
  // Waiting looks for the daemon in the given home too.
  a.wait = std::chrono::milliseconds(100);
  auto waited = connect_(a);
  ASSERT_FALSE(waited);
  EXPECT_NE(waited.error().chain().find("daemon is not running"), std::string::npos);
  auto gone = rt.run(disconnect("https://a.example", other.home), 10s);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_TRUE(config::Config::load_from(other.home / "config.json")->hubs.empty());
  EXPECT_EQ(runner_config(), before);
}

}  // namespace
}  // namespace runner::hub_link
