// Executions and file methods through the real `corvane-host daemon` and its WebSocket, as a
// local client runs them.
#include <errno.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/client/client.h"
#include "runner/daemon/tests/support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using runner::testing::eventually;

// Every test has a daemon and a temporary home of its own, so execution ids, running commands and
// files do not carry over. `home_` is declared first and therefore removed last, after the client,
// the daemon and the runtime are gone.
class ExecE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<runner::testing::DaemonProcess>(
        home_, std::vector<std::string>{},
        std::map<std::string, std::optional<std::string>>{{"TAVIK_NO_LOGIN_SHELL", "1"}});
    // Has to come before daemon.json is read for the port and token to connect with.
    ASSERT_TRUE(daemon_->wait_ready(15s)) << daemon_->err();
    auto d = json::parse(runner::testing::read_file(home_.home / "daemon.json"));
    auto c = rt_.run(runner::client::Client::connect(d["port"].get<std::uint16_t>(), d["token"].get<std::string>()));
    ASSERT_TRUE(c.ok()) << c.error().chain();
    client_ = std::make_shared<runner::client::Client>(std::move(*c));
  }
  void TearDown() override {
    // The client is closed before the daemon is told to stop.
    client_.reset();
    // GoogleTest runs TearDown even after SetUp failed, so the pointer is checked. An orderly exit
    // within 20 s of SIGTERM is thus part of each test.
    if (daemon_) {
      daemon_->signal(SIGTERM);
      EXPECT_TRUE(daemon_->wait_exit(20s).has_value());
    }
  }

  base::Result<json> request(const std::string& m, json p) { return rt_.run(client_->request(m, std::move(p))); }
  // Failure is recorded without ending the test, and the caller then gets a null value. The
  // parameters are copied into the request because the message prints them.
  json ok(const std::string& m, json p) {
    auto r = request(m, p);
    EXPECT_TRUE(r.ok()) << m << " " << p.dump() << ": " << (r.ok() ? "" : r.error().chain()) << "\n"
                        << daemon_->err();
    return r.ok() ? *r : json();
  }
  // An unexpected success gives an empty string, so the caller's comparison with a message fails
  // too.
  std::string err(const std::string& m, json p) {
    auto r = request(m, std::move(p));
    EXPECT_FALSE(r.ok()) << m << " answered " << (r.ok() ? r->dump() : "");
    return r.ok() ? std::string() : r.error().chain();
  }
  // If the start was refused, `value` is called on null JSON and throws, which ends the test here
  // instead of going on with an empty id.
  std::string start(json p) { return ok("exec.start", std::move(p)).value("execution_id", ""); }
  // Reads until the execution is done and everything was returned; the whole output.
  json drain(const std::string& id, std::uint64_t limit = 65536, std::string* out = nullptr, int* reads = nullptr) {
    // The cursors are taken from the replies and not from the length of the text: a stray byte FF
    // counts as one in the output but arrives as a three-byte replacement character.
    std::uint64_t so = 0, se = 0;
    for (int i = 0; i < 100000; ++i) {
      json r = ok("exec.read", {{"execution_id", id}, {"stdout_offset", so}, {"stderr_offset", se},
                                {"limit", limit}, {"wait_ms", 5000}});
      if (!r.is_object()) return r;
      if (out) *out += r["stdout"].get<std::string>();
      if (reads) ++*reads;
      so = r["stdout_offset"];
      se = r["stderr_offset"];
      // Being completed is not enough: a command can end while output beyond `limit` is still
      // waiting to be read.
      if (r["status"] == "completed" && !r["has_more"].get<bool>()) return r;
    }
    ADD_FAILURE() << "no end";
    return json();
  }

  runner::testing::TempHome home_;
  runner::testing::Runtime rt_;
  std::unique_ptr<runner::testing::DaemonProcess> daemon_;
  std::shared_ptr<runner::client::Client> client_;
};

TEST_F(ExecE2E, RunsCommandsToTheirEnd) {
  json r = ok("exec", {{"command", "echo hi; echo oops >&2; exit 3"}});
  EXPECT_EQ(r, json({{"stdout", "hi\n"}, {"stderr", "oops\n"}, {"exit_code", 3}, {"timed_out", false},
                     {"cancelled", false}, {"truncated", false}, {"error", nullptr}}));
  EXPECT_EQ(ok("exec", {{"argv", {"cat"}}, {"stdin", "abc"}})["stdout"], "abc");
  // Without `stdin` the command sees an end of input at once; otherwise cat would wait for ever.
  EXPECT_EQ(ok("exec", {{"argv", {"cat"}}})["stdout"], "");
  // Ended by a signal, so there is no exit status of its own and -1 stands in.
  EXPECT_EQ(ok("exec", {{"command", "kill -9 $$"}})["exit_code"], -1);
  // The byte FF can never be valid UTF-8, so it is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(ok("exec", {{"command", "printf '\\377'"}})["stdout"], "\xEF\xBF\xBD");
  EXPECT_EQ(ok("exec", {{"argv", {"sh", "-c", "echo $X"}}, {"env", {{"X", "from-env"}}}})["stdout"], "from-env\n");

  // Strings with a NUL are built with an explicit length, 5 for "ec\0ho", because the constructor
  // from a plain literal would stop at the NUL and keep "ec".
  struct Bad {
    json params;
    std::string error;
  } bad[] = {
      {{{"argv", {"echo"}}, {"command", "echo"}}, "provide argv or command, not both"},
      {{{"argv", json::array()}}, "argv is empty"},
      {json::array(), "exec params must be an object"},
      {{{"argv", {"/no/such/program"}}}, "run /no/such/program"},
      {{{"argv", {"true"}}, {"cwd", "/no/such/dir"}}, "run true"},
      {{{"argv", {"true"}}, {"cwd", "relative"}}, "path must be absolute or start with ~/: relative"},
      {{{"argv", {"true"}}, {"execution_id", ""}}, "execution_id must be a nonempty string of at most 128 bytes"},
      // A NUL would cut the text where exec reads it.
      {{{"argv", {std::string("ec\0ho", 5), "x"}}}, "`argv` must not contain a NUL character"},
      {{{"command", std::string("true\0; rm -rf x", 15)}}, "`command` must not contain a NUL character"},
      {{{"argv", {"true"}}, {"cwd", std::string("/tmp\0/x", 7)}}, "`cwd` must not contain a NUL character"},
      {{{"argv", {"true"}}, {"env", {{"A", std::string("1\0 2", 4)}}}}, "`env` must not contain a NUL character"},
      {{{"argv", {"true"}}, {"app_name", "a/b"}}, "`app_name` cannot start with `.`"},
  };
  for (const auto& b : bad) EXPECT_THAT(err("exec", b.params), HasSubstr(b.error)) << b.params.dump();
}

TEST_F(ExecE2E, OutputIsKeptUpToSixteenMebibytesAndReadInPieces) {
  // 20,000,000 bytes are 3,222,784 more than the 16,777,216 that are kept. The rest is still taken
  // from the pipe: the command ends with code 0 instead of blocking or failing on a write.
  std::string id = start({{"command", "head -c 20000000 /dev/zero | tr '\\0' a"}});
  std::string out;
  int reads = 0;
  json last = drain(id, 65536, &out, &reads);
  EXPECT_EQ(out.size(), 16777216u);
  EXPECT_EQ(out.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(last["truncated"], true);
  EXPECT_EQ(last["exit_code"], 0);
  // 16,777,216 / 65,536 = 256, so no fewer reads can carry the output within the limit.
  EXPECT_GE(reads, 256);
}

TEST_F(ExecE2E, ACharacterSplitAcrossWritesArrivesWhole) {
  std::string id = start({{"command", "printf 'x\\342\\202'; sleep 0.4; printf '\\254y'"}});
  // Returns as soon as there is something to show, during the 0.4 s pause in the middle of the
  // character.
  json first = ok("exec.read", {{"execution_id", id}, {"wait_ms", 5000}});
  EXPECT_EQ(first["stdout"], "x");  // the two bytes of the euro sign wait for their third
  std::string out;
  // 4 is the smallest limit allowed, since a UTF-8 character can take four bytes and a read must
  // be able to carry a whole one.
  drain(id, 4, &out);
  EXPECT_EQ(out, "x\u20ACy");
  // Cursors inside a character, or past the end, are refused.
  EXPECT_EQ(err("exec.read", {{"execution_id", id}, {"stdout_offset", 2}}), "invalid output cursor");
  // The output is five bytes: x, three for the euro sign, y. Offset 2 above falls inside the sign,
  // and 99 lies past the end.
  EXPECT_EQ(err("exec.read", {{"execution_id", id}, {"stdout_offset", 99}}), "invalid output cursor");
  EXPECT_EQ(err("exec.read", {{"execution_id", id}, {"limit", 3}}), "limit must be 4..65536 bytes per stream");
  json r = ok("exec.read", {{"execution_id", id}, {"limit", 4}});
  // One byte and three make exactly the limit of 4, so the y is left for the next read.
  EXPECT_EQ(r["stdout"], "x\u20AC");
  EXPECT_EQ(r["stdout_offset"], 4);
  EXPECT_EQ(r["has_more"], true);
}

TEST_F(ExecE2E, CancelStopsTheWholeGroup) {
  std::string id = start({{"command", "echo $$; sleep 100 & wait"}});
  json first = ok("exec.read", {{"execution_id", id}, {"wait_ms", 5000}});
  // The shell prints its own pid, which is also the group's id because the command runs as the
  // leader of a new group.
  pid_t group = std::stoi(first["stdout"].get<std::string>());
  // kill with -1 addresses every process it may signal, so the probe below would never report the
  // group gone.
  ASSERT_GT(group, 1);
  EXPECT_EQ(ok("exec.read", {{"execution_id", id}, {"stdout_offset", first["stdout_offset"]}})["status"], "running");
  EXPECT_EQ(ok("exec.cancel", {{"execution_id", id}}), json({{"execution_id", id}, {"ok", true}}));
  json r = drain(id);
  EXPECT_EQ(r["cancelled"], true);
  // Null sets a cancelled command apart from one that was killed or timed out, which report -1.
  EXPECT_EQ(r["exit_code"], nullptr);
  // Signal 0 sends nothing and just asks whether the group exists. ESRCH means that the background
  // sleep is gone as well as the shell; it is polled because killed processes take a moment to be
  // reaped.
  EXPECT_TRUE(eventually([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }, 5000ms)) << "group " << group;
  // Cancelling a finished execution changes nothing.
  EXPECT_EQ(ok("exec.cancel", {{"execution_id", id}}), json({{"execution_id", id}, {"ok", true}}));
  EXPECT_EQ(err("exec.cancel", json::object()), "execution_id required");
  EXPECT_EQ(err("exec.read", {{"execution_id", "nope"}}), "no execution `nope`");
}

TEST_F(ExecE2E, TimeLimitsEndCommands) {
  auto t0 = std::chrono::steady_clock::now();
  json r = ok("exec", {{"command", "echo started; sleep 30"}, {"timeout_ms", 500}});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r["timed_out"], true);
  EXPECT_EQ(r["exit_code"], -1);
  EXPECT_EQ(r["stdout"], "started\n");
  EXPECT_LT(took, 10s) << "the command's 30 s were not waited for";
  // Zero is a limit that has already run out, not a way to ask for none.
  EXPECT_EQ(ok("exec", {{"command", "sleep 1"}, {"timeout_ms", 0}})["timed_out"], true);
  // A background process that keeps the output open holds the answer back only briefly.
  t0 = std::chrono::steady_clock::now();
  // The background subshell inherits stdout and keeps the pipe open, so waiting for its end would
  // take 10 s. The shell's own exit is what counts, and "late" is lost.
  json bg = ok("exec", {{"command", "echo hi; (sleep 10; echo late) &"}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s) << "the background's 10 s were not waited for";
  EXPECT_EQ(bg["stdout"], "hi\n");
  EXPECT_EQ(bg["exit_code"], 0);
  // A silent command: a read waits its `wait_ms`, no longer.
  std::string id = start({{"command", "sleep 3"}});
  t0 = std::chrono::steady_clock::now();
  json idle = ok("exec.read", {{"execution_id", id}, {"wait_ms", 300}});
  // 250 instead of 300 ms leaves some slack in the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_EQ(idle["status"], "running");
  EXPECT_EQ(idle["stdout_offset"], 0);
  ok("exec.cancel", {{"execution_id", id}});
}

TEST_F(ExecE2E, AtMostFourRunAtOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(start({{"command", "sleep 30"}, {"execution_id", "s" + std::to_string(i)}}));
  // The fifth command is refused at once, not queued.
  EXPECT_EQ(err("exec.start", {{"command", "true"}}), "at most 4 commands may run concurrently");
  // A known id never reaches the limit.
  EXPECT_EQ(start({{"command", "sleep 30"}, {"execution_id", "s0"}}), "s0");
  EXPECT_EQ(ok("daemon.status", json::object())["executions"], 4);
  ok("exec.cancel", {{"execution_id", ids[0]}});
  // Waits for the cancelled command to be reported completed, so its slot is free when the next
  // one starts.
  drain(ids[0]);
  EXPECT_EQ(ok("exec", {{"command", "echo fifth"}})["stdout"], "fifth\n");
  for (auto& id : ids) ok("exec.cancel", {{"execution_id", id}});
}

TEST_F(ExecE2E, OneIdRunsOnce) {
  // Each real run adds a line to this file, which tells a repeated run from a repeated answer.
  fs::path counter = home_.root / "runs";
  std::string cmd = "echo run >> '" + counter.string() + "'; echo done";
  json p = {{"command", cmd}, {"execution_id", "same"}};
  json first = ok("exec", p);
  json again = ok("exec", p);
  EXPECT_EQ(first, again);
  // The id is shared between exec and exec.start: this names the finished execution and starts
  // nothing, as the single line in the file shows.
  EXPECT_EQ(start(p), "same");
  EXPECT_EQ(runner::testing::read_file(counter), "run\n");
  EXPECT_EQ(ok("exec.read", {{"execution_id", "same"}})["stdout"], "done\n");
  // The same command in another directory is a different request, so it may not reuse the id and
  // be given the old result.
  json other = p;
  other["cwd"] = "/";
  EXPECT_EQ(err("exec.start", other), "execution_id already used with different arguments");
  // Without an id the execution is forgotten once answered.
  ok("exec", {{"command", "true"}});
  EXPECT_EQ(ok("daemon.status", json::object())["executions"], 0);
}

TEST_F(ExecE2E, AnAppNameRunsThroughItsLauncher) {
  // The shell's parent is the launcher, so this link gives the path of the launcher's executable.
  // The blanks around the name are trimmed, while the one inside is kept.
  json r = ok("exec", {{"command", "readlink /proc/$PPID/exe"}, {"app_name", " Probe App "}});
  fs::path exe = home_.home / "apps" / "Probe App";
  EXPECT_EQ(r["stdout"], exe.string() + "\n") << r.dump();
  // The holder passes SIGTERM on and ends as its child ended.
  std::string id = start({{"command", "trap 'echo got-term; exit 7' TERM; echo $PPID; while :; do sleep 0.05; done"},
                          {"app_name", "Probe App"}});
  // Waiting for the printed parent pid also makes sure that the trap is set before the signal is
  // sent. The loop sleeps in short steps because a shell runs a trap only after its foreground
  // command has ended.
  json first = ok("exec.read", {{"execution_id", id}, {"wait_ms", 5000}});
  pid_t holder = std::stoi(first["stdout"].get<std::string>());
  // Pid 0 would signal the test's own process group, and 1 is init.
  ASSERT_GT(holder, 1);
  ASSERT_EQ(::kill(holder, SIGTERM), 0);
  std::string out;
  json last = drain(id, 65536, &out);
  EXPECT_THAT(out, HasSubstr("got-term"));
  EXPECT_EQ(last["exit_code"], 7);
}

}  // namespace

namespace {

TEST_F(ExecE2E, FileMethodsOverTheSocket) {
  fs::path f = home_.root / "lines";
  std::ofstream(f) << "a\nb\nc";
  json r = ok("fs.read", {{"path", f.string()}, {"encoding", "utf8"}, {"offset", 2}, {"limit", 1}});
  EXPECT_EQ(r, json({{"content", "b\n"}, {"lines", 1}, {"next_offset", 3}, {"offset", 2}, {"size", 5}, {"truncated", true}}));
  // A whole file in base64 well past the 16 MiB a WebSocket client allows by
  // default; the 100 MB limit itself is checked in process.
  fs::path big = home_.root / "big";
  {
    std::ofstream out(big, std::ios::binary);
    // Seeking first and writing one byte gives a 40 MiB file without writing its zeros. In base64
    // that grows by a third, to 55,924,056 characters in a single reply.
    out.seekp((40 << 20) - 1);
    out.put('z');
  }
  json whole = ok("fs.read", {{"path", big.string()}});
  EXPECT_EQ(whole["size"], 40 << 20);
  // `dir` does not exist yet, so fs.write has to create it.
  fs::path written = home_.root / "dir" / "w";
  EXPECT_EQ(ok("fs.write", {{"path", written.string()}, {"content", "abc"}}), json({{"size", 3}}));
  // "abc" becomes "aBBc": one replacement, and 4 bytes in the file afterwards.
  EXPECT_EQ(ok("fs.edit", {{"path", written.string()}, {"old_text", "b"}, {"new_text", "BB"}}),
            json({{"replacements", 1}, {"size", 4}}));
  EXPECT_EQ(ok("fs.stat", {{"path", written.string()}}),
            json({{"exists", true}, {"is_dir", false}, {"is_file", true}, {"size", 4}}));
}

}  // namespace
