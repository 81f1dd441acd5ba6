#include "base/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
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

struct Run {
  std::vector<std::string> lines;
  std::string status;
  std::string error;
};

// Spawns `cmd`, reads its stdout as lines, waits for it.
Run run(const Command& cmd, size_t max_line = 1 << 20, std::string input = {}) {
  asio::thread_pool pool(2);
  auto strand = asio::make_strand(pool);
  auto f = asio::co_spawn(strand, [&]() -> asio::awaitable<Run> {
    Run r;
    auto child = base::process::spawn(co_await asio::this_coro::executor, cmd);
    if (!child) {
      r.error = fmt::format("{:#}", child.error());
      co_return r;
    }
    if (auto in = child->take_stdin()) {
      co_await asio::async_write(*in, asio::buffer(input), asio::use_awaitable);
      in->close();
    }
    if (auto out = child->take_stdout()) {
      LineReader lines(std::move(*out), max_line);
      while (auto line = co_await lines.next()) r.lines.push_back(line->ok() ? **line : "error");
    }
    auto st = co_await child->wait();
    r.status = st ? st->to_string() : st.error().chain();
    co_return r;
  }, asio::use_future);
  return f.get();
}

Command sh(const std::string& script) {
  Command c("/bin/sh");
  c.args({"-c", script});
  return c;
}

TEST(Process, OutputAndExitStatus) {
  auto r = run(sh("echo one; printf 'two\\r\\nthree'; exit 3").stdout_to(Stdio::kPipe));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "two\r", "three"}));
  EXPECT_EQ(r.status, "exit status: 3");
  EXPECT_EQ(run(sh("kill -9 $$")).status, "signal: 9 (SIGKILL)");
  EXPECT_EQ(run(sh("exit 0")).status, "exit status: 0");
}

TEST(Process, StdinEnvCwdAndPathLookup) {
  auto r = run(Command("cat").stdin_from(Stdio::kPipe).stdout_to(Stdio::kPipe), 100, "a\nb\n");
  EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "b"}));
  ::setenv("KIT_TEST_DROP", "x", 1);
  auto e = run(sh("echo \"$FOO|$(pwd)|${KIT_TEST_DROP-unset}\"")
                   .env("FOO", "bar baz")
                   .env_remove("KIT_TEST_DROP")
                   .cwd("/tmp")
                   .stdout_to(Stdio::kPipe));
  EXPECT_EQ(e.lines, (std::vector<std::string>{"bar baz|/tmp|unset"}));
  auto n = run(Command("cat").stdin_from(Stdio::kNull).stdout_to(Stdio::kPipe));
  EXPECT_TRUE(n.lines.empty());
  EXPECT_EQ(n.status, "exit status: 0");
  auto a0 = run(sh("echo $0").arg0("custom-name").stdout_to(Stdio::kPipe));
  EXPECT_EQ(a0.lines, (std::vector<std::string>{"custom-name"}));
}

TEST(Process, SpawnFailuresCarrySystemError) {
  auto missing = run(Command("/nonexistent/program"));
  EXPECT_EQ(missing.error, std::strerror(ENOENT));
  auto not_on_path = run(Command("kit-no-such-program-xyz"));
  EXPECT_EQ(not_on_path.error, std::strerror(ENOENT));
  auto bad_cwd = run(sh("true").cwd("/nonexistent-dir"));
  EXPECT_EQ(bad_cwd.error, std::strerror(ENOENT));
}

TEST(Process, ManyChildrenWaitedAtOnceKeepTheirOwnStatus) {
  asio::thread_pool pool(4);
  // An unrelated child that this test waits for itself: nobody may steal its status.
  pid_t bystander = ::fork();
  if (bystander == 0) {
    ::usleep(300 * 1000);
    ::_exit(77);
  }
  constexpr int kChildren = 40;
  std::vector<std::future<std::string>> fs;
  for (int i = 0; i < kChildren; ++i)
    fs.push_back(asio::co_spawn(asio::make_strand(pool), [i]() -> asio::awaitable<std::string> {
      auto child = base::process::spawn(co_await asio::this_coro::executor,
                                        sh("sleep 0.0$((RANDOM % 5)); exit " + std::to_string(i)));
      if (!child) co_return "spawn failed";
      auto st = co_await child->wait();
      co_return st ? st->to_string() : st.error().chain();
    }, asio::use_future));
  for (int i = 0; i < kChildren; ++i) EXPECT_EQ(fs[i].get(), "exit status: " + std::to_string(i));
  int st = 0;
  ASSERT_EQ(::waitpid(bystander, &st, 0), bystander);
  EXPECT_EQ(WEXITSTATUS(st), 77);
}

// Running (a zombie waiting for its reaper counts as gone).
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return false;
  char buf[512] = {0};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string text(buf, n);
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 3000 && !f(); ++i) std::this_thread::sleep_for(1ms);
  return f();
}

TEST(Process, GroupKillReachesGrandchildrenAndReapedPidsAreLeftAlone) {
  asio::thread_pool pool(2);
  auto f = asio::co_spawn(asio::make_strand(pool), []() -> asio::awaitable<std::string> {
    auto child = base::process::spawn(co_await asio::this_coro::executor,
                                      sh("sleep 30 & echo $!; sleep 30 & echo $!; wait")
                                          .stdout_to(Stdio::kPipe)
                                          .new_process_group());
    if (!child) co_return "spawn failed";
    pid_t pid = child->pid();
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
    if (child->id()) out += " still has id";
    if (child->kill()) out += " killed a reaped pid";
    for (pid_t k : kids)
      if (!eventually([&] { return !alive(k); })) out += " grandchild alive";
    co_return out;
  }, asio::use_future);
  EXPECT_EQ(f.get(), "signal: 9 (SIGKILL)");
}

TEST(Process, DroppedChildIsKilledAndReaped) {
  asio::thread_pool pool(1);
  pid_t pid;
  {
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
    auto r = co_await (child->wait() || t.async_wait(asio::use_awaitable));
    if (r.index() != 1) co_return "wait won";
    if (!child->id()) co_return "reaped by a cancelled wait";
    (void)child->kill();
    auto st = co_await child->wait();
    co_return st ? st->to_string() : st.error().chain();
  }, asio::use_future);
  EXPECT_EQ(f.get(), "signal: 9 (SIGKILL)");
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
    co_await child->wait_exited();
    std::string out;
    if (alive(pid)) out += " still running";
    if (child->id() != pid) out += " reaped";
    if (::kill(pid, 0) != 0) out += " pid released";
    if (!child->signal_group(SIGKILL)) out += " group id released";
    co_await child->wait_exited();  // again: at once
    auto st = co_await child->wait();
    out += st ? st->to_string() : st.error().chain();
    if (child->id()) out += " still has id";
    co_await child->wait_exited();  // reaped: at once
    co_return out;
  }, asio::use_future);
  EXPECT_EQ(f.get(), "exit status: 4");
}

TEST(Process, CancelledWaitExitedLeavesChildRunning) {
  asio::thread_pool pool(2);
  auto f = asio::co_spawn(asio::make_strand(pool), []() -> asio::awaitable<std::string> {
    auto child = base::process::spawn(co_await asio::this_coro::executor, Command("sleep").arg("30"));
    if (!child) co_return "spawn failed";
    asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
    auto r = co_await (child->wait_exited() || t.async_wait(asio::use_awaitable));
    if (r.index() != 1) co_return "wait_exited won";
    if (!alive(child->pid())) co_return "the child was touched";
    (void)child->kill();
    co_await child->wait_exited();
    auto st = co_await child->wait();
    co_return st ? st->to_string() : st.error().chain();
  }, asio::use_future);
  EXPECT_EQ(f.get(), "signal: 9 (SIGKILL)");
}

TEST(Process, EnvValueAndSettingsAsTheChildWillSeeThem) {
  ::setenv("KIT_TEST_HOST", "host", 1);
  ::setenv("KIT_TEST_GONE", "x", 1);
  ::unsetenv("KIT_TEST_NEVER");
  Command c("x");
  c.env("KIT_TEST_SET", "set").env_remove("KIT_TEST_GONE").cwd("/tmp").new_process_group().kill_on_drop();
  EXPECT_EQ(c.env_value("KIT_TEST_SET"), "set");
  EXPECT_EQ(c.env_value("KIT_TEST_HOST"), "host");
  EXPECT_FALSE(c.env_value("KIT_TEST_GONE"));
  EXPECT_FALSE(c.env_value("KIT_TEST_NEVER"));
  EXPECT_EQ(c.working_dir(), "/tmp");
  EXPECT_TRUE(c.creates_process_group());
  EXPECT_TRUE(c.kills_on_drop());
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
  ASSERT_GE(plain, 3);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 3);
  int high = ::fcntl(plain, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  std::string script;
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

TEST(Process, StartTimeFromProc) {
  auto self = base::process::start_time(::getpid());
  ASSERT_TRUE(self);
  EXPECT_FALSE(self->empty());
  EXPECT_EQ(self->find_first_not_of("0123456789"), std::string::npos) << *self;
  EXPECT_EQ(base::process::start_time(::getpid()), self);  // stable
  EXPECT_FALSE(base::process::start_time(0));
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
    LineReader lines(*child->take_stdout(), 8, 4);
    size_t drops = 0;
    lines.set_on_drop([&](size_t limit) { drops += limit; });
    while (auto l = co_await lines.next()) got.push_back(**l);
    got.push_back("dropped=" + std::to_string(lines.dropped()) + "/" + std::to_string(drops));
    (void)co_await child->wait();
    co_return got;
  }, asio::use_future);
  auto got = f.get();
  EXPECT_EQ(got, (std::vector<std::string>{"short", "12345678", "tail", "dropped=1/8"}));
}

TEST(LineReader, OverflowCutByEndOfInputIsEndOfInput) {
  asio::thread_pool pool(1);
  auto f = asio::co_spawn(pool, [&]() -> asio::awaitable<std::vector<std::string>> {
    auto child = base::process::spawn(co_await asio::this_coro::executor,
                                      sh("printf 'ok\\r\\nway-too-long-line'").stdout_to(Stdio::kPipe));
    std::vector<std::string> got;
    LineReader lines(*child->take_stdout(), 8, 64);
    lines.set_strip_cr(true);
    while (auto l = co_await lines.next()) got.push_back(**l);
    (void)co_await child->wait();
    co_return got;
  }, asio::use_future);
  EXPECT_EQ(f.get(), (std::vector<std::string>{"ok"}));
}

}  // namespace
