// The command runner against a scripted local daemon, and the texts people and
// scripts read.
#include "runner/cli/execute.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <regex>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "runner/brand/brand.h"

#include "base/json/write.h"
#include "runner/cli/follow.h"
#include "runner/client/client.h"
#include "runner/daemon/tests/support.h"
#include "testing/support/support.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace runner::cli;
namespace tc = runner::cli;

// A local daemon made of a script: every request goes to `answer`, which
// replies through the connection (and may push events or close it).
class FakeDaemon {
 public:
  // One accepted connection as the script sees it. It refers to the stream local to `serve`, so an
  // answer may use it until it returns but must not keep it.
  struct Conn {
    websocket::stream<tcp::socket>& ws;
    // Writes one JSON value as one complete text message and blocks until it is written. A failed
    // write throws, which `serve` catches around the answer and treats as the end of this
    // connection.
    void send(const json& j) {
      ws.text(true);
      ws.write(asio::buffer(j.dump()));
    }
    // Copies the request's id into the response, which is what ties a reply to its request when
    // events are sent in between. The request must carry an `id`, since indexing a const object by
    // a missing key is undefined.
    void reply(const json& req, const json& result) {
      send({{"type", "response"}, {"id", req["id"]}, {"result", result}});
    }
    // Same shape as `reply`, but with an `error` string in place of `result`. The tests expect
    // that string to reach the caller word for word.
    void fail(const json& req, const std::string& error) {
      send({{"type", "response"}, {"id", req["id"]}, {"error", error}});
    }
    // Pushes an event no request asked for. The script picks `seq` itself, so it can count each
    // session separately; the timestamp is fixed at 1.
    void event(const std::string& session, std::uint64_t seq, const json& ev) {
      send({{"type", "event"}, {"session_id", session}, {"seq", seq}, {"ts", 1}, {"event", ev}});
    }
    // Set by an answer to hang up. `serve` looks at it after the answer returns and then destroys
    // the stream, so the client sees the connection drop without a closing handshake.
    bool closed = false;
  };
  using Answer = std::function<void(Conn&, const json& request)>;

  // Port 0 lets the system pick a free port, and `daemon.json` tells the client which one it was.
  // The acceptor already listens when the file is written, so a client that connects before the
  // thread reaches `accept` waits in the queue instead of being refused. The thread starts in the
  // body, after the members declared below it have been built.
  FakeDaemon(const std::filesystem::path& home, Answer answer, std::uint32_t pid = 4242)
      : answer_(std::move(answer)), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    std::filesystem::create_directories(home);
    json file = {{"pid", pid}, {"port", acceptor_.local_endpoint().port()}, {"token", "t"}, {"version", "0.3.31"}};
    std::ofstream(home / "daemon.json") << file.dump();
    thread_ = std::thread([this] { serve(); });
  }
  // The flag has to be set before the wake-up connection, because `serve` tests it as soon as
  // `accept` returns. If a client is still connected, the thread sits in a read and `join` waits
  // for that client to leave, so clients must be gone before the daemon is destroyed.
  ~FakeDaemon() {
    stopping_ = true;
    boost::system::error_code ec;
    // Wake the accept with a connection of our own.
    tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  // Returns a copy taken under the lock, as the daemon thread may still be appending.
  std::vector<json> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Runs on the daemon's thread and handles one connection at a time with blocking calls. A read
  // error, a throwing answer or `closed` ends the connection, and the loop goes back to accepting,
  // so several commands in a row can use one daemon.
  void serve() {
    while (!stopping_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.accept(ec);
      // A failed handshake costs this connection alone; the next client is still served.
      if (ec) continue;
      Conn c{ws};
      for (;;) {
        beast::flat_buffer b;
        ws.read(b, ec);
        if (ec) break;
        json req = json::parse(beast::buffers_to_string(b.data()));
        // The client's first request proves the daemon answers; the tests count the command's own.
        if (req.value("method", "") == "ping") {
          c.reply(req, json::object());
          continue;
        }
        {
          // The request is stored before it is answered, so a test that has seen a command finish
          // finds its request in the list. The lock is released before the answer runs, because an
          // answer may block for seconds.
          std::lock_guard lock(mu_);
          requests_.push_back(req);
        }
        try {
          // Runs on the daemon thread: whatever the script captures must outlive the daemon, and
          // values it shares with the test body need to be atomic or locked.
          answer_(c, req);
        } catch (...) {
          break;
        }
        if (c.closed) break;
      }
    }
  }
  Answer answer_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<json> requests_;
};

// Gives each test its own home directory and a runtime to drive coroutines. A test that wants a
// daemon builds a `FakeDaemon` on `home`; without one no `daemon.json` exists there. The daemon is
// a local of the test body or of `follow`, so it is gone before these members are destroyed.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.path() / "home";
    // Both variables point into the temporary directory, so the settings and the running daemon of
    // whoever runs the tests do not leak in.
    env.set("TAVIK_HOME", home.string());
    env.set("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
  }
  // Runs one command as the program would, with `bound` as the limit on the whole run. The default
  // of 30 seconds leaves room for `Stop`, which may wait 10 seconds for a process to exit.
  base::Result<void> execute_cmd(Cmd cmd, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return rt.run(execute(Cli{std::move(cmd)}), bound);
  }
  // Follows one prompt ("do it" in session s1) against a daemon made from `answer` and returns the
  // turn's outcome or the error. The daemon is destroyed on return, so a test that needs the
  // recorded requests has to build its own.
  base::Result<std::string> follow(FakeDaemon::Answer answer, const std::string& mode = "queue", bool json_mode = false) {
    FakeDaemon d(home, std::move(answer));
    // The coroutine captures by reference through this temporary lambda. That holds because the
    // lambda lives until the end of the full expression, and `run` blocks inside it until the
    // coroutine is done.
    return rt.run([&]() -> asio::awaitable<base::Result<std::string>> {
      auto c = co_await runner::client::Client::connect_from_home();
      if (!c) co_return std::move(c).error();
      // The feed exists before the prompt is sent, so events that arrive ahead of the prompt's
      // reply have somewhere to go.
      EventFeed feed(*c, co_await asio::this_coro::executor);
      co_return co_await follow_turn(*c, feed, "s1", "do it", mode, json_mode);
    }());
  }

  corvane_testing::TempDir dir{"cli-runner"};
  corvane_testing::EnvScope env;
  std::filesystem::path home;
  runner::testing::Runtime rt;
};

// Builds an event body: the given members plus `kind`. The members come by value, so adding the
// key leaves the caller's object alone.
json kind(const char* k, json members = json::object()) {
  members["kind"] = k;
  return members;
}

// The fake daemon reports the pid of a real `sleep 30`, which nothing stops during the command.
// That outlasts the 10 second wait, so `Stop` must end in an error and must not print "daemon
// stopped".
TEST_F(RunnerTest, StopSaysSoWhenTheDaemonOutlivesTheWait) {
  // A process that ignores the shutdown: the daemon's pid stays alive.
  auto sleeper = base::process::spawn(base::process::Command("/bin/sleep").arg("30").kill_on_drop());
  ASSERT_TRUE(sleeper) << sleeper.error();
  // The same pid goes into `daemon.json` and into each reply, so both sources agree on which
  // process to watch.
  pid_t child = sleeper->pid();
  FakeDaemon d(
      home, [&](FakeDaemon::Conn& c, const json& req) { c.reply(req, {{"pid", child}, {"ok", true}}); },
      static_cast<std::uint32_t>(child));
  ::testing::internal::CaptureStdout();
  auto r = execute_cmd(Stop{});
  std::string out = ::testing::internal::GetCapturedStdout();
  (void)sleeper->kill();
  (void)sleeper->wait_blocking();
  // Checked after the sleeper has been killed and reaped: a failing ASSERT returns from the test
  // at once and would skip that cleanup.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("the daemon (pid {}) is still running after 10 seconds", child));
  EXPECT_EQ(out.find("daemon stopped"), std::string::npos) << out;
  auto reqs = d.requests();
  // Two requests, because the connection's opening ping is answered without being recorded. The
  // status comes first: the pid has to be learnt while the daemon still answers.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "daemon.status");
  EXPECT_EQ(reqs[1]["method"], "daemon.shutdown");
}

// A reply of -3 names no process that could be waited for, so the command reports success straight
// after the shutdown request.
TEST_F(RunnerTest, StopWithoutAUsablePidDoesNotWait) {
  FakeDaemon d(home, [&](FakeDaemon::Conn& c, const json& req) { c.reply(req, {{"pid", -3}}); });
  ::testing::internal::CaptureStdout();
  // The 5 second bound is shorter than the 10 second wait for a living process, so a command that
  // did wait would run into it.
  auto r = execute_cmd(Stop{}, std::chrono::seconds(5));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(out, "daemon stopped\n");
}

// Status succeeds and the shutdown is refused. The refusal becomes the command's error unchanged,
// instead of a wait for pid 1 to exit.
TEST_F(RunnerTest, ShutdownErrorFailsStop) {
  FakeDaemon d(home, [&](FakeDaemon::Conn& c, const json& req) {
    if (req["method"] == "daemon.shutdown")
      c.fail(req, "local callers only");
    else
      c.reply(req, {{"pid", 1}});
  });
  auto r = execute_cmd(Stop{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "local callers only");
}

TEST_F(RunnerTest, StatusWithoutDaemonListsConfiguredHubs) {
  runner::config::Config cfg;
  cfg.hubs.push_back(runner::config::HubLink::make("https://one.example"));
  cfg.hubs.push_back(runner::config::HubLink::make("https://two.example"));
  // The expected text asks `brand::command()` for the command name, since what it returns depends
  // on how the program is run. With no daemon to ask, each hub from the config is listed as not
  // connected.
  EXPECT_EQ(status_lines_stopped(cfg, false),
            "daemon:   not running (start with `" + runner::brand::command() + " start`)\n"
            "hub:      https://one.example (not connected)\n"
            "hub:      https://two.example (not connected)\n");
  cfg.machine_id = "m-1";
  cfg.hubs[1].share_local = false;
  // With a null status, fields a daemon would supply become null instead of being left out, so a
  // script finds the same keys either way. The hubs then come from the config with status
  // "stopped", and `share_local` follows each link: true for the first, false for the second.
  EXPECT_EQ(base::json::dump_pretty(status_json(cfg, nullptr, false)) + "\n",
            "{\n"
            "  \"busy\": null,\n"
            "  \"daemon_version\": null,\n"
            "  \"hubs\": [\n"
            "    {\n"
            "      \"access\": \"ask\",\n"
            "      \"share_local\": true,\n"
            "      \"status\": \"stopped\",\n"
            "      \"transport\": \"ws\",\n"
            "      \"url\": \"https://one.example\"\n"
            "    },\n"
            "    {\n"
            "      \"access\": \"ask\",\n"
            "      \"share_local\": false,\n"
            "      \"status\": \"stopped\",\n"
            "      \"transport\": \"ws\",\n"
            "      \"url\": \"https://two.example\"\n"
            "    }\n"
            "  ],\n"
            "  \"machine_id\": \"m-1\",\n"
            "  \"managed\": null,\n"
            "  \"pid\": null,\n"
            "  \"running\": false,\n"
            "  \"service\": false,\n"
            "  \"version\": \"0.3.31\"\n"
            "}\n");
}

TEST_F(RunnerTest, StatusOfARunningDaemon) {
  // The first hub has `share_local` false and transport http, which adds "private" and "http" to
  // its line. The second leaves `share_local` out and uses ws, and neither is mentioned: a missing
  // value counts as shared.
  json st = {{"version", "0.3.31"}, {"protocol", 1},      {"pid", 77},         {"port", 7799},
             {"default_access", "ask"}, {"machine_id", "m"}, {"sessions", 2},  {"live", 1},
             {"max_live", 8},          {"idle_timeout_secs", 60}, {"session_ttl_secs", 600},
             {"busy", 1},              {"managed", false},
             {"hubs", json::array({json{{"url", "https://a"}, {"status", "connected"}, {"access", "edit"},
                                        {"share_local", false}, {"transport", "http"}},
                                   json{{"url", "https://b"}, {"status", "starting"}, {"access", "ask"},
                                        {"transport", "ws"}}})}};
  EXPECT_EQ(status_lines(st, true),
            "daemon:   running · v0.3.31 · protocol 1 · pid 77 · 127.0.0.1:7799\n"
            "hub:      https://a · connected · default access edit · private · http\n"
            "hub:      https://b · starting · default access ask\n"
            "access:   ask by default (full | edit | ask | read_only)\n"
            "machine:  m\n"
            "sessions: 2 (1 live agent processes, max 8)\n"
            "gc:       suspend idle after 60s · forget after 600s\n"
            "service:  autostart installed\n");
  // A status with gaps still prints: no hubs gives the hint on how to link one, and a missing pid
  // shows as "null" instead of failing.
  st["hubs"] = json::array();
  st.erase("pid");
  std::string lines = status_lines(st, false);
  EXPECT_NE(lines.find("pid null ·"), std::string::npos) << lines;
  EXPECT_NE(lines.find("hub:      not linked (" + runner::brand::command() + " connect <url> --code <code>)\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("service:  no autostart\n"), std::string::npos) << lines;

  runner::config::Config cfg;
  cfg.machine_id = "from-config";
  // Where both sides know a value, the machine id is taken from the config ("from-config", not the
  // daemon's "m"), while `busy` and `hubs` come from the daemon. The erased pid turns into null.
  json j = status_json(cfg, &st, false);
  EXPECT_EQ(j["machine_id"], "from-config");
  EXPECT_EQ(j["busy"], 1);
  EXPECT_EQ(j["hubs"], json::array());
  EXPECT_EQ(j["pid"], nullptr);
  EXPECT_EQ(j["running"], true);
}

TEST_F(RunnerTest, SessionsTable) {
  EXPECT_EQ(sessions_table(json::array()), "no sessions\n");
  // A reply that is not an array is treated like an empty list.
  EXPECT_EQ(sessions_table(json::object()), "no sessions\n");
  // The first row has no name and the second lacks `live` and `last_active_at`, to show the
  // defaults: "-" for the name and "no" for live. Its -2 turns are printed as 0.
  json list = json::array({json{{"id", "abc"}, {"agent", "claude"}, {"status", "idle"}, {"live", true},
                                {"turns", 7}, {"last_active_at", 0}, {"cwd", "/w"}},
                           json{{"id", "d"}, {"name", "a-very-long-session-name"}, {"agent", "codex"},
                                {"status", "running"}, {"turns", -2}, {"cwd", "/x"}}});
  std::string t = sessions_table(list);
  std::istringstream lines(t);
  std::string header, one, two;
  std::getline(lines, header);
  std::getline(lines, one);
  std::getline(lines, two);
  EXPECT_EQ(header, "ID            NAME           AGENT   STATUS     LIVE  TURNS  ACTIVE    CWD");
  EXPECT_TRUE(one.starts_with("abc           -              claude  idle       yes       7  ")) << one;
  // A last activity of 0 is the Unix epoch, so the number of days grows with the date of the test
  // run; the pattern pins the shape and not the number.
  EXPECT_TRUE(std::regex_search(one, std::regex("  [0-9]+d ago +/w$"))) << one;
  // The name has 24 characters in a 14 character column. It is not cut: it pushes the rest of the
  // row right, with one space kept between them.
  EXPECT_TRUE(two.starts_with("d             a-very-long-session-name codex   running    no        0  ")) << two;
}

TEST_F(RunnerTest, AgentsAndModelsTables) {
  runner::protocol::AgentInfo claude;
  claude.id = "claude";
  claude.available = true;
  // Longer than the version column: 40 characters go in and 34 come out.
  claude.version = std::string(40, 'v');
  claude.protocol = "claude";
  claude.features = {"steer", "images"};
  claude.update = "available";
  claude.latest_version = "9.9";
  runner::protocol::AgentInfo codex = claude;
  codex.id = "codex-longer-id";
  // Five characters but six bytes in UTF-8. The expected 29 spaces are 34 minus 5, so padding
  // counts characters; counting bytes would shift the column by one.
  codex.version = "1.0 é";
  codex.features = {};
  // `update` still says "available" from the copied entry, but with no version to name the row
  // gets no arrow.
  codex.latest_version.reset();
  runner::protocol::AgentInfo gone;
  gone.id = "cursor";
  // An agent that is not available has two texts: "not installed", or the desktop app's path when
  // one was found. A known install source is added in brackets, as "(deb)" below.
  runner::protocol::AgentInfo app = gone;
  app.id = "pi";
  app.desktop_app = "/opt/Pi/pi-desktop";
  runner::protocol::AgentInfo packaged = app;
  packaged.id = "claude";
  packaged.desktop_app = "/usr/bin/claude-desktop";
  packaged.install = runner::protocol::InstallInfo{.source = "deb"};
  EXPECT_EQ(agents_table({claude, codex, gone, app, packaged}, false),
            "claude    ✓ " + std::string(34, 'v') + " claude   steer,images  → 9.9\n" +
                "codex-longer-id ✓ 1.0 é" + std::string(29, ' ') + " claude   \n" +
                "cursor    ✗ not installed\n"
                "pi        ✗ desktop app only: /opt/Pi/pi-desktop\n"
                "claude    ✗ desktop app only: /usr/bin/claude-desktop (deb)\n");

  // The number among the efforts is skipped, which leaves "low/high". The second model has neither
  // a default mark nor efforts, and its line keeps the space after the name.
  json models = {{"models", json::array({json{{"id", "opus"}, {"name", "Opus"}, {"default", true},
                                               {"efforts", json::array({"low", 3, "high"})}},
                                          json{{"id", "haiku"}, {"name", "Haiku"}}})}};
  EXPECT_EQ(models_table(models, false),
            "opus                                     Opus (default) low/high\n"
            "haiku                                    Haiku \n");
  // `models` of the wrong type gives an empty table, not an exception.
  EXPECT_EQ(models_table(json{{"models", "none"}}, false), "");
}

// The script mixes in what a shared session can carry: text sent before the prompt's reply, the
// end of another turn (t1) and text from another session. The reply names t2, and the follower
// must print t2's text and stop at t2's end.
TEST_F(RunnerTest, FollowShowsOnlyItsOwnTurn) {
  auto answer = [](FakeDaemon::Conn& c, const json& req) {
    if (req["method"] == "subscribe") return c.reply(req, {{"ok", true}});
    if (req["method"] != "session.prompt") return c.fail(req, "unexpected");
    c.event("s1", 1, kind("text_delta", {{"text", "earlier turn's text"}}));
    c.reply(req, {{"session_id", "s1"}, {"turn_id", "t2"}});
    c.event("s1", 2, kind("queued", {{"turn_id", "t2"}, {"position", 1}}));
    // The end of t1 must not end the follow. If it did, the outcome would be "completed" and
    // "mine" would not be printed.
    c.event("s1", 3, kind("turn_ended", {{"turn_id", "t1"}, {"outcome", "completed"}}));
    c.event("s1", 4, kind("turn_started", {{"turn_id", "t2"}}));
    c.event("other", 1, kind("text_delta", {{"text", "another session"}}));
    c.event("s1", 5, kind("text_delta", {{"text", "mine"}}));
    c.event("s1", 6,
            kind("permission_request", {{"request_id", "r1"}, {"tool", "Bash"}, {"title", "run ls"},
                                        {"input", {{"command", "ls"}}}, {"options", {"allow", "deny"}},
                                        {"expires_at", 0}}));
    c.event("s1", 7, kind("turn_ended", {{"turn_id", "t2"}, {"outcome", "failed"}, {"error", "boom"}}));
  };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto r = follow(answer);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  // A failed turn is still a successful follow: the outcome comes back as a value, and errors are
  // kept for cases such as a lost connection.
  EXPECT_EQ(*r, "failed");
  // The event's text has no newline. The renderer adds one to standard output before the
  // permission line goes to standard error.
  EXPECT_EQ(out, "mine\n");
  // Standard input is not a terminal here: the request is shown, not asked.
  EXPECT_EQ(err,
            "[queued, position 1]\n"
            "[permission] Bash: run ls (" + runner::brand::command() + " approve s1 r1 allow|deny)\n"
            "[failed: boom]\n");
}

TEST_F(RunnerTest, FollowSendsItsRequestsInByteOrder) {
  // Builds its own daemon instead of calling `follow`, because the requests are read after the
  // command has ended.
  FakeDaemon d(home, [](FakeDaemon::Conn& c, const json& req) {
    if (req["method"] == "subscribe") return c.reply(req, nullptr);
    c.reply(req, {{"turn_id", "t9"}});
    // A steered prompt gets no `turn_ended` of its own, as it joined t8. The follower takes this
    // event as the end and reports "completed".
    c.event("s1", 1, kind("steered", {{"turn_id", "t9"}, {"into_turn_id", "t8"}}));
  });
  ::testing::internal::CaptureStderr();
  auto r = rt.run([&]() -> asio::awaitable<base::Result<std::string>> {
    auto c = co_await runner::client::Client::connect_from_home();
    if (!c) co_return std::move(c).error();
    EventFeed feed(*c, co_await asio::this_coro::executor);
    co_return co_await follow_turn(*c, feed, "s1", "more", "steer", false);
  }());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "completed");
  EXPECT_EQ(err, "[steered into the running turn]\n");
  auto reqs = d.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Comparing the whole dump also catches parameters that were added or lost, which looking up
  // single keys would miss.
  EXPECT_EQ(reqs[0]["params"].dump(), R"({"session_id":"s1"})");
  EXPECT_EQ(reqs[1]["params"].dump(), R"({"mode":"steer","session_id":"s1","text":"more"})");
}

TEST_F(RunnerTest, FollowEndsWhenTheDaemonGoes) {
  auto r = follow([](FakeDaemon::Conn& c, const json& req) {
    if (req["method"] == "subscribe") return c.reply(req, nullptr);
    c.reply(req, {{"turn_id", "t1"}});
    // The reply is already written when the connection drops, so the prompt was accepted and the
    // follower is waiting for events. It must return an error instead of waiting for a
    // `turn_ended` that cannot come.
    c.closed = true;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "daemon connection closed");
}

TEST_F(RunnerTest, CommandsPrintWhatTheDaemonAnswers) {
  FakeDaemon d(home, [](FakeDaemon::Conn& c, const json& req) {
    std::string m = req["method"];
    // The method is tested first, so `decision` is looked up just for approvals, the requests that
    // carry it.
    if (m == "session.approve" && req["params"]["decision"] != "allow")
      return c.fail(req, "decision must be allow, allow_session or deny");
    // The reply has no `removed`, and the command prints 0 for it.
    if (m == "gc.run") return c.reply(req, {{"suspended", {"a", "b"}}});
    c.reply(req, {{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}});
  });
  // Each row is a command and its exact output. "allow" cannot come from the reply, which holds
  // just `alpha` and `zeta`; it is the decision the command was given. `Configure` prints the
  // reply itself, indented and with sorted keys.
  struct Case {
    Cmd cmd;
    std::string out;
  } cases[] = {
      {Approve{"s", "r", "allow"}, "allow\n"},
      {Abort{"s"}, "abort requested\n"},
      {tc::Close{"s"}, "closed\n"},
      {Gc{true}, "suspended 2 · removed 0\n"},
      {Configure{"s"}, "{\n  \"alpha\": {\n    \"a\": 1,\n    \"b\": 2\n  },\n  \"zeta\": 1\n}\n"},
  };
  for (auto& c : cases) {
    ::testing::internal::CaptureStdout();
    auto r = execute_cmd(c.cmd);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(out, c.out);
  }
  // The bad decision is sent and refused by the daemon, whose text becomes the error.
  auto bad = execute_cmd(Approve{"s", "r", "maybe"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "decision must be allow, allow_session or deny");
  auto reqs = d.requests();
  ASSERT_GE(reqs.size(), 5u);
  // Each case made one request, so the index here is the case's row: 3 is `Gc`, 4 is `Configure`.
  // Options that were not given to `Configure` are sent as null, not dropped.
  EXPECT_EQ(reqs[3]["params"].dump(), R"({"idle":true})");
  EXPECT_EQ(reqs[4]["params"].dump(),
            R"({"access":null,"effort":null,"model":null,"name":null,"session_id":"s"})");
}

// `history` asks for pages until one says no more follow; a daemon that
// ignores `page` answers the whole list at once and the listing is the same.
TEST_F(RunnerTest, HistoryPrintsEveryPageOnce) {
  // Enough events for three pages: the third request starts after 8192 and gets the remaining 808,
  // with `more` false.
  constexpr std::uint64_t kEvents = 9000;
  auto envelope = [](std::uint64_t seq) {
    return json{{"session_id", "s1"}, {"seq", seq}, {"ts", 1}, {"event", kind("text_delta", {{"text", "x"}})}};
  };
  std::string want;
  // Keys are expected as session_id, seq, ts, event, while the fake daemon sends them sorted by
  // name. The lines are therefore the command's own rendering, not the daemon's bytes passed
  // through.
  for (std::uint64_t i = 1; i <= kEvents; ++i)
    want += R"({"session_id":"s1","seq":)" + std::to_string(i) + R"(,"ts":1,"event":{"kind":"text_delta","text":"x"}})" + "\n";
  want += "\n";
  for (bool pages : {true, false}) {
    // A new daemon for each round rewrites `daemon.json` with its own port, and its request count
    // starts at zero.
    FakeDaemon d(home, [&](FakeDaemon::Conn& c, const json& req) {
      const json& p = req["params"];
      std::uint64_t after = p.value("after_seq", std::uint64_t{0});
      // In the second round `page` is ignored and the whole list goes out as a bare array, without
      // the object that holds `more`.
      std::uint64_t n = pages ? p.value("page", kEvents) : kEvents;
      json list = json::array();
      for (std::uint64_t i = after + 1; i <= kEvents && list.size() < n; ++i) list.push_back(envelope(i));
      if (!pages) return c.reply(req, list);
      // For an empty page the end stays at the requested position, so `last_seq` does not go
      // backwards.
      std::uint64_t last = list.empty() ? after : list.back()["seq"].get<std::uint64_t>();
      c.reply(req, {{"events", list}, {"last_seq", last}, {"more", last < kEvents}});
    });
    ::testing::internal::CaptureStdout();
    auto r = execute_cmd(History{"s1", true});
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(out, want) << (pages ? "pages" : "all at once");
    auto reqs = d.requests();
    // A repeated or skipped page would show in the output above; the count also catches a needless
    // request after the last page.
    ASSERT_EQ(reqs.size(), pages ? 3u : 1u);
    if (pages) EXPECT_EQ(reqs[2]["params"]["after_seq"], 8192);
  }
}

// The daemon writes a page's end first: `history` asks for the next page as
// soon as a page's opening is in, while the rest of it is still coming. This
// daemon holds the rest of the first page back until the next request is in.
TEST_F(RunnerTest, HistoryAsksForTheNextPageWhileAPageIsComing) {
  // Built as text because the JSON library sorts object keys: `events` would come before
  // `last_seq` and `more`, and the opening of the page would no longer tell where it ends.
  auto page = [](std::uint64_t first, std::uint64_t last, bool more) {
    std::string p =
        R"({"last_seq":)" + std::to_string(last) + R"(,"more":)" + (more ? "true" : "false") + R"(,"events":[)";
    for (std::uint64_t i = first; i <= last; ++i)
      p += (i > first ? "," : "") + std::string(R"({"session_id":"s1","seq":)") + std::to_string(i) +
           R"(,"ts":1,"event":{"kind":"text_delta","text":"word )" + std::to_string(i) + R"( "}})";
    return p + "]}";
  };
  // Wraps a page as a response without parsing it, which keeps the key order chosen above.
  auto frame = [](const json& req, const std::string& result) {
    return R"({"type":"response","id":")" + req["id"].get<std::string>() + R"(","result":)" + result + "}";
  };
  // Atomic because the answer writes them on the daemon thread while the test body reads them. The
  // second request is read inside the answer and so does not appear in `requests()`.
  std::atomic<bool> asked_early{false};
  std::atomic<std::uint64_t> asked_after{0};
  FakeDaemon d(home, [&](FakeDaemon::Conn& c, const json& req) {
    std::string first = frame(req, page(1, 300, true));
    c.ws.text(true);
    // Sends the first half as a WebSocket frame that is not the last one, so the client has a
    // message that has begun but cannot be complete.
    c.ws.write_some(false, asio::buffer(first.data(), first.size() / 2));
    // The next request, within a bound (the command that waits for the whole
    // page first never sends it).
    pollfd pfd{c.ws.next_layer().native_handle(), POLLIN, 0};
    // Waits up to 5 seconds for the socket to become readable, as the blocking read below has no
    // limit of its own. Without the bound, a client that waits for the full page and this daemon
    // would wait for each other.
    if (::poll(&pfd, 1, 5000) != 1) {
      c.closed = true;
      return;
    }
    beast::flat_buffer b;
    boost::system::error_code ec;
    c.ws.read(b, ec);
    if (ec) {
      c.closed = true;
      return;
    }
    json next = json::parse(beast::buffers_to_string(b.data()));
    asked_early = true;
    asked_after = next["params"].value("after_seq", std::uint64_t{0});
    // Finishes the first message before the second reply starts, since fragments of two messages
    // may not be mixed on one connection. The length is a subtraction so an odd size loses no
    // byte: 101 splits into 50 and 51.
    c.ws.write_some(true, asio::buffer(first.data() + first.size() / 2, first.size() - first.size() / 2));
    std::string second = frame(next, page(301, 400, false));
    c.ws.write(asio::buffer(second));
  });
  ::testing::internal::CaptureStdout();
  auto r = execute_cmd(History{"s1", false});
  std::string out = ::testing::internal::GetCapturedStdout();
  // Not fatal and placed before the check of `r`, so a client that asked late is reported as such
  // and not just as a broken connection.
  EXPECT_TRUE(asked_early);
  ASSERT_TRUE(r) << r.error();
  // 300 is the `last_seq` from the opening of the first page, known before event 300 itself had
  // been sent.
  EXPECT_EQ(asked_after, 300u);
  std::string want;
  for (int i = 1; i <= 400; ++i) want += "word " + std::to_string(i) + " ";
  // Plain mode joins the text pieces and ends the line once, so the page boundary between 300 and
  // 301 leaves no trace.
  EXPECT_EQ(out, want + "\n");
}

TEST_F(RunnerTest, SecretsFromTheEnvironmentOrStandardInput) {
  env.set("CLI_TEST_SECRET", "from-env");
  // The order of sources: a given value wins over the environment, the environment is used when
  // nothing is given, and with neither the result is a success holding no value, leaving the
  // caller to decide whether that is an error.
  auto r = resolve_secret(std::nullopt, "CLI_TEST_SECRET", "token");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, tc::Text("from-env"));
  r = resolve_secret(std::string("given"), "CLI_TEST_SECRET", "token");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, tc::Text("given"));
  env.unset("CLI_TEST_SECRET");
  r = resolve_secret(std::nullopt, "CLI_TEST_SECRET", "token");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);

  // "-" reads one line of standard input.
  int saved = ::dup(0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The 13 bytes fit in the pipe's buffer, so the write does not block although nobody reads yet.
  // The line ends in CR LF, and both characters must be missing from the secret.
  ASSERT_EQ(::write(p[1], "s3cret\r\nrest\n", 13), 13);
  ::close(p[1]);
  ::dup2(p[0], 0);
  ::close(p[0]);
  r = resolve_secret(std::string("-"), nullptr, "token");
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, tc::Text("s3cret"));
}

TEST_F(RunnerTest, ConnectNeedsACredentialBeforeAnythingElse) {
  // Either variable could stand in for the missing option, so both are cleared in case the
  // environment running the tests has them.
  env.unset("TAVIK_PAIR_CODE");
  env.unset("TAVIK_MACHINE_TOKEN");
  Connect c;
  c.url = "https://hub.example";
  auto r = execute_cmd(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pass --code <pairing code> or --token <token>");
  // Past this check the command starts a daemon; the hub link tests drive the rest.
}

}  // namespace

namespace {

// The rows differ in whether sessions are busy, whether a newer release exists and whether the
// update was done. The last row has both final flags set and reads "updated", so a finished update
// wins over an available one, also when the version goes down.
TEST(UpdateReport, TextAndJson) {
  struct Case {
    UpdateReport r;
    std::string text;
  } cases[] = {
      {{std::nullopt, "0.3.31", "0.3.31", false, false}, "tavik 0.3.31 is the newest release\n"},
      {{std::nullopt, "0.3.31", "0.4.0", true, false}, "tavik 0.4.0 is available (current 0.3.31); run `" + runner::brand::command() + " update`\n"},
      {{2, "0.3.31", "0.4.0", true, false}, "tavik 0.4.0 is available; not updating while 2 session(s) run a turn\n"},
      {{std::nullopt, "0.3.31", "0.3.0", true, true}, "updated tavik 0.3.31 → 0.3.0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_report_text(c.r), c.text);
  EXPECT_EQ(base::json::dump_pretty(update_report_json(cases[0].r)),
            "{\n  \"current\": \"0.3.31\",\n  \"latest\": \"0.3.31\",\n  \"update_available\": false,\n"
            "  \"updated\": false\n}");
  // `busy` is written just when it has a value, as the first row's JSON shows by leaving it out.
  // Keys are sorted, so it comes first here.
  EXPECT_EQ(update_report_json(cases[2].r).begin().key(), "busy");
}

// With one link a command needs no name, and with several it must be told which. Having no links
// is an empty list for disconnect but an error for computer use, which needs one target.
TEST(HubLinkTargets, WhichLinksACommandWorksOn) {
  runner::config::Config none;
  runner::config::Config one;
  one.hubs.push_back(runner::config::HubLink::make("https://a"));
  runner::config::Config three = one;
  three.hubs.push_back(runner::config::HubLink::make("https://b"));
  three.hubs.push_back(runner::config::HubLink::make("https://c"));

  using Urls = std::vector<std::string>;
  EXPECT_EQ(*disconnect_targets(none, Disconnect{}), Urls{});
  EXPECT_EQ(*disconnect_targets(one, Disconnect{}), Urls{"https://a"});
  // The extra parentheses are for the macro: commas inside braces would split the list into
  // several macro arguments.
  EXPECT_EQ(*disconnect_targets(three, Disconnect{std::nullopt, true}), (Urls{"https://a", "https://b", "https://c"}));
  // `--all` wins over a named hub, even one that is not linked.
  EXPECT_EQ(*disconnect_targets(three, Disconnect{"https://x", true}), (Urls{"https://a", "https://b", "https://c"}));
  EXPECT_EQ(*disconnect_targets(three, Disconnect{"https://b//"}), Urls{"https://b"});
  EXPECT_EQ(disconnect_targets(three, Disconnect{}).error().message(), "linked to 3 hubs; name one or pass --all");

  EXPECT_EQ(computer_use_target(none, ComputerUse{"on"}).error().message(), "not linked to any hub");
  EXPECT_EQ(*computer_use_target(one, ComputerUse{"on"}), "https://a");
  EXPECT_EQ(computer_use_target(three, ComputerUse{"off"}).error().message(), "linked to 3 hubs; name one");
  // A named hub is returned without looking it up in the config, which has no links here; just the
  // trailing slash is removed.
  EXPECT_EQ(*computer_use_target(none, ComputerUse{"off", "https://z/"}), "https://z");
}

TEST(HubLinkTexts, Lines) {
  runner::config::Config cfg;
  cfg.machine_id = "m-9";
  auto link = runner::config::HubLink::make("https://a");
  // Changes the sentence about local sessions to "it cannot see local sessions".
  link.share_local = false;
  EXPECT_EQ(connected_lines("https://a", cfg, link, false, false),
            "✓ connected to https://a\n  machine id: m-9\n"
            "  sessions it creates default to `ask` access; it cannot see local sessions\n");
  EXPECT_NE(connected_lines("https://a", cfg, link, true, true).find("  computer use (the screen) is on\n"),
            std::string::npos);
  EXPECT_EQ(disconnected_line(0), "disconnected (0 hubs left)\n");
  // One is the singular; zero takes the plural like two.
  EXPECT_EQ(disconnected_line(1), "disconnected (1 hub left)\n");
  EXPECT_EQ(disconnected_line(2), "disconnected (2 hubs left)\n");
  EXPECT_EQ(computer_use_lines(ComputerUse{"on"}, "https://a", true), "computer use is on for https://a\n");
  // The last argument decides on the X11 note. It matters when computer use is turned on; turning
  // it off gives no note even with the same false.
  EXPECT_EQ(computer_use_lines(ComputerUse{"on"}, "https://a", false),
            "computer use is on for https://a\nnote: computer use works on an X11 desktop only\n");
  EXPECT_EQ(computer_use_lines(ComputerUse{"off"}, "https://a", false), "computer use is off for https://a\n");
}

}  // namespace
