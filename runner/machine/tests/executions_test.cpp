// The executions table on a virtual clock: kept results, expiry, retention,
// time limits, scopes and the output decoder.
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/daemon/tests/support.h"
#include "runner/machine/executions.h"
#include "runner/machine/launch.h"
#include "runner/machine/sandbox.h"
#include "testing/support/prerequisite.h"
#include "testing/support/support.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using runner::config::Origin;
using runner::machine::executions::Executions;
using runner::machine::executions::Utf8Carry;

class ExecutionsTable : public ::testing::Test {
 protected:
  ExecutionsTable() {
    env_.set("TAVIK_NO_LOGIN_SHELL", "1");
    env_.set("TAVIK_HOME", (dir_.path() / "home").string());
  }
  ~ExecutionsTable() override {
    rt_.run([](Executions& t) -> boost::asio::awaitable<bool> {
      co_await t.shutdown();
      co_return true;
    }(table_));
  }
  json exec(json p, const Origin& o = Origin::local()) {
    auto r = rt_.run(table_.exec(std::move(p), std::nullopt, o));
    EXPECT_TRUE(r.ok()) << r.error().chain();
    return r.ok() ? *r : json();
  }
  std::string read_err(const std::string& id, const Origin& o = Origin::local()) {
    auto r = rt_.run(table_.read(json{{"execution_id", id}}, o));
    return r.ok() ? "ok" : r.error().message();
  }

  corvane_testing::TempDir dir_{"executions"};
  corvane_testing::EnvScope env_;
  std::shared_ptr<base::VirtualClock> clock_ = std::make_shared<base::VirtualClock>();
  runner::testing::Runtime rt_;
  Executions table_{rt_.io().get_executor(), clock_};
};

TEST_F(ExecutionsTable, OnlyTheLatestFourResultsKeepTheirOutput) {
  for (int i = 0; i < 5; ++i) {
    exec({{"command", "echo " + std::to_string(i)}, {"execution_id", "r" + std::to_string(i)}});
    clock_->advance(1s);
  }
  // Five finished results: the next new start drops the oldest one's output.
  EXPECT_EQ(read_err("r0"), "ok");
  exec({{"command", "echo new"}, {"execution_id", "n"}});
  EXPECT_EQ(read_err("r0"), "execution result expired");
  EXPECT_EQ(read_err("r1"), "ok");
  auto again = table_.start(json{{"command", "echo 0"}, {"execution_id", "r0"}}, std::nullopt, Origin::local());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "execution result expired; this ID will not be executed again during retention");
  // Once retention is over the id starts anew.
  clock_->advance(600s);
  table_.gc();
  EXPECT_EQ(read_err("r0"), "no execution `r0`");
  EXPECT_EQ(exec({{"command", "echo 0"}, {"execution_id", "r0"}})["stdout"], "0\n");
}

TEST_F(ExecutionsTable, IdsAreKeptApartByCaller) {
  Origin a = Origin::hub("https://a", false), b = Origin::hub("https://b", false);
  exec({{"command", "echo a"}, {"execution_id", "x"}}, a);
  EXPECT_EQ(read_err("x", b), "no execution `x`");
  // A local caller may name a hub's execution while its id is unique.
  EXPECT_EQ(read_err("x"), "ok");
  exec({{"command", "echo b"}, {"execution_id", "x"}}, b);
  EXPECT_EQ(read_err("x"), "no execution `x`");
  EXPECT_EQ(read_err("x", a), "ok");
}

// A hub's commands, however many, leave the person's own share whole.
TEST_F(ExecutionsTable, EachCallerHasItsOwnShareOfRunningCommands) {
  Origin hub = Origin::hub("https://a", false), other = Origin::hub("https://b", false);
  auto start = [&](const Origin& o) {
    auto r = table_.start(json{{"command", "sleep 30"}, {"timeout_ms", 1800000}}, std::nullopt, o);
    return r.ok() ? std::string("ok") : r.error().message();
  };
  for (int i = 0; i < 4; ++i) ASSERT_EQ(start(hub), "ok");
  EXPECT_EQ(start(hub), "at most 4 commands may run concurrently");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(start(Origin::local()), "ok") << i;
  EXPECT_EQ(start(Origin::local()), "at most 4 commands may run concurrently");
  EXPECT_EQ(start(other), "ok");
}

TEST_F(ExecutionsTable, EachCallerHasItsOwnShareOfIdsAndKeptResults) {
  Origin hub = Origin::hub("https://a", false);
  exec({{"command", "echo mine"}, {"execution_id", "mine"}});
  for (int i = 0; i < 1024; ++i) {
    auto r = rt_.run(table_.exec(json{{"argv", {"true"}}, {"execution_id", "h" + std::to_string(i)}}, std::nullopt, hub));
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().chain();
  }
  auto full = table_.start(json{{"argv", {"true"}}}, std::nullopt, hub);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "execution ID storage is full; IDs expire after 10 minutes");
  // The person's result keeps its output, and the person still starts commands.
  EXPECT_EQ(read_err("mine"), "ok");
  EXPECT_EQ(exec({{"command", "echo still"}})["stdout"], "still\n");
}

TEST_F(ExecutionsTable, TheTimeLimitRunsOnTheClock) {
  auto id = table_.start(json{{"command", "sleep 30"}, {"timeout_ms", 3600000}}, std::nullopt, Origin::local());
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(table_.busy_counts(Origin::local()), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
  EXPECT_EQ(table_.busy_counts(Origin::hub("https://h", false)), std::make_pair(std::uint64_t{0}, std::uint64_t{1}));
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 5000ms));
  clock_->advance(1799s);  // the limit is at most 30 minutes
  EXPECT_EQ(table_.busy_counts(Origin::local()).first, 1u);
  clock_->advance(1s);
  auto r = rt_.run(table_.read(json{{"execution_id", (*id)["execution_id"]}, {"wait_ms", 0}}, Origin::local()));
  corvane_testing::eventually([&] {
    if (!r.ok() || (*r)["status"] == "completed") return true;
    r = rt_.run(table_.read(json{{"execution_id", (*id)["execution_id"]}}, Origin::local()));
    return false;
  }, std::chrono::milliseconds(20000), 10ms);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["status"], "completed");
  EXPECT_EQ((*r)["timed_out"], true);
  EXPECT_EQ((*r)["exit_code"], nullptr);
}

TEST_F(ExecutionsTable, AReadWaitsAtMostThirtySeconds) {
  auto id = table_.start(json{{"command", "sleep 30"}}, std::nullopt, Origin::local());
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 5000ms));  // the time limit
  auto done = std::make_shared<std::promise<base::Result<json>>>();
  auto answer = done->get_future();
  boost::asio::co_spawn(
      rt_.io(),
      [](Executions& t, json p, std::shared_ptr<std::promise<base::Result<json>>> out) -> boost::asio::awaitable<void> {
        out->set_value(co_await t.read(std::move(p), Origin::local()));
      }(table_, json{{"execution_id", (*id)["execution_id"]}, {"wait_ms", 60000}}, done),
      boost::asio::detached);
  ASSERT_TRUE(clock_->wait_for_sleepers(2, 5000ms));  // and the read
  clock_->advance(29999ms);
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  clock_->advance(1ms);
  ASSERT_EQ(answer.wait_for(5000ms), std::future_status::ready);
  auto r = answer.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["status"], "running");
  EXPECT_EQ((*r)["stdout"], "");
  (void)table_.cancel(json{{"execution_id", (*id)["execution_id"]}}, Origin::local());
}

TEST_F(ExecutionsTable, AfterShutdownNothingStarts) {
  rt_.run([](Executions& t) -> boost::asio::awaitable<bool> {
    co_await t.shutdown();
    co_return true;
  }(table_));
  auto r = table_.start(json{{"argv", {"true"}}}, std::nullopt, Origin::local());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "tool runtime is shutting down");
}

// What the sandbox hides it also keeps read-only: a confined command cannot
// fill memory through the empty folder put in a secret's place.
TEST(ConfinedRun, HiddenFoldersAreReadOnly) {
  if (!runner::machine::sandbox::available()) {
    CORVANE_PREREQUISITE_MISSING("bubblewrap cannot make a sandbox here");
    return;
  }
  corvane_testing::TempDir dir("confined");
  corvane_testing::EnvScope env;
  env.set("TAVIK_NO_LOGIN_SHELL", "1");
  env.set("TAVIK_HOME", (dir.path() / "tavik").string());
  env.set("HOME", (dir.path() / "home").string());
  std::filesystem::create_directories(dir.path() / "home/.ssh");
  runner::testing::Runtime rt;
  Executions table(rt.io().get_executor());
  const Origin hub = Origin::hub("https://h", false);
  auto started = table.start(json{{"argv", {"/bin/sh", "-c", "echo x > \"$HOME/.ssh/hub\" && echo wrote"}}},
                             std::nullopt, hub, true);
  ASSERT_TRUE(started.ok()) << started.error().chain();
  json out = json::object();
  std::string stdout_text, stderr_text;
  for (int reads = 0; reads < 20 && out.value("status", "running") == "running"; ++reads) {
    json params = (*started);
    params["wait_ms"] = 20000;
    params["stdout_offset"] = stdout_text.size();
    params["stderr_offset"] = stderr_text.size();
    auto r = rt.run(table.read(params, hub));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    out = *r;
    stdout_text += out.value("stdout", "");
    stderr_text += out.value("stderr", "");
  }
  EXPECT_EQ(out.value("status", ""), "completed") << out.dump();
  EXPECT_NE(out.value("exit_code", 0), 0) << out.dump();
  EXPECT_EQ(stdout_text, "");
  EXPECT_NE(stderr_text.find("Read-only file system"), std::string::npos) << stderr_text;
  rt.run([](Executions& t) -> boost::asio::awaitable<bool> {
    co_await t.shutdown();
    co_return true;
  }(table));
}

TEST(OutputDecoder, CharactersSplitAcrossPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::string text;
  } cases[] = {
      {{"a\xE2\x82", "\xAC" "b"}, "a\u20ACb"},
      {{"\xF0\x9F", "\x98", "\x80"}, "\U0001F600"},
      {{"\xFF" "a"}, "\uFFFD" "a"},
      {{"a\xE2\x82"}, "a\uFFFD"},          // cut off by the end of the stream
      {{"\xE2\x28", "a"}, "\uFFFD(a"},     // not a prefix of any character
      {{"\xED\xA0", "\x80"}, "\uFFFD\uFFFD\uFFFD"},  // a surrogate never waits
  };
  for (const auto& c : cases) {
    Utf8Carry d;
    std::string out;
    for (const auto& p : c.pieces) out += d.decode(p, false);
    out += d.decode("", true);
    EXPECT_EQ(out, c.text) << ::testing::PrintToString(c.pieces);
  }
}

}  // namespace
