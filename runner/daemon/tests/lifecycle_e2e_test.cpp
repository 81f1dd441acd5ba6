// End-to-end: the real `corvane-host` daemon's life at its edges: idle sockets
// at its descriptor limit, the signals that end it and what its commands leave
// behind, a successor started while it shuts down, and a daemon that hangs.
#include <sys/resource.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/services/run_tool.h"
#include "runner/client/client.h"
#include "runner/daemon/tests/support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace runner::testing;
using ::testing::HasSubstr;

json discovery(const TempHome& h) { return json::parse(read_file(h.home / "daemon.json")); }

// The soft descriptor limit lowered while it lives; children started then keep it.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t n) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = n;
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

int connect_idle(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

class DaemonLifecycle : public ::testing::Test {
 protected:
  TempHome home;
  Runtime rt;
  std::map<std::string, std::optional<std::string>> env{{"TAVIK_NO_LOGIN_SHELL", "1"}};

  runner::client::Client connect() { return connect(home); }
  runner::client::Client connect(const TempHome& h) {
    json d = discovery(h);
    auto c = rt.run(runner::client::Client::connect(d["port"].get<std::uint16_t>(), d["token"].get<std::string>()));
    if (!c) throw std::runtime_error(c.error().chain());
    return std::move(*c);
  }
  base::Result<json> request(runner::client::Client& c, const std::string& m, json params = json::object()) {
    return rt.run(c.request(m, std::move(params)));
  }
  // `corvane-host` with `words` on this home, as a person runs it.
  platform::services::ToolResult host(std::vector<std::string> words) {
    platform::services::ToolRun run;
    run.argv = {host_exe().string()};
    run.argv.insert(run.argv.end(), words.begin(), words.end());
    run.env = {{"TAVIK_HOME", home.home.string()}, {"HOME", home.root.string()}, {"TAVIK_NO_LOGIN_SHELL", "1"},
               {"TAVIK_LOCAL_TOKEN", std::nullopt}, {"TAVIK_PORT", std::nullopt}, {"CORVANE_CRASH_DSN", std::nullopt}};
    auto r = platform::services::run_tool(run);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : platform::services::ToolResult{};
  }
  // The process groups the daemon's child records name.
  std::vector<pid_t> recorded_groups() { return recorded_groups(home); }
  static std::vector<pid_t> recorded_groups(const TempHome& h) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it(h.home / "pids", ec), end; !ec && it != end; it.increment(ec))
      out.push_back(static_cast<pid_t>(std::stol(it->path().filename().string())));
    return out;
  }
};

// Live (not ended) members of process group `pgid`.
std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(it->path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z" && state != "X") out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Idle TCP connections without a token, far more than the daemon's descriptor
// limit: the daemon keeps serving, closes them within a few seconds and never exits.
TEST_F(DaemonLifecycle, IdleConnectionsAtTheDescriptorLimitNeitherStopNorStarveIt) {
  std::optional<DaemonProcess> d;
  {
    DescriptorLimit limit(128);
    d.emplace(home, std::vector<std::string>{}, env);
  }
  ASSERT_TRUE(d->wait_ready()) << d->err();
  const std::uint16_t port = discovery(home)["port"];
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i)
    if (int fd = connect_idle(port); fd >= 0) idle.push_back(fd);
  ASSERT_GT(idle.size(), 300u);

  EXPECT_TRUE(corvane_testing::eventually([&] { return http_answers(port, kHealth, "HTTP/1.1 200"); }, 10s))
      << "the daemon took no new connection\n" << d->err();
  auto c = connect();
  EXPECT_TRUE(request(c, "ping").ok());
  // Evicted as newer ones come, or ended after the wait for a request.
  EXPECT_TRUE(corvane_testing::eventually(
      [&] { return std::all_of(idle.begin(), idle.end(), closed_by_peer); }, 15s, 50ms))
      << std::count_if(idle.begin(), idle.end(), [](int fd) { return !closed_by_peer(fd); }) << " still open";
  for (int fd : idle) ::close(fd);

  EXPECT_FALSE(d->poll_exit()) << d->err();
  EXPECT_EQ(discovery(home)["pid"], d->pid());
  EXPECT_THAT(d->err(), ::testing::Not(HasSubstr("Too many open files")));
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(), 0) << d->err();
}

// However the daemon ends, the process groups its commands started end too: at
// its stop (SIGTERM, or SIGHUP from a closed terminal), or, after a kill -9, at
// the next daemon's start.
TEST_F(DaemonLifecycle, CommandsItRanEndWithIt) {
  struct Case {
    const char* name;
    int signal;
    const char* command;  // leaves `sleep` processes in its group
    std::size_t sleeps;
  };
  const Case cases[] = {
      {"SIGHUP, a shell waiting for its children", SIGHUP, "sleep 300 & sleep 301; wait", 2},
      {"SIGTERM, a finished shell's background child", SIGTERM, "sleep 302 & exit 0", 1},
      {"SIGHUP, a finished shell's background child", SIGHUP, "sleep 303 & exit 0", 1},
      {"kill -9, a shell waiting for its children", SIGKILL, "sleep 304 & sleep 305; wait", 2},
      {"kill -9, a finished shell's background child", SIGKILL, "sleep 306 & exit 0", 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempHome h;
    pid_t group = 0;
    struct Cleanup {
      pid_t& g;
      ~Cleanup() {
        if (g > 0) ::kill(-g, SIGKILL);
      }
    } cleanup{group};
    {
      DaemonProcess d(h, {}, env);
      ASSERT_TRUE(d.wait_ready()) << d.err();
      auto c = connect(h);
      auto started = request(c, "exec.start", {{"command", k.command}, {"execution_id", "left-behind"}});
      ASSERT_TRUE(started.ok()) << started.error();
      ASSERT_TRUE(eventually([&] { return recorded_groups(h).size() == 1; })) << "no child record";
      group = recorded_groups(h).front();
      ASSERT_TRUE(eventually([&] { return group_members(group).size() >= k.sleeps; }));
      if (k.sleeps == 1) {
        // The shell has ended and the execution with it; only its child is left.
        ASSERT_TRUE(eventually([&] { return !base::process::running(group); }));
      }
      d.signal(k.signal);
      auto rc = d.wait_exit();
      ASSERT_TRUE(rc.has_value());
      if (k.signal == SIGKILL) {
        ASSERT_FALSE(group_members(group).empty()) << "nothing was left to end";
        DaemonProcess next(h, {}, env);
        ASSERT_TRUE(next.wait_ready()) << next.err();
        EXPECT_THAT(next.err(), HasSubstr("Corvane Host: stopped 1 agent process(es) left by a previous daemon"));
        EXPECT_TRUE(eventually([&] { return group_members(group).empty(); }));
        next.signal(SIGTERM);
        EXPECT_EQ(next.wait_exit(), 0) << next.err();
        continue;
      }
      EXPECT_EQ(*rc, 0) << d.err();
      EXPECT_THAT(d.err(), HasSubstr("Corvane Host daemon shutting down"));
      EXPECT_FALSE(fs::exists(h.home / "daemon.json"));
      EXPECT_TRUE(eventually([&] { return group_members(group).empty(); }))
          << group_members(group).size() << " left in group " << group;
    }
  }
}

// `kill -TERM` then `daemon`: the new daemon waits for the old one's lock while
// the old one still shuts down (here: a command that outlives SIGTERM for 3 s).
TEST_F(DaemonLifecycle, ADaemonStartedWhileTheLastOneShutsDownWaitsForIt) {
  DaemonProcess first(home, {}, env);
  ASSERT_TRUE(first.wait_ready()) << first.err();
  fs::path marker = home.root / "terminated";
  auto c = connect();
  std::string cmd = "trap 'echo > " + marker.string() + "' TERM; while :; do sleep 0.1; done";
  auto started = request(c, "exec.start", {{"command", cmd}, {"execution_id", "slow-to-stop"}});
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(eventually([&] { return recorded_groups().size() == 1; }));
  first.signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); })) << "the command never got SIGTERM";
  ASSERT_FALSE(first.poll_exit()) << "the first daemon is already gone: nothing to wait for";
  DaemonProcess second(home, {}, env);
  ASSERT_TRUE(second.wait_ready()) << second.err();
  EXPECT_EQ(first.wait_exit(), 0) << first.err();
  EXPECT_EQ(discovery(home)["pid"], second.pid());
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait_exit(), 0) << second.err();
}

// A daemon left by `start` keeps the log's line format in `daemon.log`; when it
// hangs (SIGSTOP), `stop` and `status` say it does not answer, with its pid and
// log, and fail, instead of calling it not running.
TEST_F(DaemonLifecycle, AHungDaemonIsReportedAsNotAnswering) {
  auto start = host({"start"});
  ASSERT_TRUE(start.success()) << start.describe() << "\n" << start.err;
  const pid_t pid = discovery(home)["pid"];
  struct Cleanup {
    pid_t pid;
    ~Cleanup() {
      if (pid <= 0) return;
      ::kill(pid, SIGCONT);
      ::kill(pid, SIGKILL);
    }
  } cleanup{pid};
  std::string log = read_file(home.home / "daemon.log");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  daemon: )"
                                                R"(Corvane Host daemon \S+ listening on 127\.0\.0\.1:\d+ \(home )")))
      << log;

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const std::string want = "the daemon (pid " + std::to_string(pid) + ") did not answer within 5 s; see " +
                           (home.home / "daemon.log").string();
  for (const char* word : {"stop", "status"}) {
    SCOPED_TRACE(word);
    auto r = host({word});
    EXPECT_FALSE(r.success()) << r.out;
    EXPECT_THAT(r.err, HasSubstr(want));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("not running")));
  }
  EXPECT_TRUE(base::process::running(pid));

  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  auto stop = host({"stop"});
  ASSERT_TRUE(stop.success()) << stop.err;
  cleanup.pid = 0;  // gone: its pid may be another's soon
  EXPECT_EQ(stop.out, "daemon stopped\n");
  log = read_file(home.home / "daemon.log");
  EXPECT_THAT(log, HasSubstr("Z INFO  daemon: Corvane Host daemon shutting down\n"));
}

}  // namespace
