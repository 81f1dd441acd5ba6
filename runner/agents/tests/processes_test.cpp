/*
 * Checks how agent processes are recorded, ended and listened to, using real shells and /proc.
 * track writes a file named after the pid that holds the process's start time; untrack and
 * kill_tree remove it, and reap_orphans later kills the groups whose records are left. The start
 * time tells a recorded process from a new one that got the same pid. The other tests cover the
 * stderr tail, which keeps the last lines of a running child, and run_with_timeout, which ends the
 * whole group at its deadline.
 */
#include "runner/agents/processes.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runner/agents/shellenv.h"
#include "runner/agents/tests/test_util.h"

namespace runner::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::run;

// Ends (gone, or a zombie waiting for its parent) within the wait's bound.
bool gone(std::uint32_t pid) {
  return testutil::eventually([&] {
    // An empty text means the process is gone. In the stat line the state letter follows the
    // command name in parentheses, so Z after the closing one marks a zombie.
    auto stat = testutil::read_file(fmt::format("/proc/{}/stat", pid));
    return stat.empty() || stat.find(") Z") != std::string::npos;
  });
}

// Programs are looked up with the test's own environment instead of a login shell's; the reload
// makes the new setting count.
void use_host_path(corvane_testing::EnvScope& env) {
  env.set("TAVIK_NO_LOGIN_SHELL", "1");
  shellenv::reload();
}

TEST(Processes, StartTimeTrackAndUntrack) {
  testutil::TempHome home;
  auto self = static_cast<std::uint32_t>(::getpid());
  auto start = process_start_time(self);
  ASSERT_TRUE(start);
  track(self);
  EXPECT_EQ(testutil::read_file(pids_dir() / std::to_string(self)), *start);
  untrack(self);
  EXPECT_FALSE(fs::exists(pids_dir() / std::to_string(self)));
  untrack(self);  // no file: nothing happens
  // Far above the highest pid Linux hands out, so there is no such process and no start time to
  // record.
  track(4000000000u);
  EXPECT_FALSE(fs::exists(pids_dir() / "4000000000")) << "no start time, no file";
}

// A record that cannot be written is said: without it the daemon after a crash
// could not end what the agent leaves running.
TEST(Processes, ARecordThatCannotBeWrittenIsSaid) {
  using base::files::testing::Op;
  // One fault for each step of writing a record: its directory, the contents and the move to the
  // final name.
  const base::files::testing::Fault faults[] = {
      {Op::mkdir, EACCES, "pids"}, {Op::write, ENOSPC, "pids/"}, {Op::rename, EIO, "pids/"}};
  auto self = static_cast<std::uint32_t>(::getpid());
  for (const auto& f : faults) {
    SCOPED_TRACE(base::files::testing::op_name(f.op));
    // A new home for each fault, so that the pids directory is missing and has to be made again.
    testutil::TempHome home;
    std::string log = testutil::log_with_fault(f, [&] { track(self); });
    EXPECT_NE(log.find(fmt::format("WARN  agents: pid record of {} not written: ", self)), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(pids_dir() / std::to_string(self)));
  }
}

TEST(Processes, ReapOrphansChecksStartTimes) {
  testutil::TempHome home;
  EXPECT_EQ(reap_orphans(), 0u) << "no pids directory";
  boost::asio::io_context io;
  // A live group of our own: sh (leader) with a sleeping child.
  Command cmd("/bin/sh");
  // The wait keeps the shell alive as leader, and with a group of its own the group id equals its
  // pid. kill_on_drop clears up if an assertion ends the test early.
  cmd.args({"-c", "sleep 30 & wait"}).new_process_group().kill_on_drop();
  auto child = base::process::spawn(io.get_executor(), cmd);
  ASSERT_TRUE(child) << child.error();
  auto pid = static_cast<std::uint32_t>(*child->id());
  // sh forks its sleep when it gets to it.
  ASSERT_TRUE(testutil::eventually([&] { return descendants(pid).size() == 1; }, 10s));
  fs::create_directories(pids_dir());
  // Three records with different fates: a name that is no pid is just removed, a pid with the
  // wrong start time is removed without a signal, and the third matches and is killed. If the
  // start time were ignored, the second would kill the test itself.
  std::ofstream(pids_dir() / "not-a-number") << "x";
  std::ofstream(pids_dir() / std::to_string(::getpid())) << "1";  // our pid, another start time: reused
  std::ofstream(pids_dir() / std::to_string(pid)) << *process_start_time(pid) << "\n";
  // Taken before the sweep, because the parent links are lost once the shell is dead.
  auto kids = descendants(pid);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(reap_orphans(), 1u);
  EXPECT_TRUE(fs::is_empty(pids_dir()));
  // The sweep sends signals, but the shell is still this process's child and has to be reaped
  // here; its status then shows which signal ended it.
  auto st = run(io, [&] { return child->wait(); });
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(gone(kids[0])) << "the group's other member was killed too";
}

// A shell that ended (reaped) while its background child runs on in its group:
// the record stays, and the sweep ends the group the dead leader left.
TEST(Processes, AGroupOutlivingItsLeaderKeepsItsRecordAndIsReaped) {
  testutil::TempHome home;
  boost::asio::io_context io;
  Command cmd("/bin/sh");
  // The shell prints the pid of its background sleep and exits without waiting for it.
  cmd.args({"-c", "sleep 30 & echo $!"}).new_process_group().stdout_to(Stdio::kPipe).kill_on_drop();
  auto child = base::process::spawn(io.get_executor(), cmd);
  ASSERT_TRUE(child) << child.error();
  auto pid = static_cast<std::uint32_t>(*child->id());
  // Has to happen before the wait below: until it is reaped, even a shell that has already ended
  // keeps its entry in /proc, and with it the start time.
  track(pid);
  auto out = child->take_stdout_fd();
  // Read byte by byte up to the newline. The sleep has inherited the pipe, so reading to the end
  // of the stream would take its full 30 seconds.
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  const auto sleeper = static_cast<std::uint32_t>(std::stoul(line));
  auto st = run(io, [&] { return child->wait(); });
  ASSERT_TRUE(st && st->success());
  // Signal 0 delivers nothing and just tests that the process exists.
  ASSERT_EQ(::kill(static_cast<pid_t>(sleeper), 0), 0) << "the background child runs on";

  // The leader is gone, but the group id still has a member, so removing the record now would
  // leave the sleep with nothing to find it by.
  untrack_ended_group(pid);
  EXPECT_TRUE(fs::exists(pids_dir() / std::to_string(pid))) << "the group still has a process";
  EXPECT_EQ(reap_orphans(), 1u);
  EXPECT_TRUE(fs::is_empty(pids_dir()));
  EXPECT_TRUE(gone(sleeper)) << "the group's last member was killed";

  // A leader that left no group behind: its record goes.
  auto lone = base::process::spawn(io.get_executor(), Command("/bin/true").new_process_group());
  ASSERT_TRUE(lone) << lone.error();
  auto lone_pid = static_cast<std::uint32_t>(*lone->id());
  track(lone_pid);
  ASSERT_TRUE(run(io, [&] { return lone->wait(); }));
  untrack_ended_group(lone_pid);
  EXPECT_FALSE(fs::exists(pids_dir() / std::to_string(lone_pid)));
}

TEST(Processes, DescendantsWalk) {
  // root 1: children A=2, B=3; A has C=4; B has D=5. Listed A, B, C, D.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> table = {{2, 1}, {3, 1}, {4, 2}, {5, 3}};
  // The children of a process are added together and the last one found is followed first: 2 and
  // 3, then 5 below 3, then 4 below 2.
  EXPECT_EQ(descendants_in(table, 1), (std::vector<std::uint32_t>{2, 3, 5, 4}));
  EXPECT_TRUE(descendants_in(table, 5).empty());
  // A cycle (pid reuse during the read) must not loop.
  EXPECT_EQ(descendants_in({{2, 1}, {1, 2}}, 1), std::vector<std::uint32_t>{2});
}

TEST(Processes, KillTreeStopsTheWholeTree) {
  testutil::TempHome home;
  boost::asio::io_context io;
  // The grandchild leaves the group (setsid), so only the descendant walk reaches it.
  Command cmd("/bin/sh");
  // The ignored SIGTERM is inherited by both sleeps, so nothing in this tree ends before SIGKILL
  // is sent.
  cmd.args({"-c", "trap '' TERM; setsid sleep 60 & sleep 60 & wait"}).new_process_group().kill_on_drop();
  auto child = base::process::spawn(io.get_executor(), cmd);
  ASSERT_TRUE(child);
  auto pid = static_cast<std::uint32_t>(*child->id());
  track(pid);
  std::vector<std::uint32_t> kids;
  // Waits for both sleeps to be forked and keeps their pids; after the kill they could no longer
  // be found through their parent.
  ASSERT_TRUE(testutil::eventually([&] { return (kids = descendants(pid)).size() >= 2; }));
  ASSERT_EQ(kids.size(), 2u);
  auto t0 = std::chrono::steady_clock::now();
  run(io, [&] { return kill_tree(*child); });
  auto took = std::chrono::steady_clock::now() - t0;
  // With SIGTERM ignored, at least 3 seconds must pass between the polite signal and the forced
  // one.
  EXPECT_GE(took, 3s) << "the shell ignores SIGTERM: the full wait runs";
  EXPECT_FALSE(child->id()) << "reaped";
  EXPECT_FALSE(fs::exists(pids_dir() / std::to_string(pid)));
  for (auto k : kids) EXPECT_TRUE(gone(k)) << "descendant " << k << " still runs";
}

TEST(Processes, KillTreeOfAReapedChildSignalsNothing) {
  testutil::TempHome home;
  boost::asio::io_context io;
  Command cmd("/bin/true");
  auto child = base::process::spawn(io.get_executor(), cmd);
  ASSERT_TRUE(child);
  // The pid has to be read before the wait, since a reaped child no longer reports one.
  auto pid = static_cast<std::uint32_t>(*child->id());
  fs::create_directories(pids_dir());
  std::ofstream(pids_dir() / std::to_string(pid)) << "x";
  ASSERT_TRUE(run(io, [&] { return child->wait(); }));
  run(io, [&] { return kill_tree(*child); });
  // Once reaped, the pid may already belong to another process, so kill_tree neither signals it
  // nor touches its record.
  EXPECT_TRUE(fs::exists(pids_dir() / std::to_string(pid))) << "no pid: the file stays";
}

TEST(Processes, StderrTailLines) {
  EXPECT_EQ(clean_stderr_line("\x1b[31mred\x1b[0m"), "red");
  // A colour sequence is removed whole, but of other escapes just the escape byte goes, leaving
  // the bracket and the letter.
  EXPECT_EQ(clean_stderr_line("a\x1b(b"), "a(b");
  EXPECT_EQ(clean_stderr_line("end\x1b"), "end");
  EXPECT_EQ(clean_stderr_line("   \t"), "");
  // A line is cut to 400 characters, so one huge line cannot fill the tail.
  EXPECT_EQ(clean_stderr_line(std::string(500, 'x')).size(), 400u);
  // Each of these stray bytes counts as one character and is kept, so 450 become 400.
  EXPECT_EQ(clean_stderr_line(std::string(450, '\xC3') ), std::string(400, '\xC3')) << "counts characters";
}

TEST(Processes, StderrTailKeepsDrainingAfterBadBytes) {
  boost::asio::io_context io;
  // All to stderr: a non-UTF-8 line, blank lines, 13 lines and more than a pipe holds.
  Command cmd("/bin/sh");
  // The long line of 300000 bytes is more than a pipe holds by default, so the shell can finish
  // only while someone keeps reading.
  cmd.args({"-c",
            "exec 1>&2; printf 'bad \\377\\376 line\\n\\n   \\n'; i=1; while [ $i -le 13 ]; do echo line$i; "
            "i=$((i+1)); done; head -c 300000 /dev/zero | tr '\\0' 'z'; echo; echo final"});
  cmd.stderr_to(Stdio::kPipe).stdout_to(Stdio::kNull);
  auto child = base::process::spawn(io.get_executor(), cmd);
  ASSERT_TRUE(child);
  // Has to start before the wait: with no reader the shell would block on the full pipe and the
  // wait would never end.
  auto tail = spawn_stderr_tail(child->take_stderr());
  auto st = run(io, [&] { return child->wait(); });
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << "the writer was never blocked";
  // The child's exit does not mean that its last output has been read, so give the reader up to 20
  // seconds to finish.
  run(io, [&] { return tail->settled(20s); });  // every line in
  auto lines = tail->lines();
  // Twelve lines are kept and blank ones do not count. The shell writes 16 others: the bad line,
  // 13 numbered ones, the long one and the last. The first four drop out, which makes line4 the
  // oldest.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "line4");
  EXPECT_EQ(lines[9], "line13");
  EXPECT_EQ(lines[10], std::string(400, 'z'));
  EXPECT_EQ(lines[11], "final");
}

TEST(Processes, StderrTailDecodesBadLinesWithReplacement) {
  boost::asio::io_context io;
  Command cmd("/bin/sh");
  cmd.args({"-c", "printf 'bad \\377 line\\nnext\\n' >&2"}).stderr_to(Stdio::kPipe);
  auto child = base::process::spawn(io.get_executor(), cmd);
  ASSERT_TRUE(child);
  auto tail = spawn_stderr_tail(child->take_stderr());
  (void)run(io, [&] { return child->wait(); });
  run(io, [&] { return tail->settled(20s); });
  // The invalid byte becomes U+FFFD, the bytes EF BF BD in UTF-8, and the rest of the line is
  // kept. joined puts a newline between lines but none at the end.
  EXPECT_EQ(tail->joined(), "bad \xEF\xBF\xBD line\nnext");
}

// The probe limit is 8 s unless TAVIK_AGENT_PROBE_MS names 1 to 60000 ms.
TEST(Processes, AgentProbeLimitReadsItsSetting) {
  // A value out of range is not moved to the nearest bound: 60001 gives 8 s, not 60 s. The whole
  // text must be a number, so a sign, a blank or a suffix also leads back to the default.
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds limit;
  } cases[] = {
      {std::nullopt, 8s}, {"1500", 1500ms}, {"1", 1ms},  {"60000", 60s}, {"0", 8s},   {"60001", 8s},
      {"-5", 8s},         {"", 8s},         {"15x", 8s}, {" 15", 8s},    {"1e3", 8s},
  };
  corvane_testing::ScopedEnv setting("TAVIK_AGENT_PROBE_MS", std::nullopt);
  for (const auto& c : cases) {
    setting.set(c.value);
    EXPECT_EQ(agent_probe_limit(), c.limit) << c.value.value_or("(unset)");
  }
}

TEST(Processes, RunWithTimeoutOutcomes) {
  corvane_testing::EnvScope env_scope;
  use_host_path(env_scope);
  boost::asio::io_context io;
  auto r1 = run(io, [] { return run_with_timeout("/bin/sh", {"-c", "echo word >&2; exit 1"}, 5s); });
  ASSERT_FALSE(r1);
  // The message gives the command line joined with spaces, then the status, then what the program
  // wrote to stderr. With nothing on stderr, as in the next case, it ends after the status.
  EXPECT_EQ(r1.error().message(), "`/bin/sh -c echo word >&2; exit 1` exited with exit status: 1: word");
  auto r2 = run(io, [] { return run_with_timeout("/bin/sh", {"-c", "exit 3"}, 5s); });
  EXPECT_EQ(r2.error().message(), "`/bin/sh -c exit 3` exited with exit status: 3");
  auto r3 = run(io, [] { return run_with_timeout("/no/such/program", {}, 5s); });
  ASSERT_FALSE(r3);
  // Compares just the start of the message, as the reason after the colon is the system's own
  // wording.
  EXPECT_EQ(r3.error().message().rfind("failed to run `/no/such/program`: ", 0), 0u) << r3.error().message();
  auto r4 = run(io, [] { return run_with_timeout("/bin/sh", {"-c", "kill -9 $$"}, 5s); });
  EXPECT_EQ(r4.error().message(), "`/bin/sh -c kill -9 $$` exited with signal: 9 (SIGKILL)");
  auto ok = run(io, [] { return run_with_timeout("/bin/sh", {"-c", "printf ' out \\n'"}, 5s); });
  ASSERT_TRUE(ok);
  // The output is returned untrimmed, so a caller that wants a clean word has to strip it, as
  // probe_version does.
  EXPECT_EQ(*ok, " out \n");
}

TEST(Processes, RunWithTimeoutKillsTheWholeGroup) {
  corvane_testing::EnvScope env_scope;
  use_host_path(env_scope);
  testutil::TempDir d;
  boost::asio::io_context io;
  auto marker = d.path() / "pid";
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(io, [&] {
    // The shell notes the pid of its background sleep and then waits, so both are still running
    // when the 500 ms are over.
    return run_with_timeout("/bin/sh", {"-c", "sleep 30 & echo $! > " + marker.string() + "; wait"}, 500ms);
  });
  // Well below the sleep's 30 seconds, so the call cannot have waited for the sleep to end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(r);
  // The limit is printed in whole seconds, so 500 ms reads as 0s.
  EXPECT_EQ(r.error().message().rfind("timed out after 0s running `/bin/sh -c sleep 30", 0), 0u) << r.error().message();
  auto bg = std::stoi(testutil::read_file(marker));
  // The group was signalled at the deadline; the sleep goes as soon as the kernel delivers it.
  EXPECT_TRUE(gone(bg)) << "the background sleep outlived the deadline";
}

TEST(Processes, ProbeVersion) {
  corvane_testing::EnvScope env_scope;
  use_host_path(env_scope);
  testutil::TempDir d;
  // The tool prints two blank lines, then the version with a leading space and a carriage return,
  // then more text. The first line that is not blank is taken and trimmed at both ends.
  auto exe = d.write("tool", "#!/bin/sh\nprintf '\\n  \\n 2.1.352 (Claude Code)\\r\\nmore\\n'\n", 0755);
  boost::asio::io_context io;
  EXPECT_EQ(run(io, [&] { return probe_version(exe.string()); }), "2.1.352 (Claude Code)");
  auto bad = d.write("bad", "#!/bin/sh\nexit 2\n", 0755);
  // A tool that exits with a failure has no version.
  EXPECT_FALSE(run(io, [&] { return probe_version(bad.string()); }));
}

}  // namespace
}  // namespace runner::agents
