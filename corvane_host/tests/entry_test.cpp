// The real corvane-host entry: its own commands, their error lines, and the one
// runner home every part of the process uses.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/process/process.h"
#include "base/shell_word.h"
#include "product/tests/crash_receiver.h"
#include "platform/services/run_tool.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using corvane_testing::TempDir;
using corvane_testing::eventually;

fs::path host_exe() {
  const char* b = std::getenv("CORVANE_BUILD_DIR");
  return fs::path(b ? b : ".") / "corvane_host" / "corvane-host";
}

using Env = std::map<std::string, std::optional<std::string>>;

platform::services::ToolResult host(const TempDir& d, std::vector<std::string> words,
                                std::optional<std::string> tavik_home = std::nullopt, const fs::path& exe = host_exe(),
                                const Env& more = {}) {
  platform::services::ToolRun run;
  run.argv = {exe.string()};
  run.argv.insert(run.argv.end(), words.begin(), words.end());
  run.env = {{"HOME", d.path().string()}, {"TAVIK_HOME", tavik_home}, {"CORVANE_CRASH_DSN", std::nullopt},
             {"XDG_CONFIG_HOME", std::nullopt}};
  for (const auto& [k, v] : more) run.env[k] = v;
  auto r = platform::services::run_tool(run);
  EXPECT_TRUE(r);
  return r ? *r : platform::services::ToolResult{};
}

// Everything under `dir`, for a failure's message.
std::string listing(const fs::path& dir) {
  std::string s;
  for (const auto& e : fs::recursive_directory_iterator(dir)) s += e.path().string() + "\n";
  return s;
}

// The real daemon on a home of its own in `d`, quiet, reporting no crash, ended with the test.
base::process::Command daemon_command(const TempDir& d, const fs::path& exe) {
  base::process::Command cmd(exe.string());
  cmd.arg("daemon")
      .env("HOME", d.path().string())
      .env("TAVIK_HOME", (d.path() / "th").string())
      .env("TAVIK_PORT", "0")
      .env("TAVIK_NO_LOGIN_SHELL", "1")
      .env_remove("CORVANE_CRASH_DSN")
      .env_remove("XDG_CONFIG_HOME")
      .stdin_from(base::process::Stdio::kNull)
      .stdout_to(base::process::Stdio::kNull)
      .stderr_to(base::process::Stdio::kNull)
      .die_with_parent()
      .kill_on_drop();
  return cmd;
}

TEST(Entry, HostCommandsAndTheirErrorLines) {
  TempDir d;
  // An unknown option is a usage error, refused before anything runs.
  auto bad = host(d, {"setup", "--foo"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err.rfind("error: unexpected argument '--foo' found\n", 0), 0u) << bad.err;
  auto bad_migrate = host(d, {"migrate", "--foo"}, (d.path() / "legacy").string());
  EXPECT_EQ(bad_migrate.code, 2);
  EXPECT_EQ(bad_migrate.out, "");

  auto nothing = host(d, {"migrate", "extra", "words"}, (d.path() / "legacy").string());
  EXPECT_EQ(nothing.code, 0);
  EXPECT_EQ(nothing.out, "nothing to move\n");

  d.write("legacy/config.json", "{");
  auto broken = host(d, {"migrate"}, (d.path() / "legacy").string());
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.err.rfind("corvane-host migrate: parse " + (d.path() / "legacy/config.json").string() + ": ", 0),
            0u)
      << broken.err;

  // A word that only looks like a host command goes to the command line.
  auto other = host(d, {"Setup"}, (d.path() / "th").string());
  EXPECT_NE(other.err.find("Setup"), std::string::npos) << other.err;
  EXPECT_EQ(other.err.find("corvane-host setup:"), std::string::npos) << other.err;
}

TEST(Entry, OneRunnerHomeOnceTheBrandIsSet) {
  TempDir d;
  auto r = host(d, {"status"}, (d.path() / "th").string());
  EXPECT_TRUE(fs::exists(d.path() / "th/config.json")) << r.err;
  EXPECT_FALSE(fs::exists(d.path() / ".corvane/host/config.json"));
  TempDir plain;
  host(plain, {"status"});
  EXPECT_TRUE(fs::exists(plain.path() / ".corvane/host/config.json"));
}

// What is resident of a process's mappings of `exe` that may be executed, in kB.
long code_resident_kb(pid_t pid, const fs::path& exe) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  bool code = false;
  long kb = 0;
  bool found = false;
  while (std::getline(in, line)) {
    char perms[8] = {};
    char path[4096] = {};
    unsigned long a = 0, b = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %4095s", &a, &b, perms, path) >= 3 &&
        line.find(':') > line.find(' ')) {
      code = perms[2] == 'x' && fs::path(path) == exe;
      found = found || code;
      continue;
    }
    long v = 0;
    if (code && std::sscanf(line.c_str(), "Rss: %ld kB", &v) == 1) kb += v;
  }
  return found ? kb : -1;
}

// Once its start is behind it, a daemon lets go of the code only its start-up
// ran: less of its executable stays resident than its start left.
TEST(Entry, ADaemonLetsGoOfItsStartUpCode) {
  TempDir d;
  fs::path exe = fs::canonical(host_exe());
  auto cmd = daemon_command(d, exe);
  auto child = base::process::spawn(cmd);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(eventually([&] { return fs::exists(d.path() / "th/daemon.json"); }));
  const pid_t pid = child->pid();
  const long started = code_resident_kb(pid, exe);
  ASSERT_GT(started, 0);
  long least = started;
  EXPECT_TRUE(eventually(
      [&] {
        long now = code_resident_kb(pid, exe);
        if (now >= 0) least = std::min(least, now);
        return now >= 0 && now < started * 3 / 4;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20)))
      << "resident code at start " << started << " kB, at least " << least << " kB since";
  // It still serves.
  auto status = host(d, {"status"}, (d.path() / "th").string());
  EXPECT_EQ(status.code, 0) << status.err;
  ASSERT_TRUE(child->signal(SIGTERM));
  auto ended = child->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->code, 0);
}

// A crash report tells of a daemon that ran and failed, never of a command line
// that was refused before any daemon started.
TEST(Entry, OnlyADaemonThatRanReportsItsFailure) {
  TempDir d;
  product::crash_tests::Receiver rx;
  auto daemon_run = [&](std::vector<std::string> words) {
    platform::services::ToolRun run;
    run.argv = {host_exe().string(), "daemon"};
    run.argv.insert(run.argv.end(), words.begin(), words.end());
    run.env = {{"HOME", d.path().string()}, {"TAVIK_HOME", (d.path() / "th").string()}, {"TAVIK_PORT", "0"},
               {"TAVIK_NO_LOGIN_SHELL", "1"}, {"CORVANE_CRASH_DSN", rx.dsn()}, {"XDG_CONFIG_HOME", std::nullopt}};
    auto r = platform::services::run_tool(run);
    EXPECT_TRUE(r);
    return r ? *r : platform::services::ToolResult{};
  };
  auto refused = daemon_run({"--port", "65536"});
  EXPECT_EQ(refused.code, 2) << refused.err;

  // A second daemon on a home whose daemon runs starts, then fails.
  auto first = daemon_command(d, host_exe());
  auto child = base::process::spawn(first);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(eventually([&] { return fs::exists(d.path() / "th/daemon.json"); }));
  auto second = daemon_run({});
  EXPECT_EQ(second.code, 1) << second.err;
  ASSERT_TRUE(eventually([&] { return !rx.events().empty(); })) << "the failed daemon sent no report";
  auto evs = rx.events();
  ASSERT_EQ(evs.size(), 1u) << "the refused command line was reported too: " << evs.front().dump();
  EXPECT_EQ(evs[0]["message"], "corvane-host daemon exited with 1");
  ASSERT_TRUE(child->signal(SIGTERM));
  auto ended = child->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->code, 0);
}

// Help is only words: no subcommand prepares a home, a crash folder or a
// configuration before its arguments have parsed.
TEST(Entry, HelpOfEveryCommandTouchesNoFile) {
  TempDir d;
  auto top = host(d, {"--help"});
  ASSERT_EQ(top.code, 0) << top.err;
  // The command names of the help's "Subcommands:" list, and the host's own.
  std::set<std::string> commands{"setup", "migrate"};
  std::istringstream in(top.out);
  bool listed = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Subcommands:", 0) == 0) listed = true;
    else if (listed && line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ')
      commands.insert(line.substr(2, line.find(' ', 2) - 2));
    else if (listed && line.empty()) listed = false;
  }
  ASSERT_GE(commands.size(), 10u) << top.out;
  for (const std::string& c : commands) {
    if (c == "help") continue;
    SCOPED_TRACE(c);
    for (const char* flag : {"--help", "-h"}) {
      auto r = host(d, {c, flag});
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(fs::is_empty(d.path())) << listing(d.path());
  }
}

// A hint names a command that runs as printed: the plain name only where PATH
// finds this program by it.
TEST(Entry, HintsNameACommandThatRunsAsPrinted) {
  fs::path exe = fs::canonical(host_exe());
  TempDir bin;
  fs::create_symlink(exe, bin.path() / "corvane-host");
  struct Case {
    const char* name;
    std::string path;
    std::string command;
  } cases[] = {
      {"not on PATH", "/usr/local/bin:/usr/bin:/bin", base::shell_word(exe.string())},
      {"on PATH", bin.path().string() + ":/usr/bin:/bin", "corvane-host"},
      {"another program of that name first", "/usr/bin:/bin", base::shell_word(exe.string())},
  };
  TempDir other;
  other.write("corvane-host", "#!/bin/sh\nexit 3\n", 0755);
  cases[2].path = other.path().string() + ":" + bin.path().string() + ":/usr/bin:/bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto r = host(d, {"status"}, (d.path() / "th").string(), exe, {{"PATH", c.path}});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string want = "daemon:   not running (start with `" + c.command + " start`)\n";
    ASSERT_EQ(r.out.substr(0, r.out.find('\n') + 1), want);
    // The same words in a shell with that PATH reach this program.
    auto shell = host(d, {"-c", c.command + " --version"}, std::nullopt, "/bin/sh", {{"PATH", c.path}});
    EXPECT_EQ(shell.code, 0) << shell.err;
    EXPECT_EQ(shell.out.rfind("corvane-host ", 0), 0u) << shell.out;
  }
}

// After an upgrade put a new file in place, `status` says that the daemon still
// runs the old one, and how to restart it.
TEST(Entry, StatusSaysWhenTheDaemonRunsAReplacedProgram) {
  TempDir d;
  fs::path exe = d.path() / "bin" / "corvane-host";
  fs::create_directories(exe.parent_path());
  fs::copy_file(host_exe(), exe);
  fs::permissions(exe, fs::perms::owner_all);
  auto cmd = daemon_command(d, exe);
  auto child = base::process::spawn(cmd);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(eventually([&] { return fs::exists(d.path() / "th/daemon.json"); }));
  const std::string th = (d.path() / "th").string();
  const Env path{{"PATH", "/usr/bin:/bin"}};
  auto before = host(d, {"status"}, th, exe, path);
  EXPECT_EQ(before.code, 0) << before.err;
  EXPECT_EQ(before.out.find("replaced program"), std::string::npos) << before.out;

  // What a package upgrade does: the new file renamed over the old.
  fs::copy_file(host_exe(), exe.string() + ".new");
  fs::rename(exe.string() + ".new", exe);
  auto after = host(d, {"status"}, th, exe, path);
  EXPECT_EQ(after.code, 0) << after.err;
  std::string q = base::shell_word(exe.string());
  EXPECT_NE(after.out.find("note:     the daemon runs a replaced program; restart it with `" + q + " stop && " + q +
                           " start`\n"),
            std::string::npos)
      << after.out;
  ASSERT_TRUE(child->signal(SIGTERM));
  auto ended = child->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(ended && *ended);
}

}  // namespace
