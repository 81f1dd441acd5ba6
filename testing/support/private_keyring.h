#pragma once
// A private desktop session for tests of the Secret Service: HOME, XDG
// folders, a session bus of its own and, unless absent, GNOME Keyring on it.
// The session bus a process first reaches stays its bus, so each session is
// set up inside a child process of its own (`in_keyring_child`). Nothing here
// skips: a bus or keyring that cannot start fails the case with the reason.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/children.h"
#include "testing/support/support.h"

namespace corvane_testing {

enum class Keyring { Unlocked, Locked, Absent };

struct KeyringSession {
  TempDir dir{"keyring-session"};
  GroupChild bus, keyring;
  std::string failure;

  explicit KeyringSession(Keyring k) {
    namespace fs = std::filesystem;
    fs::path home = dir.path() / "home", run = dir.path() / "run";
    fs::create_directories(home / ".local" / "share");
    fs::create_directories(run);
    ::chmod(run.c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::unsetenv("GNOME_KEYRING_CONTROL");
    if (k == Keyring::Absent) {
      // A bus address where nothing listens.
      ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (run / "nobus").string()).c_str(), 1);
      return;
    }
    bus = GroupChild({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, {}, -1, true);
    std::string address = bus.pid > 0 ? first_line(bus.take_stdout(), 10s) : "";
    if (address.empty()) {
      failure = "the D-Bus session bus did not start (dbus-daemon, from the dbus package)";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    int in[2];
    if (::pipe(in) != 0) return;
    std::vector<std::string> args{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (k == Keyring::Unlocked) {
      args.push_back("--unlock");
      if (::write(in[1], "test-password", 13) != 13) failure = "cannot hand the password over";
    }
    ::close(in[1]);
    keyring = GroupChild(args, {}, in[0]);
    ::close(in[0]);
    if (keyring.pid <= 0) failure = "gnome-keyring-daemon did not start (the gnome-keyring package)";
    // The service is up once it owns its name on the bus.
    bool up = eventually(
        [&] {
          return std::system("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                             "org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets >/dev/null 2>&1") == 0;
        },
        10s, 50ms);
    if (!up) failure = "gnome-keyring-daemon did not take the Secret Service name on the bus";
  }
};

// Runs `body` in a child process with a fresh session of kind `k`; the
// child's failures are printed there and fail the case here.
inline void in_keyring_child(Keyring k, const std::function<void(KeyringSession&)>& body,
                             std::chrono::milliseconds bound = 60s) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    {
      KeyringSession s(k);
      if (!s.failure.empty()) ADD_FAILURE() << s.failure;
      else body(s);
    }
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int st = 0;
  bool ended = eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, bound, 20ms);
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  EXPECT_TRUE(ended) << "the case did not end in time";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the case failed (its failures are printed above)";
}

}  // namespace corvane_testing
