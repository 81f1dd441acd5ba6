// The real executable at a real terminal: each test drives `corvane-host` in a
// private tmux server with a home of its own, the daemon it starts included.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/support/children.h"
#include "testing/support/prerequisite.h"
#include "testing/support/support.h"


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using corvane_testing::TempDir;

fs::path build_dir() {
  const char* b = std::getenv("CORVANE_BUILD_DIR");
  return fs::path(b ? b : ".");
}
fs::path host_binary() { return build_dir() / "corvane_host" / "corvane-host"; }
fs::path fake_claude() { return build_dir() / "testing" / "fakes" / "fake-claude"; }

struct Ran {
  int code = -1;  // -1: killed at the deadline; 128 + the signal that ended it
  std::string out;
};

// Runs argv with its output captured, killed when `bound` passes.
Ran run(const std::vector<std::string>& argv, std::chrono::milliseconds bound = 10s) {
  base::process::Command cmd(argv.at(0));
  cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto c = corvane_testing::run_captured(std::move(cmd), bound);
  return Ran{c.code, std::move(c.output)};
}

// Fields of /proc/<pid>/stat after the name: state, ppid, pgrp, session, tty_nr.
struct ProcStat {
  char state = '?';
  long ppid = 0, pgrp = 0, session = 0, tty = 0;
};
std::optional<ProcStat> proc_stat(pid_t pid) {
  auto text = corvane_testing::try_read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  std::istringstream in(text->substr(text->rfind(')') + 1));
  ProcStat st;
  in >> st.state >> st.ppid >> st.pgrp >> st.session >> st.tty;
  return st;
}
// Running or sleeping: neither gone nor a zombie waiting for a reaper.
bool running(pid_t pid) {
  auto st = proc_stat(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

// A private tmux server whose panes run a login bash, as a person's account
// on a stock Debian system does: a home of its own whose ~/.profile sources
// ~/.bashrc and exports the test's environment. Nothing turns the daemon's
// login-shell probe off: it runs this same profile.
class Terminal {
 public:
  Terminal(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& env)
      : socket_((dir.path() / ("tmux-" + std::to_string(counter_++))).string()) {
    fs::path person = dir.path() / "person";
    fs::create_directories(person);
    std::string profile = "# ~/.profile: executed by the command interpreter for login shells.\n";
    profile += "export PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin") + "\n";
    for (const auto& [k, v] : env) profile += "export " + k + "='" + v + "'\n";
    profile += "if [ -n \"$BASH_VERSION\" ]; then\n  if [ -f \"$HOME/.bashrc\" ]; then . \"$HOME/.bashrc\"; fi\nfi\n";
    std::string bashrc =
        "# ~/.bashrc: executed by bash(1) for non-login shells.\n"
        "case $- in\n  *i*) ;;\n  *) return;;\nesac\n"
        "HISTCONTROL=ignoreboth\nshopt -s checkwinsize\nPS1='$ '\n"
        "alias host=\"$PATH_TO_HOST\"\n";
    std::ofstream(person / ".profile") << profile;
    std::ofstream(person / ".bashrc") << bashrc;
    shell_ = "env HOME='" + person.string() + "' SHELL=/bin/bash bash -l";
    auto r = run({"tmux", "-S", socket_, "-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "50", shell_});
    ok_ = r.code == 0;
    if (!ok_) error_ = r.out;
  }
  // Closes the terminal the way a person closing the window does: the server
  // goes, each pane's shell gets its hang-up.
  void close() { (void)run({"tmux", "-S", socket_, "kill-server"}); }
  ~Terminal() { (void)run({"tmux", "-S", socket_, "kill-server"}); }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // A second pane beside the first; its index.
  int split() {
    (void)run({"tmux", "-S", socket_, "split-window", "-d", "-t", "0", shell_});
    return ++panes_;
  }
  void type(const std::string& text, int pane = 0) {
    (void)run({"tmux", "-S", socket_, "send-keys", "-t", target(pane), "-l", text});
    (void)run({"tmux", "-S", socket_, "send-keys", "-t", target(pane), "Enter"});
  }
  // The program in the pane's foreground ("bash" when the shell waits for input).
  std::string foreground(int pane = 0) {
    auto r = run({"tmux", "-S", socket_, "display-message", "-p", "-t", target(pane), "#{pane_current_command}"});
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  void key(const std::string& k, int pane = 0) { (void)run({"tmux", "-S", socket_, "send-keys", "-t", target(pane), k}); }
  std::string screen(int pane = 0) {
    return run({"tmux", "-S", socket_, "capture-pane", "-p", "-J", "-S", "-300", "-t", target(pane)}).out;
  }
  // Waits until the pane shows `pattern` (a regular expression); the screen, or nothing at the deadline.
  std::optional<std::string> wait_for(const std::string& pattern, int pane = 0, std::chrono::milliseconds bound = 20s) {
    std::regex re(pattern);
    std::string s;
    bool seen = corvane_testing::eventually(
        [&] {
          s = screen(pane);
          return std::regex_search(s, re);
        },
        bound, 50ms);
    last_ = s;
    if (!seen) return std::nullopt;
    return s;
  }
  // Runs a command line in the pane and waits for its exit status.
  std::optional<int> command(const std::string& line, int pane = 0, std::chrono::milliseconds bound = 20s) {
    std::string mark = "rc" + std::to_string(marks_++) + "=";
    type(line + "; echo " + mark + "$?", pane);
    auto s = wait_for(mark + "[0-9]+", pane, bound);
    if (!s) return std::nullopt;
    std::smatch m;
    std::regex re(mark + "([0-9]+)");
    std::string text = *s;
    // The typed line holds the mark too; the echo's output is the last match.
    std::optional<int> code;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
      code = std::stoi((*it)[1]);
    return code;
  }
  const std::string& last() const { return last_; }

 private:
  std::string target(int pane) const { return "0." + std::to_string(pane); }
  static inline int counter_ = 0;
  std::string socket_, shell_, error_, last_;
  fs::path rcfile_;
  bool ok_ = false;
  int panes_ = 0;
  int marks_ = 0;
};

class CliTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run({"tmux", "-V"}).code != 0) CORVANE_PREREQUISITE_MISSING("tmux is not installed; run scripts/setup.sh");
    home = dir.path() / "home";
    work = dir.path() / "work";
    fs::create_directories(work);
    script = dir.path() / "script.json";
    set_script(json{{"turns", json::array({json::array({json{{"text", "pong from the fake"}}})})}});
    wrapper = dir.write("claude",
                        "#!/bin/sh\nexec '" + fake_claude().string() + "' --fake-script '" + script.string() + "' \"$@\"\n",
                        0755);
    env = {{"TAVIK_HOME", home.string()},     {"TAVIK_PORT", "0"},
           {"TAVIK_CLAUDE_BIN", wrapper.string()}, {"PATH_TO_HOST", host_binary().string()}};
    // Stand-in keep-awake inhibitor, found first on the person's PATH: notes its pid and holds.
    fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    dir.write("bin/systemd-inhibit", "#!/bin/sh\necho $$ > '" + (dir.path() / "inhibit.pid").string() +
                                         "'\nexec sleep 300\n", 0755);
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // Installed as a person has it: the program on PATH too, so its hints name it plainly.
    env.emplace_back("PATH", bin.string() + ":" + host_binary().parent_path().string() + ":" + path);
    term = std::make_unique<Terminal>(dir, env);
    ASSERT_TRUE(term->ok()) << term->error();
    for (const auto& [k, v] : env) env_scope.set(k, v);  // for the commands the test runs itself
    ASSERT_EQ(term->command("cd '" + work.string() + "'"), 0);
  }
  void TearDown() override {
    // The daemon this test started goes with it, however the test ended.
    if (auto pid = daemon_pid()) {
      ::kill(*pid, SIGTERM);
      corvane_testing::eventually([&] { return !running(*pid); }, 10s, 20ms);
      if (running(*pid)) ::kill(*pid, SIGKILL);
    }
    term.reset();
  }

  void set_script(const json& j) const { std::ofstream(script) << j.dump(); }

  // Waits for the stand-in inhibitor to run; its pid into `pid`.
  bool held_inhibitor(pid_t& pid) const {
    pid = -1;
    return corvane_testing::eventually(
        [&] {
          auto text = corvane_testing::try_read_file(dir.path() / "inhibit.pid");
          if (!text || text->empty()) return false;
          pid = static_cast<pid_t>(std::stol(*text));
          return running(pid);
        },
        20s, 50ms);
  }

  std::optional<pid_t> daemon_pid() const {
    auto text = corvane_testing::try_read_file(home / "daemon.json");
    if (!text) return std::nullopt;
    auto j = json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("pid") || !j["pid"].is_number_integer()) return std::nullopt;
    return static_cast<pid_t>(j["pid"].get<int>());
  }

  TempDir dir{"cli-e2e"};
  fs::path home, work, script, wrapper;
  std::vector<std::pair<std::string, std::string>> env;
  std::unique_ptr<Terminal> term;
  corvane_testing::EnvScope env_scope;
};

TEST_F(CliTerminal, RootHelpAndBareCommand) {
  auto rc = term->command("host");
  ASSERT_EQ(rc, 2) << term->last();
  std::string s = term->last();
  EXPECT_NE(s.find("Corvane Host: run local coding agents for a remote web app"), std::string::npos) << s;
  EXPECT_NE(s.find("computer-use"), std::string::npos) << s;
  EXPECT_EQ(s.find("  ls "), std::string::npos) << s;
  ASSERT_EQ(term->command("clear; host --help | head -3"), 0);
  EXPECT_NE(term->last().find("Usage: corvane-host"), std::string::npos) << term->last();
  ASSERT_EQ(term->command("clear; host --version"), 0);
  // The host's own version (its product's), which setup compares between copies.
  EXPECT_NE(term->last().find("corvane-host 0.1.0+"), std::string::npos) << term->last();
}

// `--help` helps, for every command, and runs nothing: no migration, no setup.
TEST_F(CliTerminal, HelpOfEveryCommandHelpsAndRunsNothing) {
  struct Case {
    const char* line;
    const char* says;
  } cases[] = {
      {"host migrate --help", "Usage: corvane-host migrate"},
      {"host migrate -h", "Usage: corvane-host migrate"},
      {"host setup --help", "Usage: corvane-host setup [OPTIONS]"},
      {"host setup --rename --help", "--code <CODE>"},
      {"host agents --help", "Usage: corvane-host agents"},
      {"host update --help", "--check"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(term->command(std::string("clear; ") + c.line), 0) << c.line << "\n" << term->last();
    EXPECT_NE(term->last().find(c.says), std::string::npos) << c.line << "\n" << term->last();
    for (const char* ran : {"nothing to move", "moved ", "not moved"})
      EXPECT_EQ(term->last().find(ran), std::string::npos) << c.line << "\n" << term->last();
  }
  EXPECT_FALSE(daemon_pid()) << "help started a daemon";
}

// A plain command answers on its own lines: no daemon log line among them,
// and JSON when asked for JSON, a failure included.
TEST_F(CliTerminal, PlainCommandsKeepLogLinesOffTheTerminalAndJsonStaysJson) {
  auto log_line = std::regex(R"((^|\n)\d{4}-\d\d-\d\dT[0-9:.]+Z (INFO|WARN|DEBUG) )");
  ASSERT_EQ(term->command("clear; host agents 2>&1 >/dev/null | tee '" + (dir.path() / "agents.err").string() + "'", 0, 60s), 0)
      << term->last();
  std::string err = corvane_testing::try_read_file(dir.path() / "agents.err").value_or("");
  EXPECT_FALSE(std::regex_search(err, log_line)) << err;
  // The host has no release channel of its own: the check fails, and says so in JSON.
  auto rc = term->command("clear; host update --check --json > '" +
                              (dir.path() / "update.json").string() + "'",
                          0, 60s);
  ASSERT_TRUE(rc) << term->last();
  EXPECT_NE(*rc, 0) << term->last();
  auto text = corvane_testing::try_read_file(dir.path() / "update.json").value_or("");
  auto j = json::parse(text, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << text;
  EXPECT_TRUE(j.contains("error")) << text;
  EXPECT_TRUE(j.contains("current")) << text;
}

TEST_F(CliTerminal, UsageErrorsExitTwo) {
  struct Case {
    const char* line;
    const char* says;
  } cases[] = {
      {"host daemon --port 65536", "--port"},
      {"host daemon --port 0x1f", "--port"},
      {"host run", "agent"},
      {"host computer-use ON", "state"},
      {"host connect https://h --code a --token b", "excludes"},
      {"host frobnicate", "frobnicate"},
      // The host's own commands too: an unknown word runs nothing.
      {"host migrate --bogus", "unexpected argument '--bogus'"},
      {"host setup --bogus", "unexpected argument '--bogus'"},
      {"host setup --hub", "unexpected argument '--hub'"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(term->command(std::string("clear; ") + c.line), 2) << c.line << "\n" << term->last();
    EXPECT_NE(term->last().find(c.says), std::string::npos) << c.line << "\n" << term->last();
  }
  EXPECT_FALSE(daemon_pid()) << "a usage error started a daemon";
}

TEST_F(CliTerminal, StartedDaemonHasItsOwnGroupAndSurvivesCtrlC) {
  ASSERT_EQ(term->command("host status --json | grep running"), 0);
  EXPECT_NE(term->last().find("\"running\": false"), std::string::npos) << term->last();
  // A descriptor the shell holds open must not reach the daemon.
  ASSERT_EQ(term->command("exec 9>'" + (dir.path() / "held-open").string() + "'"), 0);
  // Ctrl-C goes to the terminal's foreground group: the command, not the daemon it started.
  term->type("clear; host start && sleep 60");
  ASSERT_TRUE(term->wait_for("daemon running on 127\\.0\\.0\\.1:[0-9]+ \\(pid [0-9]+\\)")) << term->last();
  auto pid = daemon_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(::getpgid(*pid), *pid);
  EXPECT_NE(::getpgid(*pid), ::getpgid(0));
  // The key goes to whatever holds the terminal: wait until that is the sleep.
  ASSERT_TRUE(corvane_testing::eventually([&] { return term->foreground() == "sleep"; }, 20s, 50ms))
      << term->foreground();
  term->key("C-c");
  ASSERT_EQ(term->command("true"), 0);
  EXPECT_TRUE(running(*pid));
  // Only the three standard streams came from the command line.
  auto fds = run({"ls", "-l", "/proc/" + std::to_string(*pid) + "/fd"}).out;
  EXPECT_NE(fds.find("0 -> /dev/null"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("/dev/pts"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("held-open"), std::string::npos) << fds;
  EXPECT_EQ(fs::status(home).permissions() & fs::perms::all, fs::perms::owner_all);

  ASSERT_EQ(term->command("clear; host status --json"), 0);
  std::string s = term->last();
  EXPECT_NE(s.find("\"running\": true"), std::string::npos) << s;
  EXPECT_NE(s.find("\"pid\": " + std::to_string(*pid)), std::string::npos) << s;
  // One program, one version: the one `--version` says, with its build stamp.
  ASSERT_EQ(term->command("clear; host --version"), 0);
  EXPECT_NE(term->last().find("corvane-host " CORVANE_EXPECTED_VERSION), std::string::npos) << term->last();
  ASSERT_EQ(term->command("clear; host status"), 0);
  EXPECT_NE(term->last().find("daemon:   running · v" CORVANE_EXPECTED_VERSION " · "), std::string::npos)
      << term->last();

  ASSERT_EQ(term->command("clear; host stop"), 0);
  EXPECT_NE(term->last().find("daemon stopped"), std::string::npos) << term->last();
  EXPECT_FALSE(running(*pid));
  ASSERT_EQ(term->command("clear; host stop"), 0);
  EXPECT_NE(term->last().find("daemon is not running"), std::string::npos) << term->last();
}

json approval_script() {
  return json{{"turns", json::array({json::array(
                            {json{{"text", "let me write it"}},
                             json{{"tool", {{"name", "Bash"}, {"id", "toolu_1"}, {"input", {{"command", "echo hi > out.txt"}}}}},
                                  {"output", "(Bash completed with no output)"}},
                             json{{"text", "tool finished"}}})})}};
}

TEST_F(CliTerminal, RunStreamsTextAndAsksTheQuestion) {
  set_script(approval_script());
  term->type("clear; host run claude --access ask -s first write the file; echo rc=$?");
  ASSERT_TRUE(term->wait_for("allow Bash: .* \\? \\[a\\]llow / allow for \\[s\\]ession / \\[d\\]eny: ")) << term->last();
  EXPECT_NE(term->last().find("let me write it"), std::string::npos) << term->last();
  EXPECT_NE(term->last().find("⏺ Bash echo hi > out.txt"), std::string::npos) << term->last();
  term->type("a");
  ASSERT_TRUE(term->wait_for("rc=[0-9]+")) << term->last();
  std::string s = term->last();
  EXPECT_NE(s.find("tool finished"), std::string::npos) << s;
  EXPECT_NE(s.find("rc=0"), std::string::npos) << s;
  EXPECT_TRUE(std::regex_search(s, std::regex("session [0-9a-f]+ · continue: corvane-host send first \"…\""))) << s;
}

TEST_F(CliTerminal, OneCtrlCInterruptsAndTheAbortedTurnExits130) {
  set_script(json{{"turns", json::array({json::array({json{{"text", "working on it"}}, json{{"wait_interrupt", true}}})})}});
  term->type("clear; host run claude -s slow take your time; echo rc=$?");
  ASSERT_TRUE(term->wait_for("working on it")) << term->last();
  term->key("C-c");
  ASSERT_TRUE(term->wait_for("rc=[0-9]+")) << term->last();
  std::string s = term->last();
  EXPECT_NE(s.find("[interrupting… press Ctrl-C again to quit]"), std::string::npos) << s;
  EXPECT_NE(s.find("rc=130"), std::string::npos) << s;
}

TEST_F(CliTerminal, PipedPromptIsNotAskedAndIsApprovedFromAnotherPane) {
  set_script(approval_script());
  term->type("clear; echo 'write the file' | host run claude --access ask -s piped; echo rc=$?");
  ASSERT_TRUE(term->wait_for("\\[permission\\] Bash: .* \\(corvane-host approve [0-9a-f]+ [0-9a-f]+ allow\\|deny\\)"))
      << term->last();
  std::smatch m;
  std::string s = term->last();
  ASSERT_TRUE(std::regex_search(s, m, std::regex("approve ([0-9a-f]+) ([0-9a-f]+) allow")));
  EXPECT_EQ(s.find("[a]llow"), std::string::npos) << s;
  int other = term->split();
  ASSERT_EQ(term->command("host approve " + m[1].str() + " " + m[2].str() + " allow", other), 0) << term->last();
  ASSERT_TRUE(term->wait_for("rc=[0-9]+")) << term->last();
  s = term->last();
  EXPECT_NE(s.find("tool finished"), std::string::npos) << s;
  EXPECT_NE(s.find("rc=0"), std::string::npos) << s;
}

// As root the real claude will not skip its permission prompts, which full
// access (the default) asks of it: the turn fails with claude's refusal, and
// the person is told why and what to pass. claude refuses before it reads or
// sends anything; it still runs offline.
TEST_F(CliTerminal, FullAccessAsRootSaysWhyClaudeRefusesAndWhatToPass) {
  if (::geteuid() != 0) CORVANE_PREREQUISITE_MISSING("claude refuses its permission switch only to root");
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  ASSERT_TRUE(src) << "CORVANE_SOURCE_DIR is set by ctest";
  fs::path claude = fs::path(src) / "testing/peers/node_modules/@anthropic-ai/claude-code-linux-x64/claude";
  if (!fs::exists(claude)) CORVANE_PREREQUISITE_MISSING("the claude peer is not installed; run scripts/setup.sh");
  fs::path offline = fs::path(src) / "testing/netns/run-offline.sh";
  auto real = dir.write("real-claude", "#!/bin/sh\nexec '" + offline.string() + "' '" + claude.string() + "' \"$@\"\n", 0755);
  ASSERT_EQ(term->command("unset IS_SANDBOX; export TAVIK_CLAUDE_BIN='" + real.string() + "'"), 0);
  auto rc = term->command("clear; host run claude -s rooted say hello", 0, 60s);
  ASSERT_TRUE(rc) << term->last();
  EXPECT_NE(*rc, 0) << term->last();
  std::string s = term->last();
  EXPECT_NE(s.find("cannot be used with root/sudo privileges"), std::string::npos) << s;
  EXPECT_NE(s.find("claude refuses full access to a session run as root; create the session with `--access ask`"),
            std::string::npos)
      << s;
}

TEST_F(CliTerminal, SessionsHistoryAndStatus) {
  ASSERT_EQ(term->command("clear; host sessions"), 0) << term->last();
  EXPECT_NE(term->last().find("no sessions"), std::string::npos) << term->last();
  ASSERT_EQ(term->command("clear; host run claude -s named say pong"), 0) << term->last();
  EXPECT_NE(term->last().find("pong from the fake"), std::string::npos) << term->last();

  ASSERT_EQ(term->command("clear; host sessions"), 0) << term->last();
  std::string s = term->last();
  EXPECT_TRUE(std::regex_search(
      s, std::regex("ID +NAME +AGENT +STATUS +LIVE +TURNS  ACTIVE +CWD\n[0-9a-f]+ +named +claude +[a-z]+ +(yes|no) +1  "
                    "[0-9]+s ago +" + work.string())))
      << s;
  ASSERT_EQ(term->command("clear; host ls --json | grep -c '\"name\": \"named\"'"), 0) << term->last();

  auto history = run({host_binary().string(), "history", "named", "--json"});
  ASSERT_EQ(history.code, 0) << history.out;
  ASSERT_TRUE(history.out.ends_with("}\n\n")) << history.out;
  std::istringstream lines(history.out);
  std::string line;
  int events = 0;
  bool saw_text = false;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    auto j = json::parse(line);
    ++events;
    saw_text = saw_text || (j["event"]["kind"] == "text_delta" && j["event"]["text"] == "pong from the fake");
  }
  EXPECT_GT(events, 2);
  EXPECT_TRUE(saw_text) << history.out;

  ASSERT_EQ(term->command("clear; host history named"), 0) << term->last();
  EXPECT_NE(term->last().find("› say pong"), std::string::npos) << term->last();

  ASSERT_EQ(term->command("clear; host stop"), 0) << term->last();
  EXPECT_NE(term->last().find("daemon stopped"), std::string::npos) << term->last();
  ASSERT_EQ(term->command("clear; host status"), 0) << term->last();
  EXPECT_NE(term->last().find("daemon:   not running (start with `corvane-host start`)"), std::string::npos)
      << term->last();
}

}  // namespace

namespace {

TEST_F(CliTerminal, DaemonTokenFromStandardInputStaysOutOfTheProcessList) {
  term->type("printf 'tok-from-stdin\\n' | host daemon --token - &");
  ASSERT_TRUE(corvane_testing::eventually([&] { return daemon_pid().has_value(); }, 20s, 50ms)) << term->screen();
  auto file = json::parse(corvane_testing::read_file(home / "daemon.json"));
  EXPECT_EQ(file["token"], "tok-from-stdin");
  std::string cmdline = corvane_testing::read_file("/proc/" + std::to_string(*daemon_pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find("tok-from-stdin"), std::string::npos);
  ASSERT_EQ(term->command("clear; host stop"), 0) << term->last();
  EXPECT_NE(term->last().find("daemon stopped"), std::string::npos) << term->last();
}

}  // namespace

namespace {

TEST_F(CliTerminal, ChatOnePromptAtATimeUntilQuit) {
  term->type("clear; host chat claude -s talk; echo rc=$?");
  ASSERT_TRUE(term->wait_for("chatting with claude · session [0-9a-f]+ · cwd .* · /exit to quit\n\n› ")) << term->last();
  term->type("   ");  // a blank line asks again
  term->type("say pong");
  ASSERT_TRUE(term->wait_for("pong from the fake\n\n› ")) << term->last();
  term->type("/quit");
  ASSERT_TRUE(term->wait_for("rc=[0-9]+")) << term->last();
  EXPECT_NE(term->last().find("rc=0"), std::string::npos) << term->last();
  // The session stays after the chat.
  ASSERT_EQ(term->command("clear; host sessions | grep -c talk"), 0) << term->last();
}

TEST_F(CliTerminal, AttachFollowsEverySessionUntilCtrlC) {
  int other = term->split();
  term->type("host attach; echo rc=$?", other);
  ASSERT_TRUE(term->wait_for("following events, Ctrl-C to stop", other)) << term->last();
  ASSERT_EQ(term->command("clear; host run claude -s watched say pong"), 0) << term->last();
  ASSERT_TRUE(term->wait_for("\\[[0-9a-f]+\\] pong from the fake", other)) << term->last();
  EXPECT_TRUE(std::regex_search(term->last(), std::regex("\\[[0-9a-f]+\\] › say pong"))) << term->last();
  term->key("C-c", other);
  ASSERT_TRUE(term->wait_for("rc=[0-9]+", other)) << term->last();
  EXPECT_NE(term->last().find("rc=0"), std::string::npos) << term->last();
}

}  // namespace

namespace {

TEST_F(CliTerminal, StartTypedAtALoginPromptAndTheDaemonOutlivesTheClosedTerminal) {
  // Typed at the prompt, not under a sleep: the shell takes the terminal back
  // at once, which is when a daemon still tied to it got stopped.
  ASSERT_EQ(term->command("clear; host start", 0, 15s), 0) << term->last();
  EXPECT_TRUE(std::regex_search(term->last(), std::regex("daemon running on 127\\.0\\.0\\.1:[0-9]+ \\(pid [0-9]+\\)")))
      << term->last();
  auto pid = daemon_pid();
  ASSERT_TRUE(pid);
  auto st = proc_stat(*pid);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->session, *pid) << "the daemon leads a session of its own";
  EXPECT_EQ(st->tty, 0) << "the daemon has no controlling terminal";
  // The daemon's login-shell probe runs the person's profile; it must finish, not stop.
  ASSERT_EQ(term->command("clear; host run claude -s first say pong", 0, 30s), 0) << term->last();
  EXPECT_NE(term->last().find("pong from the fake"), std::string::npos) << term->last();
  st = proc_stat(*pid);
  ASSERT_TRUE(st);
  EXPECT_NE(st->state, 'T') << "the daemon was stopped by job control";

  term->close();
  auto status = run({host_binary().string(), "status", "--json"}, 15s);
  ASSERT_EQ(status.code, 0) << status.out;
  EXPECT_NE(status.out.find("\"running\": true"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"pid\": " + std::to_string(*pid)), std::string::npos) << status.out;
  auto again = run({host_binary().string(), "run", "claude", "-s", "after", "say", "pong"}, 30s);
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_NE(again.out.find("pong from the fake"), std::string::npos) << again.out;
}

// `daemon` typed at the prompt runs in the foreground: its own lines read as
// plain lines that begin with its name, and closing the terminal (a hang-up)
// stops it the way SIGTERM does, its discovery file removed.
TEST_F(CliTerminal, AForegroundDaemonSpeaksPlainlyAndStopsWithItsTerminal) {
  term->type("clear; host daemon");
  ASSERT_TRUE(term->wait_for("(^|\\n)Corvane Host daemon \\S+ listening on 127\\.0\\.0\\.1:[0-9]+")) << term->last();
  EXPECT_EQ(term->last().find(" INFO  daemon: "), std::string::npos) << term->last();
  std::optional<pid_t> pid;
  ASSERT_TRUE(corvane_testing::eventually([&] { return (pid = daemon_pid()).has_value(); }, 10s, 20ms));
  term->close();
  EXPECT_TRUE(corvane_testing::eventually([&] { return !running(*pid); }, 15s, 20ms));
  EXPECT_FALSE(fs::exists(home / "daemon.json")) << "the hang-up ended the daemon without its shutdown";
}

TEST_F(CliTerminal, CtrlCAtTheApprovalQuestionInterruptsTheTurnAtOnce) {
  set_script(approval_script());
  term->type("clear; host run claude --access ask -s asked write the file; echo rc=$?");
  ASSERT_TRUE(term->wait_for("allow Bash: .* \\? \\[a\\]llow / allow for \\[s\\]ession / \\[d\\]eny: ")) << term->last();
  term->key("C-c");
  // No Enter follows: the key alone must end the turn.
  ASSERT_TRUE(term->wait_for("rc=[0-9]+", 0, 15s)) << term->last();
  std::string s = term->last();
  EXPECT_NE(s.find("[interrupting… press Ctrl-C again to quit]"), std::string::npos) << s;
  EXPECT_NE(s.find("rc=130"), std::string::npos) << s;
  EXPECT_EQ(s.find("tool finished"), std::string::npos) << s;
  // The terminal is the shell's again: the next line typed runs.
  ASSERT_EQ(term->command("clear; echo still here"), 0) << term->last();
}

TEST_F(CliTerminal, KeepAwakeHelperEndsWhenTheDaemonIsKilledOutright) {
  set_script(json{{"turns", json::array({json::array({json{{"text", "working on it"}}, json{{"wait_interrupt", true}}})})}});
  term->type("clear; host run claude -s busy take your time; echo rc=$?");
  ASSERT_TRUE(term->wait_for("working on it")) << term->last();
  // A running turn holds the machine awake.
  pid_t helper = -1;
  ASSERT_TRUE(held_inhibitor(helper));
  auto pid = daemon_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  EXPECT_TRUE(corvane_testing::eventually([&] { return !running(helper); }, 10s, 20ms))
      << "the inhibitor outlived the daemon";
  if (running(helper)) ::kill(helper, SIGKILL);

  // A clean stop in the middle of a turn lets it go too.
  ASSERT_TRUE(term->wait_for("rc=[0-9]+")) << term->last();
  fs::remove(dir.path() / "inhibit.pid");
  term->type("clear; host run claude -s busy2 take your time; echo rc=$?");
  ASSERT_TRUE(term->wait_for("working on it", 0, 30s)) << term->last();
  ASSERT_TRUE(held_inhibitor(helper));
  int other = term->split();
  ASSERT_EQ(term->command("host stop", other, 20s), 0) << term->last();
  EXPECT_TRUE(corvane_testing::eventually([&] { return !running(helper); }, 10s, 20ms))
      << "the inhibitor outlived a clean stop";
  if (running(helper)) ::kill(helper, SIGKILL);
}

}  // namespace

namespace {

// A loopback port nobody listens on now (the kernel's pick, released at once).
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The README's main job, step by step as scripts/run.sh takes it, typed into
// the login shell: the hub, `connect` (which starts the daemon), and the page
// address it prints.
TEST_F(CliTerminal, MainJobHubConnectAndThePageAddressAnswer) {
  int port = free_port();
  ASSERT_GT(port, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(term->command("export CORVANE_HUB_PORT=" + std::to_string(port) + " TAVIK_HUB_TOKEN=$(openssl rand -hex 16)"), 0);
  term->type("clear; host hub --listen \"127.0.0.1:$CORVANE_HUB_PORT\" --release-url '' &");
  ASSERT_TRUE(term->wait_for("hub listening on 127\\.0\\.0\\.1:" + std::to_string(port))) << term->last();
  ASSERT_EQ(term->command("TAVIK_MACHINE_TOKEN=$TAVIK_HUB_TOKEN host connect \"http://127.0.0.1:$CORVANE_HUB_PORT\"", 0, 30s), 0)
      << term->last();
  EXPECT_NE(term->last().find("✓ connected to " + url), std::string::npos) << term->last();
  ASSERT_TRUE(term->wait_for("machine connected: ")) << term->last();
  ASSERT_TRUE(daemon_pid()) << "connect started no daemon";
  ASSERT_EQ(term->command("clear; echo \"hub page: http://127.0.0.1:$CORVANE_HUB_PORT/?token=$TAVIK_HUB_TOKEN\""), 0);
  std::smatch m;
  std::string s = term->last();
  ASSERT_TRUE(std::regex_search(s, m, std::regex("(?:^|\n)hub page: (http://127\\.0\\.0\\.1:[0-9]+/\\?token=[0-9a-f]{32})")))
      << s;
  auto page = run({"curl", "-fsS", "--max-time", "10", m[1].str()}, 15s);
  EXPECT_EQ(page.code, 0) << page.out;
  EXPECT_NE(page.out.find("<html"), std::string::npos) << page.out.substr(0, 200);
  ASSERT_EQ(term->command("kill %1; wait"), 0) << term->last();
}

// The main job as scripts/run.sh runs it once the build is done, in a
// person's login shell: it says which agent CLIs it found (the hub page opens
// sessions only on one), and with none, what a real turn needs. The login's
// own PATH is what counts: each case is a login of its own.
TEST_F(CliTerminal, MainJobSaysWhichAgentsItFound) {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  ASSERT_TRUE(src) << "CORVANE_SOURCE_DIR is set by ctest";
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"no agent on PATH", "/usr/bin:/bin",
       {"agents found: none, so the hub page cannot open a session",
        "npm install -g @anthropic-ai/claude-code", "npm install -g @openai/codex"}},
      {"claude on PATH", wrapper.parent_path().string() + ":/usr/bin:/bin", {"agents found: claude "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int port = free_port();
    ASSERT_GT(port, 0);
    Terminal login(dir, {{"TAVIK_HOME", home.string()}, {"TAVIK_PORT", "0"}, {"PATH", c.path}});
    ASSERT_TRUE(login.ok()) << login.error();
    // The stand-in claude the fixture's commands use is none of the person's.
    login.type("clear; unset TAVIK_CLAUDE_BIN; BUILD_DIR='" + build_dir().string() + "' CORVANE_HUB_PORT=" + std::to_string(port) +
               " bash '" + std::string(src) + "/scripts/main-job.sh'");
    ASSERT_TRUE(login.wait_for("hub page: http://127\\.0\\.0\\.1:" + std::to_string(port) + "/\\?token=", 0, 40s))
        << login.last();
    for (const auto& w : c.want) EXPECT_NE(login.last().find(w), std::string::npos) << w << "\n" << login.last();
    login.key("C-c");
    ASSERT_EQ(login.command("true", 0, 30s), 0) << login.last();
    EXPECT_FALSE(daemon_pid() && running(*daemon_pid())) << "the main job stops the daemon it started";
  }
}

// The hub's port taken by another program (here a socket that listens and
// never answers): the main job says so and how to move it, starts no hub,
// and links this machine to nothing.
TEST_F(CliTerminal, MainJobStopsWhenTheHubsPortIsInUse) {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  ASSERT_TRUE(src) << "CORVANE_SOURCE_DIR is set by ctest";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  auto rc = term->command("clear; BUILD_DIR='" + build_dir().string() + "' CORVANE_HUB_PORT=" + std::to_string(port) +
                              " bash '" + std::string(src) + "/scripts/main-job.sh'",
                          0, 40s);
  ::close(fd);
  ASSERT_TRUE(rc) << term->last();
  EXPECT_EQ(*rc, 1) << term->last();
  EXPECT_NE(term->last().find("port " + std::to_string(port) + " is in use"), std::string::npos) << term->last();
  EXPECT_NE(term->last().find("CORVANE_HUB_PORT=" + std::to_string(port + 1)), std::string::npos) << term->last();
  EXPECT_EQ(term->last().find("hub page:"), std::string::npos) << term->last();
  EXPECT_EQ(term->last().find("connected"), std::string::npos) << term->last();
  std::ifstream config(home / "config.json");
  std::string text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << text;
  EXPECT_FALSE(daemon_pid() && running(*daemon_pid())) << "the main job started a daemon for a hub it never had";
}

}  // namespace

namespace {

// A login with no user service manager (no session bus, as in a container or
// over a plain ssh): `service install` must leave a daemon running, and `stop`
// must not promise a restart nobody will make.
TEST_F(CliTerminal, ServiceInstallWithNoUserManagerLeavesARunningDaemonAndStopSaysSo) {
  ASSERT_EQ(term->command("unset DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR"), 0);
  ASSERT_EQ(term->command("clear; host service install", 0, 30s), 0) << term->last();
  EXPECT_NE(term->last().find("no user service manager answered, so the daemon was started directly"), std::string::npos)
      << term->last();
  ASSERT_EQ(term->command("clear; host status --json | grep running"), 0) << term->last();
  EXPECT_NE(term->last().find("\"running\": true"), std::string::npos) << term->last();
  ASSERT_EQ(term->command("clear; host stop"), 0) << term->last();
  EXPECT_NE(term->last().find("daemon stopped"), std::string::npos) << term->last();
  EXPECT_EQ(term->last().find("will start it again"), std::string::npos) << term->last();
  ASSERT_EQ(term->command("clear; host service uninstall"), 0) << term->last();
}

}  // namespace
