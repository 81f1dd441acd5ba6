// The machine methods through the daemon's dispatcher (`handle_request`) and
// the real machine port, for local callers and for hubs at each access level,
// on a temporary tree and runner home.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/daemon/tests/standins.h"
#include "base/base64.h"
#include "runner/agents/registry.h"
#include "runner/config/config.h"
#include "runner/daemon/daemon.h"
#include "runner/daemon/sessions_port.h"
#include "runner/daemon/tests/support.h"
#include "runner/machine/files.h"
#include "runner/machine/port.h"
#include "runner/session/port.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using runner::config::Origin;
using ::testing::HasSubstr;

// Builds a daemon with a real machine port in a temporary tree, with one hub link for each access
// level. Tests send requests through call(), or through ok() and err(), which also check the
// outcome.
class MachinePort : public ::testing::Test {
 protected:
  MachinePort() {
    fs::create_directories(home_);
    fs::create_directories(work_);
    // Set before the daemon and the machine port are made, so neither is built while the variable
    // still names another home.
    env_.set("TAVIK_HOME", home_.string());
    d_ = std::make_shared<runner::daemon::Daemon>(rt_.io().get_executor(), base::Clock::system());
    // A session manager without sessions is enough for the file methods; the test that starts
    // sessions puts in a real one.
    d_->manager = runner::daemon::make_empty_sessions();
    d_->machine = runner::machine::make_machine(rt_.io().get_executor());
    runner::config::Config cfg;
    // "Full" is deliberately not a level: case matters, and an unknown word must not grant more
    // than reading.
    for (const char* level : {"full", "edit", "ask", "read_only", "Full"}) {
      auto link = runner::config::HubLink::make(std::string("https://hub.test/") + level);
      link.access = level;
      cfg.hubs.push_back(link);
    }
    d_->set_cfg(cfg);
  }
  // Executions are shut down while the runtime still exists. The daemon is passed as a parameter,
  // not captured, so the coroutine holds its own reference after the lambda is gone.
  ~MachinePort() override {
    rt_.run([](std::shared_ptr<runner::daemon::Daemon> d) -> boost::asio::awaitable<bool> {
      co_await d->machine->shutdown_executions();
      co_return true;
    }(d_));
  }

  // The level is also the last part of the URL, which is how an origin finds its link. A word
  // without a link, such as "nolink", gives a hub the config does not know.
  static Origin hub(const std::string& level) { return Origin::hub("https://hub.test/" + level + "/", true); }

  // Runs one request to its end. `after` is dropped on return, so nothing left in it for after the
  // reply is acted on here.
  base::Result<json> call(const Origin& o, const std::string& method, json params) {
    runner::daemon::AfterReply after;
    return rt_.run(runner::daemon::handle_request(d_, method, std::move(params), o, after));
  }
  // Calls as the local user. A failure is reported with the parameters and yields null JSON, so
  // the test goes on.
  json ok(const std::string& method, json params) {
    auto r = call(Origin::local(), method, params);
    EXPECT_TRUE(r.ok()) << method << " " << params.dump() << ": " << (r.ok() ? "" : r.error().chain());
    return r.ok() ? *r : json();
  }
  // Returns the whole error chain, so a test can match the method prefix as well as the cause. An
  // unexpected success returns an empty string, which makes the caller's comparison fail too.
  std::string err(const Origin& o, const std::string& method, json params) {
    auto r = call(o, method, std::move(params));
    EXPECT_FALSE(r.ok()) << method << " answered " << (r.ok() ? r->dump() : "");
    return r.ok() ? std::string() : r.error().chain();
  }
  // Makes missing parent directories. The stream is a temporary, closed at the end of its
  // statement, so the bytes are in the file before the path is returned.
  fs::path file(const std::string& name, const std::string& body) {
    fs::path p = work_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }

  // Members are destroyed in reverse order: the daemon goes before the runtime whose executor it
  // uses, and the directory goes last.
  corvane_testing::TempDir dir_{"machine-port"};
  fs::path home_ = dir_.path() / "home", work_ = dir_.path() / "work";
  corvane_testing::EnvScope env_;
  runner::testing::Runtime rt_;
  std::shared_ptr<runner::daemon::Daemon> d_;
};

TEST_F(MachinePort, AccessLevelsDecideWhatAHubMayCall) {
  fs::path f = file("a.txt", "hello\n");
  // Reading is open to every hub, writing needs `full` or `edit`, and exec needs `full`. The
  // misspelt level and the hub without a link end up with reading only.
  struct Case {
    std::string level;
    bool read, write, exec;
  } cases[] = {
      {"full", true, true, true},      {"edit", true, true, false},  {"ask", true, false, false},
      {"read_only", true, false, false}, {"Full", true, false, false}, {"nolink", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    Origin o = hub(c.level);
    auto r = call(o, "fs.read", {{"path", f.string()}, {"encoding", "utf8"}});
    EXPECT_EQ(r.ok(), c.read);
    auto w = call(o, "fs.write", {{"path", (work_ / ("w-" + c.level)).string()}, {"content", "x"}});
    EXPECT_EQ(w.ok(), c.write);
    auto e = call(o, "exec", {{"argv", {"true"}}});
    EXPECT_EQ(e.ok(), c.exec);
    if (!c.write) {
      // A hub without a link is described as `ask`, while an unknown level is quoted as it was
      // written.
      std::string word = c.level == "nolink" ? "ask" : c.level;
      EXPECT_EQ(w.error().message(),
                "`fs.write` needs a link with more access than `" + word + "` (tavik connect \u2026 --access)");
    }
  }
}

TEST_F(MachinePort, HubsNeverReachTheRunnerHome) {
  fs::create_directories(home_ / "agents");
  std::ofstream(home_ / "token") << "secret";
  // The path through this link does not mention the home, so only resolving it shows where it
  // leads.
  fs::create_symlink(home_, work_ / "into-home");
  fs::create_directories(work_ / "a");
  file("b", "b\n");
  Origin full = hub("full");
  const std::string refused = "not shared with hubs";
  struct Case {
    std::string method;
    fs::path path;
  } cases[] = {
      {"fs.read", home_ / "token"},                // inside the home
      {"fs.read", work_ / "into-home" / "token"},  // through a link into it
      {"fs.stat", home_},                          // the home itself
      {"fs.write", home_ / "new" / "file"},        // a new path under it
      {"fs.read", work_ / "a" / ".." / "b"},       // ".." even outside it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // One set of parameters serves all the methods; `content` is there for the writes.
    json p = {{"path", c.path.string()}, {"content", "x"}};
    EXPECT_THAT(err(full, c.method, p), HasSubstr("`" + c.method + "`: " + refused));
  }
  // The refused write needed a new parent directory. Checking only after making it would leave the
  // directory behind.
  EXPECT_FALSE(fs::exists(home_ / "new"));
  // A sibling whose name merely begins with the home's name is not the home.
  fs::path sibling = dir_.path() / "home-other" / "f";
  // Comparing paths as plain strings would refuse this one; whole path components have to match.
  auto w = call(full, "fs.write", {{"path", sibling.string()}, {"content", "x"}});
  EXPECT_TRUE(w.ok()) << w.error().chain();
  // A name of three dots is an ordinary name; local callers may read the home.
  file(".../f", "dots\n");
  EXPECT_TRUE(call(full, "fs.stat", {{"path", (work_ / "..." / "f").string()}}).ok());
  // Also proves that the token is there and readable, so the refusals above came from the rule and
  // not from a missing file.
  EXPECT_EQ(ok("fs.read", {{"path", (home_ / "token").string()}, {"encoding", "utf8"}})["content"], "secret");
}

TEST_F(MachinePort, TextReadsByLines) {
  // Five bytes in three lines, the last without a line feed.
  fs::path f = file("abc", "a\nb\nc");
  struct Case {
    json offset, limit;
    std::string content;
    std::uint64_t lines;
    json next;
    bool truncated;
  } cases[] = {
      {2, 1, "b\n", 1, 3, true},
      {3, nullptr, "c", 1, nullptr, false},
      {1, 3, "a\nb\nc", 3, nullptr, false},
      {1, 2, "a\nb\n", 2, 3, true},
      {9, nullptr, "", 0, nullptr, false},
  };
  // Offset 2 with limit 1 returns "b\n"; "c" is still left, so the reply is truncated and
  // continues at 3. A null limit counts as none given, and offset 9, past the end, gives empty
  // text instead of an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset.dump() + "/" + c.limit.dump());
    json p = {{"path", f.string()}, {"encoding", "utf8"}, {"offset", c.offset}, {"limit", c.limit}};
    json r = ok("fs.read", p);
    EXPECT_EQ(r["content"], c.content);
    EXPECT_EQ(r["lines"], c.lines);
    EXPECT_EQ(r["next_offset"], c.next);
    EXPECT_EQ(r["truncated"], c.truncated);
    // `size` is that of the whole file, whatever part is returned.
    EXPECT_EQ(r["size"], 5);
  }
  // Exactly `limit` lines left, ending in a line feed: the end is seen.
  fs::path two = file("two", "x\ny\n");
  // After two lines the reader has to look once more to learn that nothing follows. Stopping at
  // the limit alone would announce a third line that does not exist.
  json r = ok("fs.read", {{"path", two.string()}, {"encoding", "utf8"}, {"offset", 1}, {"limit", 2}});
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["next_offset"], nullptr);

  struct Bad {
    json params;
    std::string error;
  } bad[] = {
      {{{"encoding", "utf8"}, {"offset", 0}}, "offset is 1-based; limit must be 1..10000"},
      {{{"encoding", "utf8"}, {"limit", 10001}}, "offset is 1-based; limit must be 1..10000"},
      {{{"encoding", "base64"}, {"limit", 10}}, "offset and limit require encoding `utf8`"},
      {{{"encoding", "latin1"}}, "encoding must be `base64` or `utf8`"},
  };
  for (auto& b : bad) {
    // The path is added here so the table shows only the parameters at fault.
    b.params["path"] = f.string();
    EXPECT_EQ(err(Origin::local(), "fs.read", b.params), b.error);
  }
  // The default is the whole file in base64.
  EXPECT_EQ(ok("fs.read", {{"path", f.string()}}), json({{"content_base64", "YQpiCmM="}, {"size", 5}}));
}

TEST_F(MachinePort, LongLinesAndInvalidText) {
  std::string body = "1\n2\n3\n4\n" + std::string(70000, 'x') + "\n6\n";
  fs::path f = file("long", body);
  json r = ok("fs.read", {{"path", f.string()}, {"encoding", "utf8"}});
  EXPECT_EQ(r["content"], "1\n2\n3\n4\n");
  EXPECT_EQ(r["lines"], 4);
  // The reply stops in front of the long line and points at it, so the lines before it are not
  // lost.
  EXPECT_EQ(r["next_offset"], 5);
  EXPECT_EQ(r["truncated"], true);
  // Starting at the long line itself must be an error: an empty reply with next_offset 5 would
  // send the client round forever.
  EXPECT_EQ(err(Origin::local(), "fs.read", {{"path", f.string()}, {"encoding", "utf8"}, {"offset", 5}}),
            "line 5 exceeds the 64 KiB text output limit");

  // Bad bytes matter only where they are returned; carriage returns stay.
  fs::path bad = file("bad", "\xff\xfe\nok\r\n");
  EXPECT_EQ(ok("fs.read", {{"path", bad.string()}, {"encoding", "utf8"}, {"offset", 2}})["content"], "ok\r\n");
  EXPECT_THAT(err(Origin::local(), "fs.read", {{"path", bad.string()}, {"encoding", "utf8"}}),
              HasSubstr("file is not UTF-8; use encoding base64"));
}

TEST_F(MachinePort, ReadsOfWhatIsNotAFileNeverBlock) {
  fs::path fifo = work_ / "fifo";
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a blocking
  // open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Text and base64 reads are both tried, since each must refuse the FIFO.
  for (const char* enc : {"utf8", "base64"}) {
    EXPECT_EQ(err(Origin::local(), "fs.read", {{"path", fifo.string()}, {"encoding", enc}}),
              "not a file: " + fifo.string());
  }
  EXPECT_THAT(err(Origin::local(), "fs.edit", {{"path", fifo.string()}, {"old_text", "a"}, {"new_text", "b"}}),
              HasSubstr("not a file"));
  fs::create_directories(work_ / "dir");
  EXPECT_EQ(err(Origin::local(), "fs.read", {{"path", (work_ / "dir").string()}}),
            "not a file: " + (work_ / "dir").string());
}

// The path flips between a file and a FIFO while it is read: a read that
// passed the file check and then opened the FIFO must not wait for a writer.
TEST_F(MachinePort, APathSwappedToAFifoNeverBlocksARead) {
  fs::path regular = file("regular", "line\n"), fifo = work_ / "fifo", target = work_ / "target";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(regular, target);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    // Even rounds point `target` at the FIFO, odd ones at the regular file. The new link is made
    // under another name and renamed over `target`, which is atomic, so readers always find the
    // path.
    for (int i = 0; !stop; ++i) {
      fs::path next = work_ / ("next" + std::to_string(i % 2));
      // Errors go into `ec`, because an exception leaving this thread would end the whole process.
      std::error_code ec;
      fs::remove(next, ec);
      fs::create_symlink(i % 2 ? regular : fifo, next, ec);
      fs::rename(next, target, ec);
    }
  });
  int blocked = 0;
  // The bad moment between check and open is hit only by chance, hence many rounds. Odd ones read
  // as text, even ones as base64, and the first blocked read ends the loop.
  for (int i = 0; i < 400 && blocked == 0; ++i) {
    json p = {{"path", target.string()}};
    if (i % 2) p["encoding"] = "utf8";
    // The read runs on its own thread so that this one can time it. A future from std::async waits
    // in its destructor, so a stuck read has to be released before `r` goes away.
    auto r = std::async(std::launch::async, [p] { return runner::machine::read_file(p); });
    if (r.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ++blocked;
      // Let the stuck open go on, so the test can end.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      r.wait();
      if (fd >= 0) ::close(fd);
    }
  }
  // The flipper uses locals by reference, so it is joined before they go out of scope.
  stop = true;
  flipper.join();
  EXPECT_EQ(blocked, 0);
}

TEST_F(MachinePort, StatOfLinksAndMissingPaths) {
  // The link is there but its target is not: stat answers that it exists, as neither file nor
  // directory.
  fs::create_symlink(work_ / "nowhere", work_ / "dangling");
  file("f", "12345");
  EXPECT_EQ(ok("fs.stat", {{"path", (work_ / "dangling").string()}}),
            json({{"exists", true}, {"is_file", false}, {"is_dir", false}}));
  // A missing path is an ordinary answer, not an error.
  EXPECT_EQ(ok("fs.stat", {{"path", (work_ / "missing").string()}}),
            json({{"exists", false}, {"is_file", false}, {"is_dir", false}}));
  EXPECT_EQ(ok("fs.stat", {{"path", (work_ / "f").string()}}),
            json({{"exists", true}, {"is_file", true}, {"is_dir", false}, {"size", 5}}));
  EXPECT_EQ(err(Origin::local(), "fs.stat", {{"path", "rel/x"}}), "path must be absolute or start with ~/: rel/x");
}

TEST_F(MachinePort, WritesKeepModesAndReplaceLinks) {
  fs::path old = file("old", "old");
  ::chmod(old.c_str(), 0644);
  // `size` is the number of bytes written. The next checks show that replacing a file keeps its
  // mode.
  EXPECT_EQ(ok("fs.write", {{"path", old.string()}, {"content", "new!"}}), json({{"size", 4}}));
  struct stat st {};
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Neither parent directory exists yet; the write makes both.
  fs::path fresh = work_ / "deep" / "er" / "new";
  EXPECT_EQ(ok("fs.write", {{"path", fresh.string()}, {"content_base64", base::base64::encode("hi")}}),
            json({{"size", 2}}));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // A new file is readable by its owner only, unlike the 0644 kept above.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Empty content is still content: the rule of exactly one goes by which field is present, not by
  // its length.
  EXPECT_EQ(ok("fs.write", {{"path", (work_ / "empty").string()}, {"content", ""}}), json({{"size", 0}}));
  // A link is replaced by the file; its target stays.
  fs::create_symlink(old, work_ / "link");
  // fs.edit treats links the other way round: it keeps the link and changes the target.
  ok("fs.write", {{"path", (work_ / "link").string()}, {"content", "via"}});
  EXPECT_FALSE(fs::is_symlink(work_ / "link"));
  // Still the text of the first write, so nothing went through the link.
  EXPECT_EQ(runner::testing::read_file(old), "new!");

  struct Bad {
    json params;
    std::string error;
  } bad[] = {
      {{{"path", old.string()}, {"content", "a"}, {"content_base64", "YQ=="}}, "provide exactly one of content or content_base64"},
      {{{"path", old.string()}}, "provide exactly one of content or content_base64"},
      {{{"path", old.string()}, {"content_base64", "!!"}}, "content_base64 is not base64"},
      {{{"path", "/"}, {"content", "a"}}, "path has no parent directory"},
      {{{"content", "a"}}, "fs.write params: missing field `path`"},
  };
  // Both fields, neither field, bad base64, a path without a parent and a missing path each have
  // their own message.
  for (const auto& b : bad) EXPECT_THAT(err(Origin::local(), "fs.write", b.params), HasSubstr(b.error));
  // Nothing of a temporary file is left beside the targets.
  for (const auto& e : fs::directory_iterator(work_))
    EXPECT_EQ(e.path().filename().string().find(".tavik-"), std::string::npos) << e.path();
}

TEST_F(MachinePort, EditsReplaceOneOccurrence) {
  // "aa" fits into "aaa" at 0 and at 1. A search that jumps past each match would see one and edit
  // the wrong text, so overlapping matches count.
  fs::path f = file("e", "aaa");
  EXPECT_EQ(err(Origin::local(), "fs.edit", {{"path", f.string()}, {"old_text", "aa"}, {"new_text", "b"}}),
            "old_text matches more than once; provide more context");
  EXPECT_EQ(err(Origin::local(), "fs.edit", {{"path", f.string()}, {"old_text", "z"}, {"new_text", "b"}}),
            "old_text was not found; read the file again");
  EXPECT_EQ(err(Origin::local(), "fs.edit", {{"path", f.string()}, {"old_text", ""}, {"new_text", "b"}}),
            "old_text must not be empty");
  fs::create_symlink(f, work_ / "elink");
  // The size counts bytes: é takes two in UTF-8, so "héllo" has 6.
  EXPECT_EQ(ok("fs.edit", {{"path", (work_ / "elink").string()}, {"old_text", "aaa"}, {"new_text", "héllo"}}),
            json({{"replacements", 1}, {"size", 6}}));
  // The link survives and the file behind it holds the new text.
  EXPECT_TRUE(fs::is_symlink(work_ / "elink"));
  EXPECT_EQ(runner::testing::read_file(f), "héllo");
}

TEST_F(MachinePort, HundredMegabytesIsTheLimit) {
  fs::path big = work_ / "big";
  {
    std::ofstream out(big, std::ios::binary);
    // Seeking to the last position and writing one byte gives a file of exactly the limit without
    // writing out all its content.
    out.seekp(static_cast<std::streamoff>(runner::machine::kMaxFileBytes) - 1);
    out.put('z');
  }
  json r = ok("fs.read", {{"path", big.string()}});
  EXPECT_EQ(r["size"], runner::machine::kMaxFileBytes);
  // Every whole group of 3 bytes becomes 4 characters, and the last 4 hold the padded remainder.
  // This holds only while the limit is not a multiple of three.
  EXPECT_EQ(r["content_base64"].get_ref<const std::string&>().size(), runner::machine::kMaxFileBytes / 3 * 4 + 4);
  ::truncate(big.c_str(), static_cast<off_t>(runner::machine::kMaxFileBytes) + 1);
  // One byte over the limit is refused, for reads and edits alike.
  EXPECT_EQ(err(Origin::local(), "fs.read", {{"path", big.string()}}), "file is larger than 100 MB: " + big.string());
  EXPECT_EQ(err(Origin::local(), "fs.edit", {{"path", big.string()}, {"old_text", "z"}, {"new_text", ""}}),
            "file is larger than 100 MB");
  std::string too_much(runner::machine::kMaxFileBytes + 1, 'a');
  EXPECT_EQ(err(Origin::local(), "fs.write", {{"path", (work_ / "w").string()}, {"content", std::move(too_much)}}),
            "file is larger than 100 MB");
  // The size is checked before anything is created at the target.
  EXPECT_FALSE(fs::exists(work_ / "w"));
}

TEST_F(MachinePort, ToolMethodsWaitForTheirModule) {
  // The fixture sets only `manager` and `machine`, so a method of another module gets this error
  // and not a crash.
  EXPECT_EQ(err(Origin::local(), "tools.list", json::object()), "`tools.list` is not served by this daemon");
}

TEST_F(MachinePort, HubSessionsNeverStartInTheRunnerHome) {
  // Replaces the empty manager with a real one that has the same home as the machine port.
  runner::session::ManagerOptions mo;
  mo.home = home_;
  mo.catalog.registry = [](const runner::config::Config& c) { return runner::agents::registry(c); };
  d_->manager = runner::session::make_sessions_port(
      runner::session::Manager::make(*d_->cfg(), std::move(mo), rt_.io().get_executor()));
  Origin full = hub("full");
  fs::create_directories(home_ / "agents");
  fs::create_symlink(home_, work_ / "home-link");
  // The home itself, a directory inside it and a link that leads to it must all be refused.
  for (const fs::path& cwd : {home_, home_ / "agents", work_ / "home-link"}) {
    SCOPED_TRACE(cwd.string());
    EXPECT_THAT(err(full, "session.create", {{"agent", "claude"}, {"cwd", cwd.string()}}),
                HasSubstr("`session.create`: not shared with hubs"));
  }
  // A new directory under the home, asked for by a turn, is never made.
  json turn = {{"agent", "claude"}, {"cwd", (home_ / "fresh").string()}, {"mkdir", true}, {"text", "hi"}};
  EXPECT_THAT(err(full, "session.turn", turn), HasSubstr("`session.turn`: not shared with hubs"));
  // The check has to run before `mkdir` is honoured, or the refused turn would still leave a
  // directory.
  EXPECT_FALSE(fs::exists(home_ / "fresh"));
  // The same call with an ordinary directory succeeds, so the refusals above came from `cwd`
  // alone.
  auto ok_create = call(full, "session.create", {{"agent", "claude"}, {"cwd", work_.string()}});
  EXPECT_TRUE(ok_create.ok()) << ok_create.error().chain();
  // The fixture's destructor stops only the machine port, so the session created here is shut down
  // now, while the runtime is still running.
  rt_.run([](std::shared_ptr<runner::daemon::Daemon> d) -> boost::asio::awaitable<bool> {
    co_await d->manager->shutdown_all();
    co_return true;
  }(d_));
}

// Each link below `full` writes at most its budget per window, whichever
// method stores the bytes; the person and a `full` link are not counted.
TEST_F(MachinePort, AHubBelowFullWritesWithinItsBudget) {
  // A virtual clock lets the test pass an hour without waiting.
  auto clock = std::make_shared<base::VirtualClock>();
  runner::machine::WriteLimits limits;
  // 1 MiB is 1024 KiB: one piece of 600 KiB fits, two need 1200 KiB and do not.
  limits.link_bytes = 1 << 20;
  d_->machine = runner::machine::make_machine(rt_.io().get_executor(), clock, {}, limits);
  const std::string piece(600 << 10, 'w');
  const std::string spent = "the write budget is spent: links below `full` may write 1 MiB per hour";
  // Three pieces make 1800 KiB, well over the budget, yet these two origins are never refused.
  for (const Origin& free : {Origin::local(), hub("full")}) {
    for (int k = 0; k < 3; ++k)
      EXPECT_TRUE(call(free, "fs.write", {{"path", (work_ / "free").string()}, {"content", piece}}).ok());
  }
  const Origin edit = hub("edit");
  // Leaves this link 424 KiB for the rest of the hour.
  ASSERT_TRUE(call(edit, "fs.write", {{"path", (work_ / "a").string()}, {"content", piece}}).ok());
  EXPECT_THAT(err(edit, "fs.write", {{"path", (work_ / "b").string()}, {"content", piece}}),
              HasSubstr("`fs.write`: " + spent));
  // A write that does not fit is refused whole; no part of it is stored.
  EXPECT_FALSE(fs::exists(work_ / "b"));
  // An edit writes the whole file again: that counts.
  EXPECT_THAT(err(edit, "fs.edit", {{"path", (work_ / "a").string()}, {"old_text", "ww"}, {"new_text", "e"}}),
              HasSubstr("old_text matches more than once"));
  // The edit makes the file 3 bytes shorter, but the charge is for the whole rewritten file of
  // about 500 KiB, more than the 424 KiB left.
  file("one.txt", std::string(500 << 10, 'o') + "mark");
  EXPECT_THAT(err(edit, "fs.edit", {{"path", (work_ / "one.txt").string()}, {"old_text", "mark"}, {"new_text", "m"}}),
              HasSubstr("`fs.edit`: " + spent));
  // 500 KiB plus the 4 bytes of "mark": the refused edit changed nothing.
  EXPECT_EQ(fs::file_size(work_ / "one.txt"), (500u << 10) + 4);
  // So does what a prompt stores in the session's history, before the session is even looked up.
  EXPECT_THAT(err(edit, "session.prompt", {{"session_id", "s"}, {"text", std::string(500 << 10, 'p')}}),
              HasSubstr("`session.prompt`: " + spent));
  // A short prompt still fits, so it gets as far as the session lookup. That also shows that
  // refused requests are not charged, or nothing would be left.
  EXPECT_THAT(err(edit, "session.prompt", {{"session_id", "s"}, {"text", "hi"}}), HasSubstr("no session"));
  // Another link has its own budget; an hour later this one has its budget again.
  EXPECT_THAT(err(hub("ask"), "session.prompt", {{"session_id", "s"}, {"text", std::string(500 << 10, 'p')}}),
              HasSubstr("no session"));
  // Each request counts a block at least: small ones at a high rate run out too.
  for (int k = 0; k < 256; ++k)
    ASSERT_THAT(err(hub("read_only"), "session.prompt", {{"session_id", "s"}, {"text", "hi"}}), HasSubstr("no session"))
        << k;
  // 256 prompts counted at 4096 bytes each make exactly 1 MiB, so the next is refused although its
  // text has two bytes.
  EXPECT_THAT(err(hub("read_only"), "session.prompt", {{"session_id", "s"}, {"text", "hi"}}),
              HasSubstr("`session.prompt`: " + spent));
  // Just past the one-hour window, so what was spent at the start no longer counts.
  clock->advance(std::chrono::minutes(61));
  // The very write that was refused above now goes through.
  EXPECT_TRUE(call(edit, "fs.write", {{"path", (work_ / "b").string()}, {"content", piece}}).ok());
}

}  // namespace
