// Computer-use tools through the real daemon, its helper processes and the
// scripted desktop, and a real program under Xvfb.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "runner/computer/x11_desktop.h"
#include "runner/machine/computer.h"
#include "runner/session/tests/e2e_support.h"
#include "testing/support/children.h"
#include "testing/support/window_manager.h"
#include "testing/support/prerequisite.h"

namespace {

using namespace runner::testing;
using ::testing::HasSubstr;

// Builds the script that stands in for a desktop. Its parts refer to each other by number: pid 101
// owns window 11, `ax_windows` gives that pid root element 1, and element 1 points back to window
// 11 and on to children 2 and 3. The outline test expects the buttons as [2] and [3], and other
// tests press element 2, so adding or reordering elements here changes what they must ask for.
json desk(bool exit_on_press = false) {
  json s = json::parse(R"({
    "apps": [{"pid": 101, "bundle_id": "com.example.notes", "names": ["Notes"]}],
    "windows": [{"owner_pid": 101, "number": 11, "owner_name": "Notes", "bounds": [0, 0, 800, 600]}],
    "ax_windows": {"101": [1]},
    "captures": {"11": [800, 600]},
    "elements": {
      "1": {"role": "AXWindow", "title": "Doc", "frame": [0, 0, 800, 600], "window_number": 11, "children": [2, 3]},
      "2": {"role": "AXButton", "title": "Save", "frame": [10, 10, 60, 20], "actions": ["AXPress"]},
      "3": {"role": "AXButton", "title": "Quit", "frame": [80, 10, 60, 20], "actions": ["AXPress"]}
    }})");
  // With this key set, the helper process exits when a press is performed, which gives a test a
  // death in the middle of a request at a known point.
  if (exit_on_press) s["exit_on_action"] = "AXPress";
  return s;
}

class ComputerE2E : public SessionE2E {
 protected:
  // The order matters: the script and both environment variables must be in place before the
  // daemon starts, because it and the helpers it launches take their environment from this
  // process.
  void SetUp() override {
    SessionE2E::SetUp();
    write(desk());
    fake = std::make_unique<corvane_testing::ScopedEnv>("TAVIK_COMPUTER_FAKE", (home.root / "desk.json").string());
    variant = std::make_unique<corvane_testing::ScopedEnv>("CORVANE_TEST_HOST_EXE", (host_exe().parent_path() / "corvane-host-test").string());
    start_daemon();
    c = connect();
  }
  // The temporary stream is closed at the end of the statement, so the whole file is on disk
  // before the next request can start a helper that reads it. Each call replaces the previous
  // script.
  void write(const json& j) { std::ofstream(home.root / "desk.json") << j.dump(); }
  // Sends one tool call aimed at the scripted Notes app. `args` is taken by value so that `app`
  // can be added without touching the caller's object. `session` names the conversation, which is
  // what stops apply to. Failures come back in the result instead of ending the test, since
  // several tests expect them.
  base::Result<json> call(const std::string& tool, json args, const std::string& session = "c1") {
    args["app"] = "com.example.notes";
    return c->request("tools.call", {{"name", tool}, {"arguments", args}, {"session", session}, {"images", true}});
  }

  // Members are destroyed in reverse order, so the connection goes before the environment
  // settings, and all of them before the base class's own members.
  std::unique_ptr<corvane_testing::ScopedEnv> fake, variant;
  std::unique_ptr<Conn> c;
};

TEST_F(ComputerE2E, StateOutlineStalenessAndRepeatedPictures) {
  json list = c->ok("tools.list");
  std::vector<std::string> names;
  for (const auto& t : list) names.push_back(t["name"]);
  EXPECT_THAT(names, ::testing::Contains("computer_steps"));
  auto apps = c->request("tools.call", {{"name", "computer_list_apps"}, {"arguments", json::object()}});
  ASSERT_TRUE(apps) << apps.error().chain();
  EXPECT_EQ((*apps)["apps"][0]["blocked"], false);

  // Keeps the first reply, because its `state_id` serves below as the outdated one once a second
  // state has been taken.
  auto first = call("computer_get_state", json::object());
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ((*first)["tree"], "window \"Doc\" [1]\n  button \"Save\" [2]\n  button \"Quit\" [3]\n");
  ASSERT_TRUE((*first)["images"][0].contains("data"));
  auto second = call("computer_get_state", json::object());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["images"][0]["unchanged"], true) << "the same picture twice is marked, not sent again";

  // The second `computer_get_state` made the first id outdated, so the click is refused even
  // though element 2 still exists. The refusal arrives as a successful reply with an `error`
  // field, and it carries a current `state_id` that the next call can use.
  auto stale = call("computer_click", {{"element", 2}, {"state_id", (*first)["state_id"]}});
  ASSERT_TRUE(stale) << stale.error().chain();
  EXPECT_EQ((*stale)["error"], "stale_state");

  // The outline has only elements 1 to 3, so the click on 9 must fail. The run ends there: `steps`
  // holds just the wait that finished, the error counts steps from 1 and so says step 2, and the
  // valid click on element 2 is not reported as done.
  json steps = json::array({{{"tool", "computer_wait"}, {"args", {{"ms", 10}}}},
                            {{"tool", "computer_click"}, {"args", {{"element", 9}}}},
                            {{"tool", "computer_click"}, {"args", {{"element", 2}}}}});
  auto ran = call("computer_steps", {{"steps", steps}, {"state_id", (*stale)["state_id"]}});
  ASSERT_TRUE(ran) << ran.error().chain();
  EXPECT_EQ((*ran)["steps"], json::array({"waited 10ms"}));
  EXPECT_THAT((*ran)["step_error"].get<std::string>(), HasSubstr("step 2 (computer_click): stale_state: element 9"));
}

// Covers both sources of a stop, told apart by their messages. The key in the stops file is joined
// from two strings because a hex escape takes in every hex digit that follows, so "\x01c2" written
// as one literal would not mean the byte 1 followed by "c2".
TEST_F(ComputerE2E, StopsFromTheDaemonAndFromTheScreen) {
  // A Stop pressed on the screen, kept in the file before the helper started.
  std::ofstream(home.home / "computer-stops.json") << json{{std::string("\x01") + "c2", {{"turn", nullptr}, {"at", 4000000000}}}}.dump();
  ASSERT_TRUE(c->request("computer.stop", {{"session", "c1"}}));
  auto stopped = call("computer_get_state", json::object());
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().message(), HasSubstr("stopped_by_user"));
  EXPECT_TRUE(call("computer_get_state", json::object(), "other")) << "another conversation goes on";
  // The stop on c1 holds until this reset; the next call on the same conversation then works
  // again.
  ASSERT_TRUE(c->request("computer.reset", {{"session", "c1"}}));
  EXPECT_TRUE(call("computer_get_state", json::object()));

  // This is the first request made for c2, so the refusal can only come from the stops file and
  // not from a `computer.stop` request.
  auto screen = call("computer_get_state", json::object(), "c2");
  ASSERT_FALSE(screen);
  EXPECT_THAT(screen.error().message(), HasSubstr("stopped_by_user: the person pressed Stop on their screen"));
}

TEST_F(ComputerE2E, AHelperThatDiesMidRequestFailsOnlyThatRequest) {
  // Helpers start at their first request and read the script then.
  write(desk(true));
  // Starts the helper with the exiting script. Reading the state presses nothing, so the helper
  // survives until the click.
  ASSERT_TRUE(call("computer_get_state", json::object()));
  auto killed = call("computer_click", {{"element", 2}, {"return_state", false}});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "the computer-use helper exited");
  // The ordinary script must be back before the next request, since that request starts the
  // replacement helper.
  write(desk());
  auto again = call("computer_get_state", json::object());
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ((*again)["state_id"], "s1") << "a new helper starts with an empty state table";
}

TEST_F(ComputerE2E, AnOverlongReplyDropsTheHelperAndFailsTheRequest) {
  json big = desk();
  // The title appears in the outline, so it alone pushes the reply line over the limit, whatever
  // else the reply holds. The call leaves out the screenshot, so the picture plays no part in the
  // length.
  big["elements"]["1"]["title"] = std::string(runner::machine::computer::kMaxReplyLine + 1024, 't');
  write(big);
  auto r = call("computer_get_state", {{"screenshot", false}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("reply is longer than"));
  write(desk());
  auto again = call("computer_get_state", {{"screenshot", false}});
  ASSERT_TRUE(again) << again.error().chain();
  // An id of s1 shows that a new helper answered: the numbering starts afresh with each helper
  // process.
  EXPECT_EQ((*again)["state_id"], "s1") << "the helper was dropped";
}

// A plain GET of /health; its status line, or "" when no answer came within `bound`.
std::string health(std::uint16_t port, std::chrono::milliseconds bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string rq = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // A refused connection and a short write both count as no answer, and the descriptor is closed
  // here because `first_line` is not reached.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::write(fd, rq.data(), rq.size()) != static_cast<ssize_t>(rq.size())) {
    ::close(fd);
    return "";
  }
  std::string line = corvane_testing::first_line(fd, bound);  // closes fd
  // HTTP lines end in "\r\n", so "HTTP/1.1 200 OK\r" is trimmed to "HTTP/1.1 200 OK" for the
  // caller's exact comparison.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The daemon offers the computer tools only while a display answers, so the presence of this one
// name tells the test what the daemon currently believes about the display.
bool lists_computer_tools(const json& list) {
  for (const auto& t : list)
    if (t.value("name", "") == "computer_list_apps") return true;
  return false;
}

// A stopped X server must not stop the daemon: display probes run on a
// thread of their own with a time limit.
TEST(FrozenDisplay, HealthAndPingAnswerWhileTheXServerIsStopped) {
  corvane_testing::GroupChild xvfb;
  std::string display = corvane_testing::start_xvfb(xvfb);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start (scripts/setup.sh installs it)";
  TempHome home;
  DaemonProcess daemon(home, {}, {{"DISPLAY", display}, {"TAVIK_COMPUTER_FAKE", std::nullopt},
                                  {"TAVIK_NO_LOGIN_SHELL", "1"}});
  ASSERT_TRUE(daemon.wait_ready()) << daemon.err();
  json d = json::parse(corvane_testing::read_file(home.home / "daemon.json"));
  auto port = d["port"].get<std::uint16_t>();
  std::string token = d["token"];
  Runtime rt;
  // Opens a separate connection at each call. It throws on failure because gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  auto open = [&] {
    auto c = rt.run(runner::client::Client::connect(port, token));
    if (!c) throw std::runtime_error(c.error().chain());
    return std::make_unique<Conn>(rt, std::move(*c));
  };
  auto watcher = open();
  EXPECT_TRUE(corvane_testing::eventually([&] { return lists_computer_tools(watcher->ok("tools.list")); }, 10s, 100ms));

  // SIGSTOP freezes the server without closing its sockets, so a client waits for a reply instead
  // of getting an error. That is the case that could hang a daemon.
  ASSERT_EQ(::kill(xvfb.pid, SIGSTOP), 0);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  std::vector<std::unique_ptr<Conn>> conns;
  // All connections are opened before any thread starts, so the vector no longer grows while
  // threads index into it, and each caller has a connection to itself.
  for (int i = 0; i < 12; ++i) conns.push_back(open());
  for (int i = 0; i < 12; ++i)
    callers.emplace_back([&, i] {
      while (!done) {
        try {
          if (conns[i]->request("tools.list")) ++answered;
        } catch (const std::exception&) {
          return;  // a call that took over a minute; the checks below fail
        }
      }
    });
  // Past the probe's limit and its keep time, so that stale and fresh probes
  // are both asked while the server stays stopped.
  auto until = std::chrono::steady_clock::now() + runner::computer::kProbeLimit + runner::computer::kProbeKeep + 1s;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(health(port, 3s), "HTTP/1.1 200 OK") << "round " << rounds;
    auto start = std::chrono::steady_clock::now();
    auto pong = watcher->request("ping");
    EXPECT_TRUE(pong) << (pong ? "" : pong.error().chain());
    EXPECT_TRUE(pong);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "ping waited on the display";
    ++rounds;
  }
  // With the kept probe result expired and new probes timing out, the tools must leave the list.
  EXPECT_TRUE(corvane_testing::eventually([&] { return !lists_computer_tools(watcher->ok("tools.list")); }, 5s, 100ms))
      << "a display that does not answer is not offered";
  // The callers loop until this is set, so it must come before the joins.
  done = true;
  for (auto& t : callers) t.join();
  // With 12 callers, more than 12 answers means that at least one of them was answered twice while
  // the server was stopped.
  EXPECT_GT(answered.load(), 12);

  ::kill(xvfb.pid, SIGCONT);
  EXPECT_TRUE(corvane_testing::eventually([&] { return lists_computer_tools(watcher->ok("tools.list")); }, 15s, 200ms))
      << "the display is offered again once it answers";
}

// Programs nobody here wrote, under Xvfb, through the product executable: one
// on the person's blocked list, one the built-in list blocks by the name the
// computer layer gives it (a terminal, known by its desktop entry); the
// listing marks each and a call on it is refused with the code word, its
// name and its id.
TEST(BlockedApp, ARealProgramOnTheBlockedListIsRefusedByNameAndId) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* config;
    std::string id;  // the prefix of its id: the entry or the program
    std::optional<std::string> refusal;
  } cases[] = {
      {"on the person's list", {"zenity", "--info", "--text", "hello"},
       R"({"port": 0, "computer": {"blocked_apps": ["zenity"]}})", "zenity",
       "app_blocked: computer use never operates Zenity (zenity)"},
      {"a terminal on the built-in list", {"qterminal"}, R"({"port": 0})", "qterminal", std::nullopt},
  };
  // Checked before anything is started, so a missing program is reported as such and not as an app
  // that was never listed.
  for (const char* program : {"/usr/bin/zenity", "/usr/bin/qterminal"})
    if (!fs::exists(program)) CORVANE_PREREQUISITE_MISSING(std::string(program) + " is not installed (scripts/setup.sh)");
  // Each case gets its own X server, home and daemon, so one case's window or configuration cannot
  // affect the other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane_testing::GroupChild xvfb;
    std::string display = corvane_testing::start_xvfb(xvfb);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start (scripts/setup.sh installs it)";
    TempHome home;
    // A window mapped before openbox took the screen is never managed nor listed.
    corvane_testing::GroupChild wm;
    ASSERT_EQ(corvane_testing::start_openbox(wm, {{"DISPLAY", display}}, home.home / "openbox.log"), "");
    corvane_testing::GroupChild app(c.argv, {{"DISPLAY", display}, {"HOME", home.home.string()}});
    ASSERT_GT(app.pid, 0);
    // Written before the daemon is started below, so that the blocked list is there when it reads
    // its configuration.
    home.write_config(c.config);
    DaemonProcess daemon(home, {}, {{"DISPLAY", display}, {"TAVIK_COMPUTER_FAKE", std::nullopt},
                                    {"TAVIK_NO_LOGIN_SHELL", "1"}});
    ASSERT_TRUE(daemon.wait_ready()) << daemon.err();
    json d = json::parse(corvane_testing::read_file(home.home / "daemon.json"));
    Runtime rt;
    auto client = rt.run(runner::client::Client::connect(d["port"].get<std::uint16_t>(), d["token"].get<std::string>()));
    ASSERT_TRUE(client.ok()) << client.error().chain();
    Conn conn(rt, std::move(*client));
    json listed;
    std::string seen;
    // The program may take a while to map its window, so the listing is polled. `listed` stays
    // null until an id with the expected prefix appears, and `seen` keeps the latest answer for
    // the failure message. A prefix lets "qterminal" match "qterminal.desktop" as well.
    ASSERT_TRUE(corvane_testing::eventually([&] {
      auto apps = conn.request("tools.call", {{"name", "computer_list_apps"}, {"arguments", json::object()}});
      seen = apps ? apps->dump() : apps.error().chain();
      if (!apps) return false;
      for (const auto& a : (*apps)["apps"])
        if (a.value("bundle_id", "").starts_with(c.id)) listed = a;
      return listed.is_object();
    }, 60s, 200ms)) << c.id << " never listed: " << seen;
    EXPECT_EQ(listed["blocked"], true) << listed.dump();
    std::string id = listed["bundle_id"];
    // Uses the id exactly as listed, since `c.id` may be only its beginning.
    auto refused = conn.request("tools.call", {{"name", "computer_get_state"}, {"arguments", {{"app", id}}}, {"session", "c1"}});
    ASSERT_FALSE(refused.ok()) << refused->dump().substr(0, 300);
    // The full text is compared only where the case gives it; the two checks after this hold for
    // both programs.
    if (c.refusal) {
      EXPECT_EQ(refused.error().chain(), *c.refusal);
    }
    EXPECT_TRUE(refused.error().chain().starts_with("app_blocked: computer use never operates ")) << refused.error().chain();
    EXPECT_NE(refused.error().chain().find("(" + id + ")"), std::string::npos) << refused.error().chain();
  }
}

}  // namespace
