// The models cache: its file, the fresh/stale decision and the single flight,
// with a stand-in probe.
#include "runner/agents/models_cache.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/async/sync.h"
#include "runner/agents/tests/test_util.h"

namespace runner::agents::models_cache {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Pins the exact text of the file, since a cache written by one run is read by the next, then
// reads it back into an equal map.
TEST(ModelsCache, FileLayoutAndReadBack) {
  std::map<std::string, config::CachedModels> map;
  // The values are positional: path, size, modification time, config hash, fetch time, models. The
  // text below has them in alphabetical order instead.
  map["codex"] = {"/bin/codex", 42, 1700000000000, "0123456789abcdef", 1700000001000,
                  {json{{"name", "B"}, {"id", "b"}, {"efforts", json::array()}}}};
  // Fields without a value are left out of the file rather than written as null, and must read
  // back as absent.
  map["pi"] = {"/bin/pi", std::nullopt, std::nullopt, std::nullopt, 5, {}};
  auto text = write_text(map);
  EXPECT_EQ(text, R"({
  "codex": {
    "bin_path": "/bin/codex",
    "bin_mtime_ms": 1700000000000,
    "bin_size": 42,
    "config_hash": "0123456789abcdef",
    "fetched_at": 1700000001000,
    "models": [
      {
        "efforts": [],
        "id": "b",
        "name": "B"
      }
    ]
  },
  "pi": {
    "bin_path": "/bin/pi",
    "fetched_at": 5,
    "models": []
  }
})");
  EXPECT_EQ(config::parse_models_cache(text), map);
  // The match ignores case. This answer matters to refresh, which does not hide a login error
  // behind an old list.
  EXPECT_TRUE(is_auth_error("Error: NOT LOGGED IN"));
  EXPECT_FALSE(is_auth_error("connection refused"));
}

// The fingerprint decides whether a cached list still belongs to the agent, so it has to change
// with whatever changes the probe and stay the same otherwise.
TEST(ModelsCache, FingerprintHashesTheDefinition) {
  testutil::TempDir dir;
  // The script is 10 bytes long, which is the bin_size expected further down.
  auto bin = dir.write("agent", "#!/bin/sh\n", 0755);
  AgentDef a;
  a.protocol = Protocol::Acp;
  a.args = {"acp"};
  a.env = {{"B", "2"}, {"A", "1"}};
  AgentDef b = a;
  b.env = {{"A", "1"}, {"B", "2"}};
  auto fa = fingerprint_of(bin, a), fb = fingerprint_of(bin, b);
  EXPECT_EQ(fa.config_hash, fb.config_hash) << "env order does not matter";
  EXPECT_EQ(fa.config_hash->size(), 16u);
  EXPECT_EQ(fa.bin_size, 10u);
  EXPECT_TRUE(fa.bin_mtime_ms);
  b.args = {"acp", "--x"};
  EXPECT_NE(fingerprint_of(bin, b).config_hash, fa.config_hash);
  // Starts again from the first definition, so that the protocol is the one difference and the
  // extra argument is gone.
  b = a;
  b.protocol = Protocol::Cursor;
  AgentDef c = a;
  c.protocol = Protocol::Pi;
  EXPECT_EQ(fingerprint_of(bin, b).config_hash, fingerprint_of(bin, c).config_hash) << "both one-shot";
}

// Runs refresh with a counting probe and a cache file in a temporary directory. Time is a plain
// number here: now is 10000 and the lifetime 1000, so an entry from 9500 is fresh at age 500 and
// one from 1000 is expired at age 9000.
class Refresh : public ::testing::Test {
 protected:
  // Blocks until refresh has answered. The probe dereferences probe_answer, so a call that can
  // reach the probe has to pass one.
  base::Result<json> refresh_with(std::optional<base::Result<std::vector<json>>> probe_answer, bool force,
                                  std::uint64_t now = 10000) {
    // The answer is captured by copy, and the closure stays alive on this frame until run returns,
    // as a coroutine lambda needs for its captures.
    ProbeFn probe = [&, probe_answer](fs::path, AgentDef) -> boost::asio::awaitable<base::Result<std::vector<json>>> {
      ++probes;
      co_return *probe_answer;
    };
    fs::path bin = "/bin/a";
    AgentDef def;
    return testutil::run(io, [&] { return refresh(fp, bin, def, cache, "a", now, 1000, force, probe); });
  }
  // Stores the entry under the same fingerprint that refresh_with passes, so age and force alone
  // decide whether it is used.
  void store(std::vector<json> models, std::uint64_t at = 9500) {
    std::map<std::string, config::CachedModels> map;
    map["a"] = {fp.bin_path, fp.bin_size, fp.bin_mtime_ms, fp.config_hash, at, std::move(models)};
    ASSERT_TRUE(write_map(cache, map));
  }

  testutil::TempDir dir;
  // The home directory is not made in advance, so storing a list has to create it first.
  fs::path cache = dir.path() / "home" / "models-cache.json";
  ProbeFingerprint fp{"/bin/a", 1, 2, "h"};
  boost::asio::io_context io;
  int probes = 0;
  const std::vector<json> old_list{json{{"id", "old"}, {"name", "old"}}};
  const std::vector<json> new_list{json{{"id", "new"}, {"name", "new"}}};
};

TEST_F(Refresh, FreshCacheIsServedWithoutAProbe) {
  store(old_list);
  // The probe would answer with an empty list, so a needless probe would show in the count and
  // could show in the models.
  auto r = refresh_with(std::vector<json>{}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(*r, (json{{"agent", "a"}, {"models", old_list}, {"cached", true}, {"fetched_at", 9500}}));
}

TEST_F(Refresh, DecisionsAfterAProbe) {
  // One decision: what the cache holds beforehand, what the probe answers, and whether the file
  // may change. In each of these cases the probe has to run once.
  struct Case {
    const char* name;
    bool stored, force, expired;
    base::Result<std::vector<json>> probe;
    std::optional<json> want;  // none: an error
    bool written;
  };
  // A failed or empty probe falls back to the stored list, marked stale with a warning and keeping
  // its old fetch time. Two cases do not fall back: a login error, which the user has to see, and
  // a forced refresh with an empty answer, which is returned as it is but not stored over the good
  // list.
  const Case cases[] = {
      {"probed", false, false, false, new_list, json{{"agent", "a"}, {"models", new_list}, {"cached", false}, {"fetched_at", 10000}}, true},
      {"forced", true, true, false, new_list, json{{"agent", "a"}, {"models", new_list}, {"cached", false}, {"fetched_at", 10000}}, true},
      {"expired, error, stale fallback", true, false, true, base::Error("boom"),
       json{{"agent", "a"}, {"models", old_list}, {"cached", true}, {"fetched_at", 1000}, {"stale", true}, {"warning", "boom"}}, false},
      {"auth error never falls back", true, false, true, base::Error("401 Unauthorized"), std::nullopt, false},
      {"error without a list", false, false, false, base::Error("boom"), std::nullopt, false},
      {"empty with a list", true, false, true, std::vector<json>{},
       json{{"agent", "a"}, {"models", old_list}, {"cached", true}, {"fetched_at", 1000}, {"stale", true},
            {"warning", "model probe returned an empty list; using cached models"}}, false},
      {"empty, forced", true, true, false, std::vector<json>{},
       json{{"agent", "a"}, {"models", json::array()}, {"cached", false}, {"fetched_at", 10000}}, false},
  };
  for (const auto& c : cases) {
    // Each case starts without a file, or the list stored by the one before would serve as its
    // fallback.
    fs::remove(cache);
    probes = 0;
    // For the forced cases the entry is fresh, so the probe there is due to force alone.
    if (c.stored) store(old_list, c.expired ? 1000 : 9500);
    // Comparing the text before and after shows a write: a stored new list changes both the models
    // and fetched_at, and a missing file counts as empty text.
    auto before = fs::exists(cache) ? testutil::read_file(cache) : std::string();
    auto r = refresh_with(c.probe, c.force);
    EXPECT_EQ(probes, 1) << c.name;
    if (c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      EXPECT_FALSE(r) << c.name;
    }
    auto after = fs::exists(cache) ? testutil::read_file(cache) : std::string();
    EXPECT_EQ(after != before, c.written) << c.name;
  }
}

TEST_F(Refresh, OneProbeForCallersThatAskTogether) {
  // Holds the probe open until the test lets go, so the callers overlap for certain and not by
  // luck of timing.
  base::async::Notify release;
  ProbeFn probe = [&](fs::path, AgentDef) -> boost::asio::awaitable<base::Result<std::vector<json>>> {
    ++probes;
    co_await release.notified();
    co_return new_list;
  };
  std::vector<base::Result<json>> answers;
  for (int i = 0; i < 3; ++i)
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      // Arguments made before the co_await: g++ 12 mishandles temporaries inside it.
      fs::path bin = "/bin/a";
      AgentDef def;
      std::string agent = "a";
      // Forced, so none of the three can be served from the cache; they can share only the probe
      // that is already running.
      auto call = refresh(fp, bin, def, cache, agent, 10000, 1000, true, probe);
      answers.push_back(co_await std::move(call));
    }, boost::asio::detached);
  while (io.poll() > 0) {
  }  // all three have gone as far as they can before the probe answers
  EXPECT_EQ(probes, 1);
  // One notification is enough because a single probe is waiting; the other callers wait for its
  // result.
  release.notify_one();
  // When poll runs out of work it leaves the context stopped, and run_for would then return at
  // once without doing anything.
  io.restart();
  // A deadline, so a caller that is never woken fails the size check below instead of hanging the
  // test.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (answers.size() < 3 && std::chrono::steady_clock::now() < end) io.run_for(10ms);
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) {
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["models"], json(new_list));
  }
}

// A list probed but not stored (no home, a full disk, a failed replace) is
// still the answer, and the daemon log says why: the next call probes again.
TEST_F(Refresh, AListThatCannotBeStoredIsStillTheAnswerAndSaid) {
  using base::files::testing::Op;
  // One fault for each step of storing: making the directory, writing the temporary file and
  // moving it into place.
  const base::files::testing::Fault faults[] = {
      {Op::mkdir, EACCES, "home"},
      {Op::write, ENOSPC, "models-cache."},
      {Op::rename, EIO, "models-cache.json"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(base::files::testing::op_name(f.op));
    // With the directory gone, the mkdir step is needed again in each round.
    fs::remove_all(dir.path() / "home");
    // Starts as an error, so the check below fails if refresh never gave its answer.
    base::Result<json> r = base::Error("not run");
    std::string log = testutil::log_with_fault(f, [&] { r = refresh_with(new_list, true); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (json{{"agent", "a"}, {"models", new_list}, {"cached", false}, {"fetched_at", 10000}}));
    EXPECT_NE(log.find("WARN  agents: models cache " + cache.string() + " not stored: "), std::string::npos) << log;
    // Nothing may be left under the final name, since a later call would read it as the cache.
    EXPECT_FALSE(fs::exists(cache));
  }
}

}  // namespace
}  // namespace runner::agents::models_cache
