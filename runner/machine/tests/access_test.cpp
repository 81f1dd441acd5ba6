/*
 * Checks how much a hub may do on this machine, from the word on its link to the paths and methods
 * it may use. Most tests build a `Config` in memory, add links with an access word, and put the
 * same question as a hub origin and as the local one, which is held to none of these limits. A hub
 * is matched to its link by URL, and the link's word becomes a level that decides methods, gates
 * and updates. The path tests depend on HOME and TAVIK_HOME instead, so each sets these through a
 * `ScopedEnv` before it asks anything.
 */
#include "runner/machine/access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/support/support.h"

namespace {

using runner::config::Access;
using runner::config::Origin;

TEST(AccessWords, OneParserAndOnePrinterForTheLadder) {
  for (Access a : {Access::ReadOnly, Access::Ask, Access::Edit, Access::Full}) {
    EXPECT_EQ(runner::config::parse_access(runner::config::access_word(a)), a);
  }
  EXPECT_EQ(runner::config::access_word(Access::ReadOnly), "read_only");
  // The match is exact: another case, a leading space, a hyphen for the underscore or an empty
  // word gives no level at all, rather than a nearest guess.
  for (const char* other : {"", "Full", "readonly", "read-only", " full", "none"}) {
    EXPECT_FALSE(runner::config::parse_access(other)) << other;
  }
  // The declared order of the levels is part of the contract: they compare from least to most
  // access, so reordering the enumerators fails here.
  EXPECT_LT(Access::ReadOnly, Access::Ask);
  EXPECT_LT(Access::Ask, Access::Edit);
  EXPECT_LT(Access::Edit, Access::Full);
}

// Two fallbacks that are easy to mix up: a hub with no link counts as Ask, while a link whose word
// cannot be parsed drops to ReadOnly, so a typo never grants more.
TEST(AccessWords, LinkLevelAskWithoutALinkLeastForAnUnknownWord) {
  runner::config::Config cfg;
  auto link = runner::config::HubLink::make("https://h/weird");
  link.access = "weird";
  cfg.hubs.push_back(link);
  EXPECT_EQ(runner::config::link_access(cfg, Origin::hub("https://h/none", false)), Access::Ask);
  EXPECT_EQ(runner::config::link_access_word(cfg, Origin::hub("https://h/none", false)), "ask");
  // The trailing slash must not matter. Were the link missed, the answer would be Ask, the level
  // for no link, and not ReadOnly.
  EXPECT_EQ(runner::config::link_access(cfg, Origin::hub("https://h/weird/", false)), Access::ReadOnly);
  // The word stays as configured even though the level it yields is ReadOnly.
  EXPECT_EQ(runner::config::link_access_word(cfg, Origin::hub("https://h/weird", false)), "weird");
  // The refusal names the word as configured.
  auto r = runner::config::method_allowed(cfg, Origin::hub("https://h/weird", false), "fs.write");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "`fs.write` needs a link with more access than `weird` (tavik connect \u2026 --access)");
}

TEST(LinkAccess, MethodsByLinkLevel) {
  runner::config::Config cfg;
  // `unknown` in the cases below gets no link here, so it is judged as Ask: `fs.read` passes and
  // `fs.edit` does not.
  for (const char* level : {"full", "edit", "ask", "read_only", "weird"}) {
    auto link = runner::config::HubLink::make(std::string("https://h/") + level);
    link.access = level;
    cfg.hubs.push_back(link);
  }
  struct Case {
    const char* level;
    const char* method;
    bool allowed;
  } cases[] = {
      {"read_only", "fs.read", true}, {"read_only", "fs.write", false}, {"ask", "fs.stat", true},
      {"ask", "fs.edit", false},      {"edit", "fs.write", true},       {"edit", "exec", false},
      {"full", "exec.start", true},   {"weird", "fs.write", false},     {"unknown", "fs.read", true},
      {"unknown", "fs.edit", false},
  };
  for (auto& c : cases) {
    auto r = runner::config::method_allowed(cfg, Origin::hub(std::string("https://h/") + c.level + "/", true), c.method);
    EXPECT_EQ(r.ok(), c.allowed) << c.level << " " << c.method;
  }
  auto r = runner::config::method_allowed(cfg, Origin::hub("https://h/edit", true), "exec");
  EXPECT_EQ(r.error().message(), "`exec` needs a link with more access than `edit` (tavik connect \u2026 --access)");
  EXPECT_TRUE(runner::config::method_allowed(cfg, Origin::local(), "exec").ok());
}


// Only a leading `~/` is replaced, and `..` or `.` stay in the result uncollapsed. In `~//etc` the
// part after `~/` is itself absolute, so it replaces the home and gives `/etc`. The row with a NUL
// passes its length, 4, because a plain literal would end at `/a` and look valid.
TEST(PathRules, ResolveExpandsOnlyTildeSlash) {
  corvane_testing::ScopedEnv home("HOME", "/home/someone");
  struct Case {
    std::string path;
    std::string out;  // empty: `error`
    std::string error;
  } cases[] = {
      {"~/", "/home/someone", ""},
      {"~/a/../b", "/home/someone/a/../b", ""},
      {"~//etc", "/etc", ""},
      {"/abs/./x", "/abs/./x", ""},
      {"~", "", "path must be absolute or start with ~/: ~"},
      {"~user/x", "", "path must be absolute or start with ~/: ~user/x"},
      {"rel", "", "path must be absolute or start with ~/: rel"},
      {"", "", "path must be absolute or start with ~/: "},
      {std::string("/a\0b", 4), "", "invalid path"},
  };
  for (const auto& c : cases) {
    auto r = runner::machine::resolve(c.path);
    // An empty `out` marks a row that must fail, so no row can expect an empty path as a success.
    if (c.out.empty()) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
      EXPECT_EQ(r->string(), c.out);
    }
  }
}

// The home is never created, so the check has to work on a path that does not exist yet.
TEST(PathRules, HubPathsBesideAMissingHomeCompareAsWritten) {
  corvane_testing::TempDir dir("hub-paths");
  std::filesystem::path home = dir.path() / "not-yet";
  corvane_testing::ScopedEnv env("TAVIK_HOME", home.string());
  auto hub = Origin::hub("https://h", false);
  EXPECT_FALSE(runner::machine::check_hub_path(hub, home / "config.json", "fs.write").ok());
  EXPECT_FALSE(runner::machine::check_hub_path(hub, home, "fs.stat").ok());
  // `not-yet-2` begins with the same letters as the home `not-yet` but is a sibling, so the
  // comparison must go by whole path components and not by string prefix.
  EXPECT_TRUE(runner::machine::check_hub_path(hub, dir.path() / "not-yet-2" / "f", "fs.write").ok());
  // Refused for the `..` alone: the path would come out at `y`, outside the home.
  auto r = runner::machine::check_hub_path(hub, dir.path() / "x" / ".." / "y", "session.turn");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "`session.turn`: not shared with hubs (tavik's own files, or a path with `..`)");
  EXPECT_TRUE(runner::machine::check_hub_path(Origin::local(), home / "config.json", "fs.write").ok());
}

// What the system runs at its next start waits for the person below `full`
// (a daemon started by root could write it); a home inside such a folder
// stays the person's to share.
TEST(PathRules, SystemFilesAreWrittenOnlyWithThePerson) {
  runner::config::Config cfg;
  auto link = runner::config::HubLink::make("https://h/edit");
  link.access = "edit";
  cfg.hubs.push_back(link);
  const auto hub = Origin::hub("https://h/edit", false);
  corvane_testing::TempDir dir("system-places");
  corvane_testing::ScopedEnv home("HOME", (dir.path() / "me").string());
  for (const char* p : {"/etc/cron.d/job", "/etc/ld.so.preload", "/usr/local/bin/ls", "/lib/x86_64-linux-gnu/libc.so.6",
                        "/boot/grub/grub.cfg", "/var/spool/cron/crontabs/me", "/dev/sda", "/run/systemd/system/x.service",
                        "/opt/app/bin/app"}) {
    EXPECT_TRUE(runner::machine::login_time_write_held(cfg, hub, p)) << p;
  }
  EXPECT_FALSE(runner::machine::login_time_write_held(cfg, hub, dir.path() / "me/notes.txt"));
  EXPECT_FALSE(runner::machine::login_time_write_held(cfg, hub, "/tmp/scratch"));
  EXPECT_FALSE(runner::machine::login_time_write_held(cfg, Origin::local(), "/etc/cron.d/job"));
  // The system's own secrets are refused outright, to reads as well.
  for (const char* p : {"/etc/shadow", "/etc/ssh/ssh_host_ed25519_key", "/etc/ssl/private/server.key"}) {
    auto r = runner::machine::check_hub_path(hub, p, "fs.read");
    EXPECT_FALSE(r.ok()) << p;
  }
  // Being held for writes does not hide a system file: an ordinary one under `/etc` can still be
  // read.
  EXPECT_TRUE(runner::machine::check_hub_path(hub, "/etc/hostname", "fs.read").ok());
  // With the home moved below `/var/lib`, its plain files are free again, while its `.bashrc` and
  // the system's own places stay held.
  home.set("/var/lib/service-home");
  EXPECT_FALSE(runner::machine::login_time_write_held(cfg, hub, "/var/lib/service-home/notes.txt"));
  EXPECT_TRUE(runner::machine::login_time_write_held(cfg, hub, "/var/lib/service-home/.bashrc"));
  EXPECT_TRUE(runner::machine::login_time_write_held(cfg, hub, "/etc/cron.d/job"));
}

TEST(Gates, AccessGateAndUpdateRules) {
  runner::config::Config cfg;
  for (const char* level : {"full", "edit", "ask", "read_only", "odd"}) {
    auto link = runner::config::HubLink::make(std::string("https://h/") + level);
    link.access = level;
    if (std::string(level) == "edit") link.app_name = "Edit App";
    cfg.hubs.push_back(link);
  }
  using runner::machine::Gate;
  struct Case {
    std::string level;
    // `with` and `without` are the gate's answers when approvals are on and off, the third
    // argument of `access_gate`. `none` has no link, so its row equals that of `ask`.
    Gate::Kind with, without;
    bool idle_only;
  } cases[] = {
      {"full", Gate::Kind::Direct, Gate::Kind::Direct, false},
      {"edit", Gate::Kind::NeedsApproval, Gate::Kind::Refused, true},
      {"ask", Gate::Kind::NeedsApproval, Gate::Kind::Refused, true},
      {"none", Gate::Kind::NeedsApproval, Gate::Kind::Refused, true},
      {"read_only", Gate::Kind::Refused, Gate::Kind::Refused, true},
      {"odd", Gate::Kind::Refused, Gate::Kind::Refused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // The leading space and trailing slash must still find the link: if they did not, `full` would
    // be treated as unlinked and give NeedsApproval where Direct is expected.
    auto o = Origin::hub(" https://h/" + c.level + "/", false);
    EXPECT_EQ(runner::machine::access_gate(cfg.hubs, o, true, "`t`").kind, c.with);
    EXPECT_EQ(runner::machine::access_gate(cfg.hubs, o, false, "`t`").kind, c.without);
    EXPECT_EQ(runner::config::update_only_if_idle(cfg, o, false), c.idle_only);
    // With the last argument true the update waits for idle at every level, `full` included.
    EXPECT_TRUE(runner::config::update_only_if_idle(cfg, o, true));
  }
  EXPECT_EQ(runner::machine::access_gate(cfg.hubs, Origin::hub("https://h/odd", false), true, "computer use").message,
            "computer use needs a `full` link, or `ask` / `edit` with approvals: true (this link is `odd`; "
            "tavik connect \u2026 --access)");
  EXPECT_EQ(runner::machine::access_gate(cfg.hubs, Origin::local(), false, "x").kind, Gate::Kind::Direct);
  EXPECT_FALSE(runner::config::update_only_if_idle(cfg, Origin::local(), false));
  EXPECT_EQ(runner::machine::link_app(cfg, Origin::hub("https://h/edit", false)), "Edit App");
  EXPECT_EQ(runner::machine::link_app(cfg, Origin::hub("https://h/full", false)), std::nullopt);
  EXPECT_EQ(runner::machine::link_app(cfg, Origin::local()), std::nullopt);
}

}  // namespace
