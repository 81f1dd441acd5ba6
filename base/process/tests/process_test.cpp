/*
 * Starts real child processes with Command and spawn and checks what they print, how they end,
 * what they inherit and when their pids are released. Children are driven in two ways: inside a
 * coroutine, with an executor handed to spawn, or from the test's own thread with wait_blocking
 * and wait_for. The coroutine tests gather whatever went wrong into a string and compare it with
 * the expected status once the future is ready. Some tests change state of the whole process
 * (signal actions, the subreaper flag, the environment), so what they set must not last into the
 * tests after them. The LineReader tests at the end feed it from a child's stdout.
 */
#include "base/process/process.h"
#include "testing/support/support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/process/line_reader.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using base::process::Command;
using base::process::LineReader;
using base::process::Stdio;

// What one child left behind. When the spawn fails only `error` is set; otherwise `error` stays
// empty and `status` holds the end of the child or the failure of the wait.
struct Run {
  std::vector<std::string> lines;
  std::string status;
  std::string error;
};

// Spawns `cmd`, reads its stdout as lines, waits for it.
Run run(const Command& cmd, size_t max_line = 1 << 20, std::string input = {}) {
  // The coroutine uses `cmd`, `max_line` and `input` by reference, so run() has to block on the
  // future before it returns.
  asio::thread_pool pool(2);
  auto strand = asio::make_strand(pool);
  auto f = asio::co_spawn(strand, [&]() -> asio::awaitable<Run> {
    Run r;
    auto child = base::process::spawn(co_await asio::this_coro::executor, cmd);
    if (!child) {
      r.error = fmt::format("{:#}", child.error());
      co_return r;
    }
    // All input is written before any output is read, so it must stay small: with more than the
    // pipes hold, the child would block on its full stdout while this write waits for the child.
    // The close gives a program such as cat its end of input; without it the read loop below would
    // not end.
    if (auto in = child->take_stdin()) {
      co_await asio::async_write(*in, asio::buffer(input), asio::use_awaitable);
      in->close();
    }
    if (auto out = child->take_stdout()) {
      // A line that comes back as an error is stored as the text "error" and reading goes on; only
      // an empty result from next() ends the loop.
      LineReader lines(std::move(*out), max_line);
      while (auto line = co_await lines.next()) r.lines.push_back(line->ok() ? **line : "error");
    }
    // Waited for after the output is drained: a child blocked on a full pipe would never exit.
    auto st = co_await child->wait();
    r.status = st ? st->to_string() : st.error().chain();
    co_return r;
  }, asio::use_future);
  return corvane_testing::get_within(f);
}

// The shell is named by its full path, so tests built on this do not depend on a PATH lookup.
Command sh(const std::string& script) {
  Command c("/bin/sh");
  c.args({"-c", script});
  return c;
}

TEST(Process, OutputAndExitStatus) {
  // Only the newline ends a line here: the carriage return stays in "two\r", since stripping was
  // not asked for, and "three" counts as a line though the output ends without a newline.
  auto r = run(sh("echo one; printf 'two\\r\\nthree'; exit 3").stdout_to(Stdio::kPipe));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "two\r", "three"}));
  EXPECT_EQ(r.status, "exit status: 3");
  // `$$` is the shell's own pid, so the shell itself dies by the signal, and the status must name
  // that signal and not an exit code.
  EXPECT_EQ(run(sh("kill -9 $$")).status, "signal: 9 (SIGKILL)");
  EXPECT_EQ(run(sh("exit 0")).status, "exit status: 0");
}

TEST(Process, StdinEnvCwdAndPathLookup) {
  corvane_testing::EnvScope env_scope;
  auto r = run(Command("cat").stdin_from(Stdio::kPipe).stdout_to(Stdio::kPipe), 100, "a\nb\n");
  EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "b"}));
  // Set in this process first, so that "unset" in the child's output can only come from
  // env_remove.
  env_scope.set("KIT_TEST_DROP", "x");
  // `${KIT_TEST_DROP-unset}` has no colon, so it falls back only for a variable that does not
  // exist; one that was merely emptied would print nothing and fail the test.
  auto e = run(sh("echo \"$FOO|$(pwd)|${KIT_TEST_DROP-unset}\"")
                   .env("FOO", "bar baz")
                   .env_remove("KIT_TEST_DROP")
                   .cwd("/tmp")
                   .stdout_to(Stdio::kPipe));
  EXPECT_EQ(e.lines, (std::vector<std::string>{"bar baz|/tmp|unset"}));
  // With a null stdin cat meets end of input at once, so it prints nothing and still succeeds.
  auto n = run(Command("cat").stdin_from(Stdio::kNull).stdout_to(Stdio::kPipe));
  EXPECT_TRUE(n.lines.empty());
  EXPECT_EQ(n.status, "exit status: 0");
  // With `-c` and no further arguments the shell takes `$0` from argv[0], which shows that arg0
  // changes the name the program sees while /bin/sh is still what runs.
  auto a0 = run(sh("echo $0").arg0("custom-name").stdout_to(Stdio::kPipe));
  EXPECT_EQ(a0.lines, (std::vector<std::string>{"custom-name"}));
}

TEST(Process, SpawnFailuresCarrySystemError) {
  // Compared for equality, not searched: the printed error must be the system's text alone, with
  // nothing put before or after it.
  auto missing = run(Command("/nonexistent/program"));
  EXPECT_EQ(missing.error, std::strerror(ENOENT));
  auto not_on_path = run(Command("kit-no-such-program-xyz"));
  EXPECT_EQ(not_on_path.error, std::strerror(ENOENT));
  // /bin/sh exists, so this ENOENT can only come from entering the directory. It must come back
  // from spawn as an error, not later as an exit status.
  auto bad_cwd = run(sh("true").cwd("/nonexistent-dir"));
  EXPECT_EQ(bad_cwd.error, std::strerror(ENOENT));
}

// Running (a zombie waiting for its reaper counts as gone).
bool alive(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid can be signalled. A zombie still
  // passes, which is why its state is read below.
  if (::kill(pid, 0) != 0) return false;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return false;
  char buf[512] = {0};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string text(buf, n);
  // The name in parentheses may hold spaces and parentheses itself, so the last ')' is the one
  // that ends it. In "42 (a) b) Z 1" that is index 8, and the state letter stands two further, at
  // 10.
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

using corvane_testing::eventually;

TEST(Process, ManyChildrenWaitedAtOnceKeepTheirOwnStatus) {
  asio::thread_pool pool(4);
  // An unrelated child that this test waits for itself: nobody may steal its
  // status. It has ended before the first wait starts, so its status waits to
  // be taken during every one of them.
  pid_t bystander = ::fork();
  // _exit skips the exit handlers and buffered output that the forked copy shares with the test
  // program.
  if (bystander == 0) ::_exit(77);
  ASSERT_TRUE(eventually([&] { return !alive(bystander); }));
  constexpr int kChildren = 40;
  std::vector<std::future<std::string>> fs;
  // The exit code is the child's index, so a status handed to the wrong waiter shows as a
  // mismatch. Where the shell has RANDOM the children sleep 0.00 to 0.04 seconds and end in mixed
  // order; elsewhere the unset name counts as 0.
  for (int i = 0; i < kChildren; ++i)
    fs.push_back(asio::co_spawn(asio::make_strand(pool), [i]() -> asio::awaitable<std::string> {
      auto child = base::process::spawn(co_await asio::this_coro::executor,
                                        sh("sleep 0.0$((RANDOM % 5)); exit " + std::to_string(i)));
      if (!child) co_return "spawn failed";
      auto st = co_await child->wait();
      co_return st ? st->to_string() : st.error().chain();
    }, asio::use_future));
  for (int i = 0; i < kChildren; ++i) EXPECT_EQ(corvane_testing::get_within(fs[i]), "exit status: " + std::to_string(i));
  int st = 0;
  // This succeeds only if the status is still there: a wait for any child, made somewhere in the
  // process, would have taken it and left ECHILD here.
  ASSERT_EQ(::waitpid(bystander, &st, 0), bystander);
  EXPECT_EQ(WEXITSTATUS(st), 77);
}

TEST(Process, GroupKillReachesGrandchildrenAndReapedPidsAreLeftAlone) {
  asio::thread_pool pool(2);
  auto f = asio::co_spawn(asio::make_strand(pool), []() -> asio::awaitable<std::string> {
    // The script prints the pids of its two background sleeps and then waits. They share the
    // shell's process group, so one signal to the group reaches all three, while a kill of the
    // shell alone would leave the sleeps running.
    auto child = base::process::spawn(co_await asio::this_coro::executor,
                                      sh("sleep 30 & echo $!; sleep 30 & echo $!; wait")
                                          .stdout_to(Stdio::kPipe)
                                          .new_process_group());
    if (!child) co_return "spawn failed";
    pid_t pid = child->pid();
    // Checked right after spawn: the group has to exist by the time the caller holds the child, or
    // an early signal_group would find no such group.
    if (::getpgid(pid) != pid) co_return "not a group leader";
    LineReader lines(*child->take_stdout(), 100);
    std::vector<pid_t> kids;
    for (int i = 0; i < 2; ++i) {
      auto line = co_await lines.next();
      if (!line || !line->ok()) co_return "no pid line";
      kids.push_back(std::stoi(**line));
    }
    auto r = child->signal_group(SIGKILL);
    if (!r) co_return r.error().chain();
    auto st = co_await child->wait();
    if (!st) co_return st.error().chain();
    std::string out = st->to_string();
    // Once the child is reaped its pid may be given to a stranger, so the handle must forget the
    // id and kill() must fail instead of sending anything.
    if (child->id()) out += " still has id";
    if (child->kill()) out += " killed a reaped pid";
    // The grandchildren are not children of this process, so it polls for their end and cannot
    // wait for them.
    for (pid_t k : kids)
      if (!eventually([&] { return !alive(k); })) out += " grandchild alive";
    co_return out;
  }, asio::use_future);
  EXPECT_EQ(corvane_testing::get_within(f), "signal: 9 (SIGKILL)");
}

TEST(Process, DroppedChildIsKilledAndReaped) {
  asio::thread_pool pool(1);
  pid_t pid;
  {
    // Left alone the sleep would last 30 seconds, so a pid that vanishes soon after the scope ends
    // shows the kill at work.
    auto child = base::process::spawn(pool.get_executor(), Command("sleep").arg("30").kill_on_drop());
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_TRUE(alive(pid));
  }
  // Gone entirely (not a zombie): reaped by the background reaper.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST(Process, CancelledWaitLeavesChildWaitable) {
  asio::thread_pool pool(2);
  auto f = asio::co_spawn(asio::make_strand(pool), []() -> asio::awaitable<std::string> {
    auto child = base::process::spawn(co_await asio::this_coro::executor, Command("sleep").arg("30"));
    if (!child) co_return "spawn failed";
    asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
    // `||` runs both waits and cancels the loser; index 1 means the timer finished first. The
    // child sleeps 30 seconds against the timer's 30 ms, so wait() is the one cancelled.
    auto r = co_await (child->wait() || t.async_wait(asio::use_awaitable));
    if (r.index() != 1) co_return "wait won";
    if (!child->id()) co_return "reaped by a cancelled wait";
    (void)child->kill();
    // A second wait on the same handle must still get the real status, here the SIGKILL just sent.
    auto st = co_await child->wait();
    co_return st ? st->to_string() : st.error().chain();
  }, asio::use_future);
  EXPECT_EQ(corvane_testing::get_within(f), "signal: 9 (SIGKILL)");
}

// The dead child stays a zombie: its pid and group id are still reserved, so
// signalling them cannot reach a process that reused the pid.
TEST(Process, WaitExitedKeepsTheDeadChildUnreaped) {
  asio::thread_pool pool(2);
  auto f = asio::co_spawn(asio::make_strand(pool), []() -> asio::awaitable<std::string> {
    auto child = base::process::spawn(co_await asio::this_coro::executor,
                                      sh("sleep 0.05; exit 4").new_process_group());
    if (!child) co_return "spawn failed";
    pid_t pid = child->pid();
    // Returns when the child has ended but leaves its status in place. The checks that follow
    // depend on this order: all of them must run before wait() reaps the child and frees the pid.
    co_await child->wait_exited();
    std::string out;
    if (alive(pid)) out += " still running";
    if (child->id() != pid) out += " reaped";
    if (::kill(pid, 0) != 0) out += " pid released";
    // The group's only member is a zombie: the signal is accepted but changes nothing, so the
    // final status is still the script's own 4 and not a SIGKILL.
    if (!child->signal_group(SIGKILL)) out += " group id released";
    co_await child->wait_exited();  // again: at once
    auto st = co_await child->wait();
    out += st ? st->to_string() : st.error().chain();
    if (child->id()) out += " still has id";
    co_await child->wait_exited();  // reaped: at once
    co_return out;
  }, asio::use_future);
  EXPECT_EQ(corvane_testing::get_within(f), "exit status: 4");
}

TEST(Process, CancelledWaitExitedLeavesChildRunning) {
  asio::thread_pool pool(2);
  auto f = asio::co_spawn(asio::make_strand(pool), []() -> asio::awaitable<std::string> {
    auto child = base::process::spawn(co_await asio::this_coro::executor, Command("sleep").arg("30"));
    if (!child) co_return "spawn failed";
    asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
    auto r = co_await (child->wait_exited() || t.async_wait(asio::use_awaitable));
    if (r.index() != 1) co_return "wait_exited won";
    // Asks more than id() would: the child must be not just unreaped but still running after the
    // cancelled wait.
    if (!alive(child->pid())) co_return "the child was touched";
    (void)child->kill();
    // The earlier cancelled call must not spoil this one: after the kill, wait_exited() sees the
    // end and wait() then collects the status.
    co_await child->wait_exited();
    auto st = co_await child->wait();
    co_return st ? st->to_string() : st.error().chain();
  }, asio::use_future);
  EXPECT_EQ(corvane_testing::get_within(f), "signal: 9 (SIGKILL)");
}

TEST(Process, EnvValueAndSettingsAsTheChildWillSeeThem) {
  corvane_testing::EnvScope env_scope;
  env_scope.set("KIT_TEST_HOST", "host");
  env_scope.set("KIT_TEST_GONE", "x");
  env_scope.unset("KIT_TEST_NEVER");
  // Never spawned, so "x" need not exist; the test only asks the Command what it holds.
  Command c("x");
  c.env("KIT_TEST_SET", "set").env_remove("KIT_TEST_GONE").cwd("/tmp").new_process_group().kill_on_drop();
  EXPECT_EQ(c.env_value("KIT_TEST_SET"), "set");
  EXPECT_EQ(c.env_value("KIT_TEST_HOST"), "host");
  EXPECT_FALSE(c.env_value("KIT_TEST_GONE"));
  EXPECT_FALSE(c.env_value("KIT_TEST_NEVER"));
  EXPECT_EQ(c.working_dir(), "/tmp");
  EXPECT_TRUE(c.creates_process_group());
  EXPECT_TRUE(c.kills_on_drop());
  // The new value is set after the clear, so this fixes that later settings are kept; it does not
  // test what becomes of the earlier KIT_TEST_SET.
  c.env_clear().env("KIT_TEST_AFTER", "a");
  EXPECT_FALSE(c.env_value("KIT_TEST_HOST")) << "a cleared environment hides the host's";
  EXPECT_EQ(c.env_value("KIT_TEST_AFTER"), "a");
  EXPECT_FALSE(Command("x").creates_process_group());
  EXPECT_FALSE(Command("x").working_dir());
}

TEST(Process, ChildGetsOnlyItsStandardStreams) {
  // Descriptors the parent opened without close-on-exec (as Asio's sockets are)
  // must not reach the child; the pipes it was given must.
  int plain = ::open("/dev/null", O_RDONLY);
  // open returns the lowest free number. Below 3 it would be one of the standard streams, which
  // the child is meant to have open, and expecting "closed" for it would make no sense.
  ASSERT_GE(plain, 3);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 3);
  // Takes the first free number from 200 up, and without close-on-exec. It lies well above the
  // others, so closing only a few low descriptors in the child would not be enough.
  int high = ::fcntl(plain, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  std::string script;
  // Each descriptor adds one line to the output, in this order, which is the order the expected
  // list below relies on. `$$` makes the shell look at its own table.
  for (int fd : {0, 1, 2, plain, sock, high})
    script += fmt::format("if [ -e /proc/$$/fd/{0} ]; then echo {0}:open; else echo {0}:closed; fi; ", fd);
  auto r = run(sh(script).stdin_from(Stdio::kPipe).stdout_to(Stdio::kPipe).stderr_to(Stdio::kNull));
  ::close(plain);
  ::close(sock);
  ::close(high);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"0:open", "1:open", "2:open", fmt::format("{}:closed", plain),
                                               fmt::format("{}:closed", sock), fmt::format("{}:closed", high)}))
      << r.error;
}

// Reads a blocking child's whole stdout.
std::string read_all(base::files::UniqueFd fd) {
  std::string out;
  char buf[4096];
  // Ends at end of input, on an error, or after 10 seconds of silence, and returns what has come
  // so far. A stuck child thus gives the caller a short text to fail on, not a hang.
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Finds the value in a "Key:<tab>value" line. The newline in the search keeps the key from
// matching inside another line, and so the very first line of the text cannot be found.
std::string status_field(const std::string& status, const std::string& key) {
  auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return "missing";
  // `at` is the newline before the key, so adding 2 skips that newline and the colon too: for
  // "SigIgn", at + 8 is the tab after the colon.
  auto start = status.find_first_not_of(" \t", at + key.size() + 2);
  return status.substr(start, status.find('\n', start) - start);
}

TEST(Process, ChildStartsWithDefaultSignalsAnEmptyMaskAndNoTerminal) {
  // What a daemon carries (SIGPIPE ignored, signals blocked for a signal
  // thread) must not reach the programs it starts.
  struct sigaction ignore {}, old_pipe {};
  // An ignored signal stays ignored across exec, unlike one with a handler, and a blocked mask is
  // inherited as well. Unless they are reset for the child, both would appear in cat's status.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct Case {
    const char* name;
    bool session, group;
  } cases[] = {{"plain", false, false}, {"group", false, true}, {"session", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // cat reads its own /proc files: what it inherited, with no shell in between.
    auto child = base::process::spawn(Command("cat")
                                          .args({"/proc/self/status", "/proc/self/stat"})
                                          .stdout_to(Stdio::kPipe)
                                          .new_session(c.session)
                                          .new_process_group(c.group));
    ASSERT_TRUE(child) << child.error();
    std::string out = read_all(child->take_stdout_fd());
    auto st = child->wait_for(10s);
    // Three checks in a needed order: the wait worked, it holds a status and not the empty value
    // of a timeout, and that status is a success.
    ASSERT_TRUE(st && *st && (*st)->success()) << out;
    // The masks are hex with bit n-1 for signal n. An inherited SIGPIPE (13) would show as 1000 at
    // the end of SigIgn, and inherited SIGTERM (15) and SIGINT (2) as 4002 at the end of SigBlk.
    EXPECT_EQ(status_field(out, "SigIgn"), "0000000000000000") << out;
    EXPECT_EQ(status_field(out, "SigBlk"), "0000000000000000") << out;
    // /proc/self/stat after the name: state ppid pgrp session tty_nr.
    std::istringstream stat(out.substr(out.rfind(')') + 1));
    // The search from the end finds the right ')' because cat prints stat after status.
    std::string state;
    long ppid = 0, pgrp = 0, session = 0, tty = -1;
    stat >> state >> ppid >> pgrp >> session >> tty;
    pid_t pid = child->pid();
    // The leader of a new session also leads a new group, so the session case must show its own
    // group id though no group was asked for.
    EXPECT_EQ(pgrp == pid, c.group || c.session);
    EXPECT_EQ(session == pid, c.session);
    // Checked for the session case alone: the other two keep whatever terminal the test was
    // started from.
    if (c.session) EXPECT_EQ(tty, 0) << "a new session has no controlling terminal";
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

TEST(Process, GivenDescriptorsBecomeTheStreamsAndFailuresReportTheChildsErrno) {
  corvane_testing::TempDir dir("process-fd");
  auto log = dir.path() / "log";
  // Close-on-exec stays with this descriptor number and is not copied by dup2, so the child's
  // streams 1 and 2 survive exec. Both share one file, and the two lines land in the order the
  // shell writes them.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto child = base::process::spawn(Command("/bin/sh")
                                        .args({"-c", "echo out; echo err >&2"})
                                        .stdin_from(Stdio::kNull)
                                        .stdout_to_fd(fd)
                                        .stderr_to_fd(fd));
  ::close(fd);
  ASSERT_TRUE(child) << child.error();
  auto st = child->wait_blocking();
  ASSERT_TRUE(st && st->success());
  EXPECT_EQ(corvane_testing::read_file(log), "out\nerr\n");
  // A working directory that does not exist fails the spawn with the child's errno.
  auto bad = base::process::spawn(Command("/bin/true").cwd((dir.path() / "missing").string()));
  ASSERT_FALSE(bad);
  EXPECT_NE(fmt::format("{}", bad.error()).find("No such file"), std::string::npos) << bad.error();
  // Still running at the bound: nothing, and the child is left alone.
  auto slow = base::process::spawn(Command("sleep").arg("30").kill_on_drop());
  ASSERT_TRUE(slow);
  auto none = slow->wait_for(20ms);
  // Running out of time is not an error: the result is good and the optional inside it is empty.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(slow->id());
}

TEST(Process, AZombieIsNotRunning) {
  auto child = base::process::spawn(Command("/bin/true"));
  ASSERT_TRUE(child);
  pid_t pid = child->pid();
  // Ended but not reaped: the pid answers signals, yet nothing runs.
  EXPECT_TRUE(corvane_testing::eventually([&] { return !base::process::running(pid); }, 10s));
  EXPECT_EQ(::kill(pid, 0), 0) << "still a zombie, not reaped";
  EXPECT_TRUE(base::process::running(::getpid()));
  ASSERT_TRUE(child->wait_blocking());
  // A reaped pid reads as not running, the same answer as for the zombie above.
  EXPECT_FALSE(base::process::running(pid));
}

TEST(Process, DroppedBlockingChildIsReaped) {
  pid_t pid;
  {
    // No kill_on_drop here: the child may be running or already ended when the handle goes, and in
    // both cases it must be reaped.
    auto child = base::process::spawn(Command("/bin/true"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // A zombie keeps its /proc entry; a reaped child does not.
  EXPECT_TRUE(corvane_testing::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }, 10s));
}

TEST(Process, ChildThatDiesWithItsParentEndsWhenTheParentIsKilled) {
  // The test adopts orphans so it can reap the grandchild and see it end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // This process has started such a child already, so the forked copy below
  // inherits the starter's state without its thread.
  auto warm = base::process::spawn(Command("/bin/true").die_with_parent());
  ASSERT_TRUE(warm);
  ASSERT_TRUE(warm->wait_blocking());
  int p[2];
  // Close-on-exec keeps the write end out of the sleep. Otherwise, if the middle process died
  // before writing, the read below would wait on the sleep's copy and not see end of input.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  pid_t middle = ::fork();
  if (middle == 0) {
    // Started from a thread that ends at once: the tie is to the process.
    pid_t got = -1;
    // Joined before the pid is written, so whatever the test checks after reading the pid happens
    // once the starting thread is gone.
    std::thread([&] {
      auto c = base::process::spawn(Command("sleep").arg("60").die_with_parent());
      if (c) got = c->pid();
      static auto keep = std::move(c);  // the handle outlives the thread
    }).join();
    // If the spawn failed, `got` is still -1 and is sent all the same; the reader's check for a
    // positive pid then reports it.
    ssize_t w = ::write(p[1], &got, sizeof got);
    (void)w;
    ::pause();
    ::_exit(0);
  }
  ::close(p[1]);
  pid_t helper = -1;
  ASSERT_EQ(::read(p[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  ::close(p[0]);
  ASSERT_GT(helper, 0);
  EXPECT_EQ(::kill(helper, 0), 0) << "the thread that started it ended; the child must live on";
  ::kill(middle, SIGKILL);
  ::waitpid(middle, nullptr, 0);
  int st = 0;
  pid_t r = -1;
  EXPECT_TRUE(corvane_testing::eventually(
      [&] {
        // Works because the orphan has become this process's child. With WNOHANG the result is 0
        // while it still runs, so `r == helper` means it has ended and been reaped.
        r = ::waitpid(helper, &st, WNOHANG);
        return r == helper;
      },
      10s));
  // If the child outlived its parent it is ended here, so a failed test does not leave a sleep
  // behind.
  if (r == helper) {
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  } else {
    ::kill(helper, SIGKILL);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Starting a child must not make this process's memory copy-on-write: a
// thread that writes its pages next (a session's events while a tool or the
// keep-awake helper starts) would fault on every page. Both ways a child starts
// (from the caller's thread, and from the thread that children dying with the
// daemon come from) are measured by the page faults of rewriting a buffer.
// (The sanitizers' runtimes start children by fork: not built there.)
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
TEST(Process, StartingAChildLeavesTheParentsPagesWritable) {
  constexpr std::size_t kPages = 4096;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* mem = ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  ::madvise(mem, kPages * page, MADV_NOHUGEPAGE);  // one fault a page, as the counts below assume
  // volatile keeps the compiler from dropping writes whose result is never read.
  auto* bytes = static_cast<volatile char*>(mem);
  // Writes one byte in each page and returns how many minor faults that took. Only the calling
  // thread is counted, so other threads do not disturb the figure.
  auto rewrite_faults = [&](char v) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_THREAD, &before);
    for (std::size_t i = 0; i < kPages; ++i) bytes[i * page] = v;
    ::getrusage(RUSAGE_THREAD, &after);
    return after.ru_minflt - before.ru_minflt;
  };
  // The count is dropped: this first pass is expected to fault about once a page.
  rewrite_faults(1);  // every page present and written once
  for (bool dies_with_parent : {false, true}) {
    SCOPED_TRACE(dies_with_parent ? "dies with its parent" : "plain");
    Command cmd("/bin/true");
    if (dies_with_parent) cmd.die_with_parent();
    auto child = base::process::spawn(cmd);
    ASSERT_TRUE(child) << child.error().chain();
    // Waiting first does not hide the effect: pages that a fork made copy-on-write stay
    // write-protected in the parent until its next write, even after the child has gone.
    auto st = child->wait_blocking();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->to_string(), "exit status: 0");
    // The bound is 256 faults for 4096 pages. Copy-on-write memory would cost about one fault a
    // page, far above it, and the margin absorbs a few stray faults.
    EXPECT_LT(rewrite_faults(2), static_cast<long>(kPages / 16));
  }
  ::munmap(mem, kPages * page);
}
#endif

TEST(Process, StartTimeFromProc) {
  auto self = base::process::start_time(::getpid());
  ASSERT_TRUE(self);
  EXPECT_FALSE(self->empty());
  // Digits only: finding no other character gives npos.
  EXPECT_EQ(self->find_first_not_of("0123456789"), std::string::npos) << *self;
  EXPECT_EQ(base::process::start_time(::getpid()), self);  // stable
  EXPECT_FALSE(base::process::start_time(0));
  // 0x3fffffff is 1073741823, above the highest pid Linux allows (4194304), so no process can have
  // it.
  EXPECT_FALSE(base::process::start_time(0x3fffffff));
}

TEST(LineReader, OversizeLinesAreDroppedWholeNeverInPart) {
  // Limit 8 with a small buffer so lines span several reads.
  std::string script =
      "printf 'short\\n'; printf '0123456789abcdef\\n'; printf '12345678\\n'; printf 'tail'";
  asio::thread_pool pool(1);
  auto f = asio::co_spawn(pool, [&]() -> asio::awaitable<std::vector<std::string>> {
    auto child = base::process::spawn(co_await asio::this_coro::executor, sh(script).stdout_to(Stdio::kPipe));
    std::vector<std::string> got;
    // The limit of 8 is inclusive and leaves out the newline: "12345678" is kept, while the 16
    // characters of "0123456789abcdef" are dropped and reading goes on with the next line.
    LineReader lines(*child->take_stdout(), 8, 4);
    size_t drops = 0;
    // The handler receives the limit, not the length of the dropped line, so one drop adds 8 and
    // the last entry reads "dropped=1/8".
    lines.set_on_drop([&](size_t limit) { drops += limit; });
    while (auto l = co_await lines.next()) got.push_back(**l);
    got.push_back("dropped=" + std::to_string(lines.dropped()) + "/" + std::to_string(drops));
    (void)co_await child->wait();
    co_return got;
  }, asio::use_future);
  auto got = corvane_testing::get_within(f);
  EXPECT_EQ(got, (std::vector<std::string>{"short", "12345678", "tail", "dropped=1/8"}));
}

TEST(LineReader, OverflowCutByEndOfInputIsEndOfInput) {
  asio::thread_pool pool(1);
  auto f = asio::co_spawn(pool, [&]() -> asio::awaitable<std::vector<std::string>> {
    auto child = base::process::spawn(co_await asio::this_coro::executor,
                                      sh("printf 'ok\\r\\nway-too-long-line'").stdout_to(Stdio::kPipe));
    std::vector<std::string> got;
    // The buffer of 64 is larger than the whole input of 21 bytes, so the overlong line can arrive
    // in one read, unlike in the test above. Its 17 characters have no newline after them, and
    // next() must report the end, not an error or a cut line.
    LineReader lines(*child->take_stdout(), 8, 64);
    // With stripping on, "ok\r" is returned as "ok".
    lines.set_strip_cr(true);
    while (auto l = co_await lines.next()) got.push_back(**l);
    (void)co_await child->wait();
    co_return got;
  }, asio::use_future);
  EXPECT_EQ(corvane_testing::get_within(f), (std::vector<std::string>{"ok"}));
}

}  // namespace
