// Session tokens in a real GNOME Keyring on a private session bus. Each case
// runs in a child process of its own: the session bus a process first reaches
// stays its bus, so one bus per process. Nothing here skips: a keyring that
// cannot start fails the case with the reason.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/keyring_vault.h"
#include "testing/support/children.h"
#include "testing/support/support.h"


namespace {

namespace fs = std::filesystem;
using platform::FileVault;
using platform::KeyringVault;
using platform::SecretText;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using corvane_testing::GroupChild;

constexpr const char* kService = "app.corvane.desktop.test";
constexpr const char* kOrigin = "https://Corvane.Example:443/x";

enum class Keyring { Unlocked, Locked, Absent };

// A private session (HOME, XDG folders, a bus) and, unless absent, a keyring
// on it. Set up inside the case's child process.
struct Session {
  corvane_testing::TempDir dir{"keyring-vault"};
  GroupChild bus, keyring;
  std::string failure;

  explicit Session(Keyring k) {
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
    std::string address = bus.pid > 0 ? corvane_testing::first_line(bus.take_stdout(), 10s) : "";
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
    bool up = corvane_testing::eventually(
        [&] {
          return std::system("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                             "org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets >/dev/null 2>&1") == 0;
        },
        10s, 50ms);
    if (!up) failure = "gnome-keyring-daemon did not take the Secret Service name on the bus";
  }
};

// Runs `body` in a child process with a fresh session of kind `k`.
void in_child(Keyring k, const std::function<void(Session&)>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    {
      Session s(k);
      if (!s.failure.empty()) ADD_FAILURE() << s.failure;
      else body(s);
    }
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int st = 0;
  bool ended = corvane_testing::eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 60s, 20ms);
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  EXPECT_TRUE(ended) << "the case did not end within a minute";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the case failed (its failures are printed above)";
}

std::optional<std::string> token_of(platform::SecretVault& v, const std::string& id) {
  auto r = v.read_token(kOrigin, id);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r || !*r) return std::nullopt;
  return std::string((*r)->reveal());
}

std::string file_text(const FileVault& f) {
  std::ifstream in(f.file());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the keyring holds for an account, asked through its own command line
// tool (a second client, so not our cache).
std::string keyring_holds(const std::string& id) {
  std::string cmd = fmt::format("secret-tool lookup service {} account 'v2:session:https://corvane.example:{}' 2>/dev/null",
                                kService, id);
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char b[256];
    while (std::fgets(b, sizeof b, p)) out += b;
    ::pclose(p);
  }
  return out;
}

TEST(KeyringVault, StoresReadsBackAndDeletesInTheSecretService) {
  in_child(Keyring::Unlocked, [](Session& s) {
    auto file = std::make_shared<FileVault>(s.dir.path() / "vault");
    std::vector<std::string> notes;
    KeyringVault v(kService, file, [&](std::string_view n) { notes.emplace_back(n); });
    ASSERT_TRUE(v.write_token(kOrigin, " u1 ", SecretText::from_view("tok-1")));
    ASSERT_TRUE(v.write_token(kOrigin, "u2", SecretText::from_view("tok-2")));
    EXPECT_EQ(token_of(v, "u1"), "tok-1");
    EXPECT_EQ(keyring_holds("u1"), "tok-1") << "the keyring holds it, under our schema's attributes";
    EXPECT_FALSE(fs::exists(file->file())) << "nothing in the file while the keyring answers";

    // A refused token (401) and a sign-out both delete; a missing one is fine.
    ASSERT_TRUE(v.delete_token(kOrigin, "u1"));
    EXPECT_EQ(token_of(v, "u1"), std::nullopt);
    EXPECT_EQ(keyring_holds("u1"), "");
    EXPECT_TRUE(v.delete_token(kOrigin, "u1"));
    EXPECT_EQ(token_of(v, "u2"), "tok-2");

    // A second vault object (the next start) reads the same.
    KeyringVault again(kService, file);
    EXPECT_EQ(token_of(again, "u2"), "tok-2");
    EXPECT_TRUE(notes.empty()) << notes.front();
  });
}

TEST(KeyringVault, MovesTheFileVaultsTokensInOnceAndLosesNone) {
  in_child(Keyring::Unlocked, [](Session& s) {
    auto file = std::make_shared<FileVault>(s.dir.path() / "vault");
    ASSERT_TRUE(file->write_token(kOrigin, "a", SecretText::from_view("tok-a")));
    ASSERT_TRUE(file->write_token(kOrigin, "b", SecretText::from_view("tok-b")));
    ASSERT_TRUE(file->write_legacy(kOrigin, SecretText::from_view("legacy")));
    std::vector<std::string> notes;
    KeyringVault v(kService, file, [&](std::string_view n) { notes.emplace_back(n); });
    EXPECT_EQ(token_of(v, "b"), "tok-b");
    EXPECT_EQ(keyring_holds("a"), "tok-a") << "every token moved at first use, not only the one read";
    EXPECT_EQ(keyring_holds("b"), "tok-b");
    std::string left = file_text(*file);
    EXPECT_THAT(left, ::testing::Not(HasSubstr("tok-a")));
    EXPECT_THAT(left, ::testing::Not(HasSubstr("tok-b")));
    EXPECT_THAT(left, HasSubstr("legacy")) << "legacy entries stay for their own migration";
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_THAT(notes[0], HasSubstr("moved 2 session token(s)"));
    EXPECT_EQ(token_of(v, "a"), "tok-a");
  });
}

TEST(KeyringVault, ALockedOrAbsentServiceFallsBackToTheFileWithoutLosingAToken) {
  for (Keyring k : {Keyring::Locked, Keyring::Absent}) {
    SCOPED_TRACE(k == Keyring::Locked ? "locked" : "absent");
    in_child(k, [](Session& s) {
      auto file = std::make_shared<FileVault>(s.dir.path() / "vault");
      ASSERT_TRUE(file->write_token(kOrigin, "old", SecretText::from_view("tok-old")));
      std::vector<std::string> notes;
      KeyringVault v(kService, file, [&](std::string_view n) { notes.emplace_back(n); });
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(token_of(v, "old"), "tok-old") << "a token that could not move stays readable";
      ASSERT_TRUE(v.write_token(kOrigin, "new", SecretText::from_view("tok-new")));
      EXPECT_EQ(token_of(v, "new"), "tok-new");
      EXPECT_THAT(file_text(*file), HasSubstr("tok-new"));
      ASSERT_TRUE(v.delete_token(kOrigin, "new"));
      EXPECT_EQ(token_of(v, "new"), std::nullopt);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * platform::kServiceLimit);
      ASSERT_EQ(notes.size(), 1u) << "said once";
      EXPECT_THAT(notes[0], HasSubstr("the Secret Service is not available"));
    });
  }
}

}  // namespace
