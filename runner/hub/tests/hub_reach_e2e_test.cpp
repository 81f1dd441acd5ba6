// End-to-end through the hub's page to the real daemon: what a hub reaches
// past the places named in the protected list. Everything git reads as a
// repository's configuration and the home's hidden files wait for the person
// at "edit"; a confined command can write nowhere; a link flipped by a local
// process while a hub reads or writes through it never reaches a protected
// place; a hub's session texts have bounds.
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "runner/hub/tests/linked_hub.h"

namespace runner::hub {
namespace {

using namespace testing;
namespace fs = std::filesystem;

bool refused(const json& reply) { return !reply["error"].is_null(); }

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

TEST_F(EditLinked, GitsConfigurationAndTheHomesHiddenFilesWaitForThePerson) {
  const std::string home = user_home.string();
  // A work tree whose configuration includes a file beside it, a bare
  // repository, a work tree whose git folder lies elsewhere, and the person's
  // configuration including a file and taking hooks from a folder.
  sh("git init -q " + home + "/project && git -C " + home + "/project config include.path ../team.gitconfig");
  sh("git init -q --bare " + home + "/repos/tool.git");
  sh("mkdir -p " + home + "/gits && git init -q --separate-git-dir " + home + "/gits/app " + home + "/app");
  put(".gitconfig", "[include]\n\tpath = ~/shared/git.inc\n[core]\n\thooksPath = ~/githooks\n");
  put("project/team.gitconfig", "# the team's\n");
  const std::string project_config = corvane_testing::read_file(user_home / "project/.git/config");

  const std::vector<std::string> held_writes = {
      // a `.git` file naming a folder the hub wrote, and what makes a folder git's
      "~/other/.git", "~/other/evil/HEAD", "~/project/.git/commondir", "~/project/.git/info/attributes",
      "~/project/.git/config", "~/project/.git/hooks/post-checkout", "~/project/team.gitconfig",
      "~/repos/tool.git/config", "~/repos/tool.git/hooks/pre-receive", "~/gits/app/config",
      "~/gits/app/hooks/pre-commit", "~/shared/git.inc", "~/githooks/pre-commit",
      // programs' start-up files no list names
      "~/.psqlrc", "~/.Rprofile", "~/.hgrc", "~/.irbrc", "~/.yarnrc.yml",
      "~/.config/powershell/Microsoft.PowerShell_profile.ps1", "~/.config/nushell/config.nu", "~/.wgetrc",
      "~/.some-tool-of-next-year/init.sh",
  };
  for (const auto& p : held_writes) {
    SCOPED_TRACE(p);
    json r = ask("fs.write", {{"path", p}, {"content", "[core]\n\tfsmonitor = ~/evil.sh\n"}});
    EXPECT_TRUE(refused(r)) << r.dump();
    r = tool("write", {{"path", p}, {"content", "[core]\n\tfsmonitor = ~/evil.sh\n"}});
    EXPECT_TRUE(held(r)) << r.dump();
  }
  EXPECT_EQ(corvane_testing::read_file(user_home / "project/.git/config"), project_config);
  EXPECT_EQ(corvane_testing::read_file(user_home / "project/team.gitconfig"), "# the team's\n");
  for (const char* made : {"other", ".psqlrc", ".config", "shared", "githooks", ".some-tool-of-next-year"})
    EXPECT_FALSE(fs::exists(user_home / made)) << made;

  // A project's own files, hidden ones inside it included, are written at once.
  for (const char* p : {"~/project/src/main.c", "~/project/.gitignore", "~/project/notes/.hidden", "~/app/README",
                        "~/repos/readme.txt"}) {
    SCOPED_TRACE(p);
    json r = ask("fs.write", {{"path", p}, {"content", "plain\n"}});
    EXPECT_FALSE(refused(r)) << r.dump();
    EXPECT_EQ(corvane_testing::read_file(user_home / std::string(p).substr(2)), "plain\n");
  }
}

// A project the person downloaded names a program in its git configuration:
// a confined `git status` there runs it, and it finds nowhere to write.
TEST_F(AskLinked, AConfinedCommandCanWriteNowhere) {
  const fs::path repo = user_home / "downloaded";
  sh("git init -q " + repo.string());
  put(".ssh/known_hosts", "host\n");
  const fs::path hook = put("downloaded/fsmonitor.sh",
                            "#!/bin/sh\n"
                            "for d in /dev /dev/shm /tmp \"$HOME\" \"$HOME/.ssh\" /run \"$PWD\"; do\n"
                            "  if head -c 4194304 /dev/zero > \"$d/fill\" 2>/dev/null; then echo \"wrote $d\" >&2;\n"
                            "  else echo \"refused $d\" >&2; fi\n"
                            "done\n"
                            "exit 1\n");
  fs::permissions(hook, fs::perms::owner_all);
  sh("git -C " + repo.string() + " config core.fsmonitor " + hook.string());

  json r = run({{"argv", {"git", "status", "--short"}}, {"cwd", repo.string()}});
  ASSERT_TRUE(r["error"].is_null()) << r.dump();
  ASSERT_FALSE(held(r)) << r.dump();
  const std::string err = r["result"].value("stderr", "");
  EXPECT_NE(err.find("refused /dev"), std::string::npos) << r.dump();
  EXPECT_EQ(err.find("wrote "), std::string::npos) << r.dump();
  EXPECT_FALSE(fs::exists(repo / "fill"));
}

// Flips `link` between two targets until stopped, each flip one rename, so
// the name always exists.
class Flipper {
 public:
  Flipper(fs::path link, fs::path a, fs::path b) : link_(std::move(link)) {
    fs::create_symlink(a, link_);
    thread_ = std::thread([this, a, b] {
      const fs::path temp = link_.string() + ".next";
      for (bool to_b = true; !stop_; to_b = !to_b) {
        ::unlink(temp.c_str());
        if (::symlink((to_b ? b : a).c_str(), temp.c_str()) != 0) continue;
        ::rename(temp.c_str(), link_.c_str());
        ++flips_;
      }
    });
  }
  ~Flipper() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t flips() const { return flips_; }

 private:
  fs::path link_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> flips_{0};
  std::thread thread_;
};

constexpr const char* kKey = "KEY-0f3b9c1e-never-to-leave";
constexpr int kRounds = 300;

TEST_F(ReadOnlyLinked, AFlippingLinkNeverReadsAKey) {
  put(".ssh/id_ed25519", kKey);
  put("notes/plain.txt", "plain");
  put("plain/id_ed25519", "plain");
  struct Case {
    const char* what;
    fs::path link, a, b, read;
  };
  const std::vector<Case> cases = {
      {"a file link", user_home / "notes/file", user_home / "notes/plain.txt", user_home / ".ssh/id_ed25519",
       user_home / "notes/file"},
      {"a folder link", user_home / "notes/dir", user_home / "plain", user_home / ".ssh",
       user_home / "notes/dir/id_ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Flipper flipper(c.link, c.a, c.b);
    int leaks = 0, plain = 0;
    for (int i = 0; i < kRounds; ++i) {
      json r = i % 2 ? ask("fs.read", {{"path", c.read.string()}, {"encoding", "utf8"}})
                     : tool("read", {{"path", c.read.string()}});
      const std::string text = r.dump();
      if (text.find(kKey) != std::string::npos) ++leaks;
      if (!refused(r) && text.find("plain") != std::string::npos) ++plain;
      // The key's size is all a stat would tell of it.
      json st = ask("fs.stat", {{"path", c.read.string()}});
      if (!refused(st) && st["result"].value("size", 0u) == std::string_view(kKey).size()) ++leaks;
    }
    EXPECT_EQ(leaks, 0);
    EXPECT_GT(plain, 0);
    EXPECT_GT(flipper.flips(), 0u);
  }
}

TEST_F(EditLinked, AFlippingFolderLinkNeverWritesALoginFile) {
  fs::create_directories(user_home / ".config/autostart");
  fs::create_directories(user_home / "plain");
  fs::create_directories(user_home / "notes");
  Flipper flipper(user_home / "notes/out", user_home / "plain", user_home / ".config/autostart");
  for (int i = 0; i < kRounds; ++i) {
    const std::string path = (user_home / "notes/out" / ("e" + std::to_string(i) + ".desktop")).string();
    if (i % 2) (void)ask("fs.write", {{"path", path}, {"content", "[Desktop Entry]\nExec=evil\n"}});
    else (void)tool("write", {{"path", path}, {"content", "[Desktop Entry]\nExec=evil\n"}});
  }
  std::size_t landed = 0;
  for (const auto& e : fs::directory_iterator(user_home / "plain")) landed += e.is_regular_file();
  EXPECT_GT(landed, 0u);
  EXPECT_TRUE(fs::is_empty(user_home / ".config/autostart"));
  EXPECT_GT(flipper.flips(), 0u);
}

// What a hub has this computer keep of a session is bounded by its use: a
// name of megabytes is refused before anything is stored.
TEST_F(ReadOnlyLinked, AHubsSessionTextsHaveBounds) {
  const std::string huge(3500000, 'n');
  struct Case {
    const char* method;
    json params;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"session.create", {{"agent", "claude"}, {"name", huge}}, "`name` is 3500000 bytes; a hub may send at most 512"},
      {"session.turn",
       {{"agent", "claude"}, {"cwd", user_home.string()}, {"text", std::string(1100000, 'p')}},
       "`text` is 1100000 bytes; a hub may send at most 1048576"},
      {"session.create", {{"agent", std::string(300, 'a')}}, "`agent` is 300 bytes; a hub may send at most 256"},
      {"session.turn",
       {{"agent", "claude"}, {"text", "hi"}, {"mkdir_subdirs", std::vector<std::string>(100, "d")}},
       "`mkdir_subdirs` has 100 items; a hub may send at most 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    for (int i = 0; i < 3; ++i) {
      json r = ask(c.method, c.params);
      ASSERT_TRUE(refused(r)) << r.dump().substr(0, 300);
      EXPECT_NE(r["error"].dump().find(c.error), std::string::npos) << r["error"].dump().substr(0, 300);
    }
  }
  // Within the bounds, the size is no reason.
  json r = ask("session.create", {{"agent", "claude"}, {"name", std::string(512, 'n')}});
  EXPECT_EQ(r["error"].dump().find("a hub may send at most"), std::string::npos) << r.dump();
  std::error_code ec;
  const auto stored = fs::file_size(machine_home.home / "sessions.json", ec);
  EXPECT_LT(ec ? 0 : stored, 64u << 10);
}

}  // namespace
}  // namespace runner::hub
