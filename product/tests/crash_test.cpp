// Crash reports: the DSN, the filter, and sending to a loopback receiver of
// ours, a stalled one included, and a fatal signal's report sent at the next start.
#include "product/crash.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/signal_stack.h"
#include "product/tests/crash_receiver.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace product::crash;
using json = nlohmann::json;

using product::crash_tests::kKey;
using product::crash_tests::Receiver;

// Runs `body` in a child process (crash reporting binds once per process).
int in_child(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return st;
}

TEST(Dsn, Forms) {
  struct Case { std::string text; bool ok; };
  for (const auto& c : std::vector<Case>{{"https://" + kKey + "@o1.ingest.example/123", true},
                                         {"http://" + kKey + "@127.0.0.1:9/1", true},
                                         {"http://" + kKey + "@reports.example/1", false},
                                         // Plain http only to this machine, named the way NO_PROXY reads loopback.
                                         {"http://" + kKey + "@[::1]:9/1", true},
                                         {"http://" + kKey + "@localhost/1", true},
                                         {"http://" + kKey + "@127.9.9.9:9/1", true},
                                         {"http://" + kKey + "@[::2]:9/1", false},
                                         {"http://" + kKey + "@[::1/1", false},
                                         {"http://" + kKey + "@localhost.example/1", false},
                                         {"http://" + kKey + "@128.0.0.1/1", false},
                                         {"", false},
                                         {"https://" + kKey.substr(1) + "@h/1", false},
                                         {"https://0123456789ABCDEF0123456789abcdef@h/1", false},
                                         {"https://" + kKey + "@h/abc", false},
                                         {"https://" + kKey + "@h/", false}})
    EXPECT_EQ(parse_dsn(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(parse_dsn("https://" + kKey + "@h.example/7")->store_url(), "https://h.example/api/7/store/");
}

TEST(Filter, CleansTexts) {
  std::optional<std::string> home = "/home/ann";
  struct Case { std::string in, out; std::optional<std::string> home; };
  for (const auto& c : std::vector<Case>{
           {"open /home/ann/x: denied", "open ~/x: denied", home},
           {"GET https://h/x?token=1 failed", "GET https://h/x\u2026", home},
           {"read \"/home/ann/secret\" failed", "read \u2026", home},
           {"at /home/ann", "at ~", home},
           {"open /home/ann2/x and /x/home/ann/y", "open /home/ann2/x and /x/home/ann/y", home},
           {"nothing to see", "nothing to see", home},
           {"/ root? yes", "/ root\u2026", std::string("/")}})
    EXPECT_EQ(clean_text(c.in, c.home), c.out) << c.in;
}

TEST(Filter, EventLosesNameUserAndHome) {
  json ev{{"server_name", "anns-laptop"},
          {"user", {{"id", "u"}, {"ip_address", "1.2.3.4"}}},
          {"breadcrumbs", json::array({{{"message", "x"}}})},
          {"message", "open /home/ann/x?y"},
          {"exception", {{"values", {{{"type", "E"}, {"value", "bad \"/home/ann\""}}, {{"type", "F"}}}}}},
          {"debug_meta", {{"images", {{{"code_file", "/home/ann/bin/corvane-host"}}}}}}};
  json out = filter_event(ev, std::string("/home/ann"), std::nullopt);
  EXPECT_FALSE(out.contains("server_name"));
  EXPECT_FALSE(out.contains("user"));
  EXPECT_FALSE(out.contains("breadcrumbs"));
  EXPECT_EQ(out["message"], "open ~/x\u2026");
  EXPECT_EQ(out["exception"]["values"][0]["value"], "bad \u2026");
  EXPECT_FALSE(out["exception"]["values"][1].contains("value"));
  EXPECT_EQ(out["debug_meta"]["images"][0]["code_file"], "~/bin/corvane-host");
  EXPECT_EQ(filter_event(json::object(), std::nullopt, std::string("u1"))["user"], (json{{"id", "u1"}}));
}

TEST(Reports, FatalIsSentFilteredAndASecondInitChangesNothing) {
  Receiver rx;
  corvane_testing::TempDir d;
  EXPECT_EQ(in_child([&] {
              ::setenv("HOME", "/home/ann", 1);
              init(rx.dsn(), "corvane-host@1", "prod");
              init(rx.dsn(), "corvane-host@2", "dev");
              fatal("corvane-host: read /home/ann/.corvane/host/config.json?x");
            }),
            0);
  auto evs = rx.events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["level"], "fatal");
  EXPECT_EQ(evs[0]["release"], "corvane-host@1");
  EXPECT_EQ(evs[0]["environment"], "prod");
  EXPECT_EQ(evs[0]["message"], "corvane-host: read ~/.corvane/host/config.json\u2026");
}

TEST(Reports, FatalWithoutAReporterOrToAStalledOneReturnsWithinTheBound) {
  Receiver stalled(true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(in_child([&] {
              init("not a dsn", "r", "prod");
              fatal("nobody listens");
            }),
            0);
  // Far below the 2 s a stalled receiver is given: nothing waited for a reporter.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(in_child([&] {
              init(stalled.dsn(), "r", "prod");
              fatal("the receiver never answers");
            }),
            0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(6000)) << "the 2 s bound held, with a loaded machine's margin";
}

// Crashes of three kinds, each in a child: the report is written at the crash,
// by the crashed process, and sent by the next start.
__attribute__((noinline)) void write_through_bad_pointer() {
  volatile int* p = reinterpret_cast<volatile int*>(0x10);
  *p = 1;
}
__attribute__((noinline)) int overflow_the_stack(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return overflow_the_stack(depth + 1) + pad[0];
}

TEST(Reports, FatalSignalsAreReportedWithTimeAddressAndStack) {
  struct Case {
    const char* name;
    int sig;
    std::function<void()> crash;
    std::string address;   // in the exception's value, when known
    std::string function;  // a frame of the crashing thread
    bool later;            // crash a second after start-up
  };
  std::vector<Case> cases = {
      {"raised", SIGSEGV, [] { ::raise(SIGSEGV); }, "", "", true},
      {"bad pointer", SIGSEGV, [] { write_through_bad_pointer(); }, "at 0x10", "write_through_bad_pointer", false},
      {"stack overflow", SIGSEGV, [] { (void)overflow_the_stack(0); }, "", "overflow_the_stack", false},
      {"abort", SIGABRT, [] { std::abort(); }, "", "", false},
      // A thread of its own, set up the way runtime and pool threads are.
      {"stack overflow on another thread", SIGSEGV,
       [] {
         std::thread t([] {
           base::ensure_signal_stack();
           (void)overflow_the_stack(0);
         });
         t.join();
       },
       "", "overflow_the_stack", false},
  };
  for (const auto& c : cases) {
    Receiver rx;
    corvane_testing::TempDir d;
    std::int64_t started = 0;
    int st = in_child([&] {
      init(rx.dsn(), "corvane-host@1", "prod", d.path());
      std::time_t t0 = std::time(nullptr);
      // Past the second of start-up, so the report's time tells the two apart.
      if (c.later) {
        std::ofstream(d.path() / "started") << t0;
        corvane_testing::eventually([&] { return std::time(nullptr) > t0; }, std::chrono::seconds(3));
      }
      c.crash();
    });
    // The clock the handler reads, not time()'s coarse one, which can lag it past a second's edge.
    started = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    ASSERT_TRUE(WIFSIGNALED(st)) << c.name;
    EXPECT_EQ(WTERMSIG(st), c.sig) << c.name;
    EXPECT_TRUE(rx.events().empty()) << c.name;
    ASSERT_TRUE(fs::exists(d.path() / kPendingFile)) << c.name;
    // The report goes out beside the start; exit waits for it.
    EXPECT_EQ(in_child([&] {
                init(rx.dsn(), "corvane-host@2", "prod", d.path());
                std::exit(0);
              }),
              0);
    auto evs = rx.events();
    ASSERT_EQ(evs.size(), 1u) << c.name;
    const json& ev = evs[0];
    std::string sig = std::to_string(c.sig);
    EXPECT_EQ(ev["message"].get<std::string>().rfind("fatal signal " + sig + " (SIG", 0), 0u) << ev.dump();
    EXPECT_EQ(ev["release"], "corvane-host@1") << c.name;
    EXPECT_EQ(ev["level"], "fatal");
    const json& ex = ev["exception"]["values"][0];
    EXPECT_EQ(ex["mechanism"]["meta"]["signal"]["number"], c.sig) << c.name;
    EXPECT_TRUE(ex["thread_id"].is_number()) << c.name;
    if (!c.address.empty()) EXPECT_NE(ex["value"].get<std::string>().find(c.address), std::string::npos) << ex.dump();
    const json& frames = ex["stacktrace"]["frames"];
    ASSERT_TRUE(frames.is_array() && !frames.empty()) << c.name << ": " << ex.dump();
    if (!c.function.empty()) {
      // Innermost last: the crashing function is the last frame.
      EXPECT_NE(frames.back().value("function", "").find(c.function), std::string::npos) << frames.back().dump();
    }
    // The time of the crash, in whole seconds: never before it, never the start's.
    std::tm tm{};
    std::string ts = ev["timestamp"];
    ASSERT_TRUE(strptime(ts.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) << ts;
    std::int64_t at = timegm(&tm);
    EXPECT_LE(at, started) << c.name;
    EXPECT_GE(at, started - 30) << c.name;
    EXPECT_FALSE(fs::exists(d.path() / kPendingFile));
    if (c.later) EXPECT_GT(at, std::stoll(corvane_testing::read_file(d.path() / "started"))) << "the start-up time";
  }
}

// The next start does not wait for the last run's report: it has started
// while the report is still being named or sent (the stalled service holds its
// connection open), and the pending file is gone at once.
TEST(CrashReport, TheNextStartDoesNotWaitForTheReport) {
  Receiver stalled(true);
  corvane_testing::TempDir d;
  int st = in_child([&] {
    init(stalled.dsn(), "corvane-host@1", "prod", d.path());
    ::raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFSIGNALED(st));
  ASSERT_TRUE(fs::exists(d.path() / kPendingFile));
  pid_t pid = ::fork();
  if (pid == 0) {
    init(stalled.dsn(), "corvane-host@2", "prod", d.path());
    std::ofstream(d.path() / "started") << fs::exists(d.path() / kPendingFile);
    std::exit(0);
  }
  ASSERT_TRUE(corvane_testing::eventually([&] { return fs::exists(d.path() / "started"); }));
  EXPECT_TRUE(stalled.held_open()) << "the start waited for the report's send to give up";
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(corvane_testing::read_file(d.path() / "started"), "0");
}

}  // namespace
