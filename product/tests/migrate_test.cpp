// Moving the product's hub links out of a legacy runner home.
#include "product/migrate.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "product/brand.h"
#include "product/private_files.h"
#include "runner/client/client.h"
#include "runner/daemon/tests/support.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace product;
using corvane_testing::EnvScope;
using corvane_testing::TempDir;

// Runs the migration functions against files in temporary directories and compares the JSON they
// leave behind with what is expected. Most tests use the fixture, which names the legacy home
// through TAVIK_HOME and passes the host home as an argument: they write config.json files, run
// the migration, then read both sides back. A shell script can stand in for the legacy runner and
// log its calls, while one test starts a daemon process and asks it for its links. The coroutine
// under test is driven to its end on a private io_context.
const std::string cur(kCurrentOrigin), leg(kLegacyOrigin);

// Storing into an optional lets run() return types that have no default constructor; if op throws,
// out stays empty.
template <typename T>
boost::asio::awaitable<void> into(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
template <typename T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  // An exception from the coroutine is rethrown out of io.run(), so run() never reaches the
  // dereference of an empty optional.
  boost::asio::co_spawn(io, into(std::move(op), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

// A failed read and one that found nothing both become null JSON, so the checks that follow fail
// on a value instead of dereferencing an empty result.
json read(const fs::path& p) {
  auto v = read_json(p);
  return v && *v ? **v : json();
}

class Migrate : public ::testing::Test {
 protected:
  void SetUp() override {
    legacy = dir.path() / "tavik";
    host = dir.path() / "corvane/host";
    fs::create_directories(legacy / "bin");
    fs::create_directories(host);
    // run_migrate is given only the host home, so the legacy one has to be in the environment
    // before it runs.
    env.set("TAVIK_HOME", legacy.string());
  }
  // The legacy runner's `disconnect` notes its home and arguments.
  void fake_legacy_runner() {
    // Each call appends one line, the home and then the arguments, so the log shows how often the
    // runner was started as well as how. Mode 0755 makes the script executable.
    dir.write("tavik/bin/tavik", "#!/bin/sh\necho \"$TAVIK_HOME $*\" >> \"" + (dir.path() / "calls").string() +
                                     "\"\n", 0755);
  }
  std::string calls() { return corvane_testing::read_file(dir.path() / "calls"); }
  // An error is reported with its chain and becomes an empty Outcome, so the caller's own check on
  // the text still runs.
  Outcome migrate(bool dev = true) {
    auto r = run(run_migrate(host, hub_link_prefixes({cur}), dev));
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : Outcome{};
  }

  TempDir dir;
  EnvScope env;
  fs::path legacy, host;
  const std::string product = cur + "/api/corvane-host/w/space1";
  const std::string unpaired = cur + "/api/tavik/w/space2";
  const std::string foreign = "https://hub.example/api/tavik/w/x";
};

TEST_F(Migrate, MovesOnlyPairedProductLinksAndRecordsTheMove) {
  fake_legacy_runner();
  // Just the first link has both a product URL and a token. The second has neither token nor pair
  // code, and the third is paired but belongs to another host.
  ASSERT_TRUE(write_private(legacy / "config.json",
                            json{{"machine_id", "m-legacy"},
                                 {"extra", 1},
                                 {"hubs", {{{"url", product + "/"}, {"token", "t1"}},
                                           {{"url", unpaired}},
                                           {{"url", foreign}, {"token", "t3"}}}}}));
  Outcome o = migrate();
  EXPECT_EQ(o.text(), "moved 1 Corvane link from tavik");
  json h = read(host / "config.json");
  EXPECT_EQ(h["machine_id"], "m-legacy");
  EXPECT_EQ(h["port"], 0);
  ASSERT_EQ(h["hubs"].size(), 1u);
  EXPECT_EQ(h["hubs"][0]["token"], "t1");
  json l = read(legacy / "config.json");
  EXPECT_EQ(l["extra"], 1);
  ASSERT_EQ(l["hubs"].size(), 2u);
  EXPECT_EQ(l["hubs"][0]["url"], unpaired);
  EXPECT_EQ(l["hubs"][1]["url"], foreign);
  // Comparing the whole log proves a single disconnect, run with the legacy home and with the URL
  // stripped of the trailing slash it had in the file.
  EXPECT_EQ(calls(), legacy.string() + " disconnect " + product + "\n");
  json marker = read(host / "migrated-from-tavik.json");
  ASSERT_EQ(marker.size(), 1u);
  EXPECT_EQ(marker[0]["from"], legacy.string());
  EXPECT_EQ(marker[0]["hubs"], json::array({product}));
  EXPECT_GT(marker[0]["at"].get<std::uint64_t>(), 0u);

  // A repeated run finds the unpaired and foreign links still there, moves neither and adds no
  // second entry to the marker.
  EXPECT_EQ(migrate().text(), "nothing to move");
  EXPECT_EQ(read(host / "migrated-from-tavik.json").size(), 1u);
}

TEST_F(Migrate, ReasonsNotToMoveChangeNothing) {
  struct Case { json legacy_cfg; std::optional<std::string> host_text; std::string text; };
  // The three refusals: no legacy machine id, a host file that parses but is an array, and a host
  // that already has a link under a different machine id.
  std::vector<Case> cases = {
      {json{{"hubs", {{{"url", product}, {"token", "t"}}}}}, std::nullopt,
       "not moved: the old tavik has no machine id"},
      {json{{"machine_id", "m"}, {"hubs", {{{"url", product}, {"pair_code", "p"}}}}}, "[]",
       "not moved: " + (host / "config.json").string() + " is not a configuration"},
      {json{{"machine_id", "m"}, {"hubs", {{{"url", product}, {"token", "t"}}}}},
       R"({"machine_id": "other", "hubs": [{"url": "https://h/api/tavik/w/y"}]})",
       "not moved: this computer is already linked under another machine id"},
  };
  for (const auto& c : cases) {
    // The previous case may have left a host file; without this, a case with no host_text would
    // not start from an absent one.
    fs::remove(host / "config.json");
    if (c.host_text) dir.write("corvane/host/config.json", *c.host_text);
    ASSERT_TRUE(write_private(legacy / "config.json", c.legacy_cfg));
    EXPECT_EQ(migrate().text(), c.text);
    EXPECT_EQ(read(legacy / "config.json"), c.legacy_cfg);
    EXPECT_EQ(corvane_testing::read_file(host / "config.json"), c.host_text.value_or(""));
  }
  // Another machine id but no links yet: the move goes ahead under the legacy id.
  dir.write("corvane/host/config.json", R"({"machine_id": "other", "port": 7})");
  ASSERT_TRUE(write_private(legacy / "config.json",
                            json{{"machine_id", "m"}, {"hubs", {{{"url", product}, {"token", "t"}}}}}));
  EXPECT_EQ(migrate().text(), "moved 1 Corvane link from tavik");
  EXPECT_EQ(read(host / "config.json")["machine_id"], "m");
  // Taking over the legacy machine id must leave the host's other settings as they were.
  EXPECT_EQ(read(host / "config.json")["port"], 7);
}

// Text that does not parse is an error carrying the path, unlike the "[]" host file above, which
// gives an ordinary "not moved" outcome. run_migrate is called directly because migrate() would
// count the error as a test failure.
TEST_F(Migrate, BrokenConfigurationFailsTheRun) {
  dir.write("tavik/config.json", "{");
  auto r = run(run_migrate(host, hub_link_prefixes({cur}), true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parse " + (legacy / "config.json").string());
}

TEST_F(Migrate, LegacyOriginLinksMoveInProductionBuildsOnly) {
  // With the origin replaced, the first link equals the second, so three links become two; the s3
  // link also loses its trailing slash.
  json cfg{{"port", 0},
           {"hubs", {{{"url", leg + "/api/tavik/w/s1"}}, {{"url", cur + "/api/tavik/w/s1"}},
                     {{"url", leg + "/api/corvane-host/w/s3/"}}}}};
  ASSERT_TRUE(write_private(host / "config.json", cfg));
  EXPECT_EQ(migrate(true).text(), "nothing to move");
  EXPECT_EQ(read(host / "config.json"), cfg);
  // The text speaks of links from the legacy home, which has no configuration here; the host's own
  // links are rewritten all the same.
  EXPECT_EQ(migrate(false).text(), "nothing to move");
  EXPECT_EQ(read(host / "config.json")["hubs"],
            (json{{{"url", cur + "/api/tavik/w/s1"}}, {{"url", cur + "/api/corvane-host/w/s3"}}}));
}

TEST(DaemonAddress, OnlyARealPortCounts) {
  TempDir d;
  struct Case { const char* text; bool ok; };
  // 69636 is 65536 + 4100, so a port cut to 16 bits before the range check would pass as 4100. In
  // the same way 65536 would become 0 and -1 would become 65535.
  for (const auto& c : {Case{R"({"port": 4100, "token": "t"})", true}, Case{R"({"port": 0, "token": "t"})", false},
                        Case{R"({"port": 65536, "token": "t"})", false}, Case{R"({"port": 69636, "token": "t"})", false},
                        Case{R"({"port": "4100", "token": "t"})", false}, Case{R"({"port": -1, "token": "t"})", false},
                        Case{R"({"port": 4100})", false}, Case{"[]", false}}) {
    d.write("daemon.json", c.text);
    auto a = daemon_address(d.path());
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (a) {
      EXPECT_EQ(a->port, 4100);
    }
  }
}

// The host daemon would save its stale configuration over the moved links unless told.
TEST_F(Migrate, RunningHostDaemonSeesTheMovedLinks) {
  runner::testing::TempHome th;
  // Redirects migrate() to the home the daemon serves; the daemon must be up first, so that it
  // already holds a configuration without the link.
  host = th.home;
  runner::testing::DaemonProcess daemon(th);
  ASSERT_TRUE(daemon.wait_ready()) << daemon.err();
  ASSERT_TRUE(write_private(legacy / "config.json",
                            json{{"machine_id", "m"}, {"hubs", {{{"url", product}, {"token", "t"}}}}}));
  EXPECT_EQ(migrate().text(), "moved 1 Corvane link from tavik");

  runner::testing::Runtime rt;
  EnvScope home_env;
  // Set only after the migration, which needed TAVIK_HOME to name the legacy home; the client
  // finds the daemon through the same variable.
  home_env.set("TAVIK_HOME", th.home.string());
  auto c = rt.run(runner::client::Client::connect_from_home());
  ASSERT_TRUE(c) << c.error().chain();
  auto status = rt.run(c->request("daemon.status", json::object()));
  ASSERT_TRUE(status) << status.error().chain();
  ASSERT_EQ((*status)["hubs"].size(), 1u) << status->dump();
  EXPECT_EQ((*status)["hubs"][0]["url"], product);
}

TEST(LegacySessions, UnusedProductSessionsGoAndOriginsMove) {
  TempDir d;
  // Session a alone is dropped: it has no turns, a "corvane:" name and an empty agent_home. A turn
  // saves b, an agent_home saves c, and d has turns and needs its origin rewritten.
  json sessions = json::array({
      {{"id", "a"}, {"turns", 0}, {"name", "corvane:x"}, {"agent_home", ""}},
      {{"id", "b"}, {"turns", 1}, {"name", "corvane:x"}},
      {{"id", "c"}, {"turns", 0}, {"name", "corvane:y"}, {"agent_home", "/h"}},
      {{"id", "d"}, {"turns", 2}, {"origin", leg + "/api/tavik/w/s"}},
  });
  ASSERT_TRUE(write_private(d.path() / "sessions.json", sessions));
  auto r = migrate_legacy_sessions(d.path());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  json after = read(d.path() / "sessions.json");
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0]["id"], "b");
  EXPECT_EQ(after[2]["origin"], cur + "/api/tavik/w/s");
  auto again = migrate_legacy_sessions(d.path());
  ASSERT_TRUE(again);
  // The result tells whether anything changed, so a second pass over the migrated file gives
  // false.
  EXPECT_FALSE(*again);
}

}  // namespace
