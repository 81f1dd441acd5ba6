// The host's home files as the desktop core reads them, and host_preferences.json.
#include "desktop-core/host_control/home.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files/tests/fault_env.h"
#include "testing/support/support.h"

namespace desktop_core::host_control {
namespace {

namespace fs = std::filesystem;
using corvane_testing::read_file;
using nlohmann::json;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(DaemonEndpoint, OnlyAUsablePortAndTokenAreAnEndpoint) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<DaemonEndpoint> want;
  };
  const Case cases[] = {
      {"plain", R"({"pid":1,"port":4100,"token":"abc"})", DaemonEndpoint{4100, "abc"}},
      {"highest port", R"({"port":65535,"token":"t"})", DaemonEndpoint{65535, "t"}},
      {"port 0", R"({"port":0,"token":"t"})", std::nullopt},
      // Taking the low 16 bits would make these ports 1 and 4464 of someone else.
      {"port 65537", R"({"port":65537,"token":"t"})", std::nullopt},
      {"port 70000", R"({"port":70000,"token":"t"})", std::nullopt},
      {"negative", R"({"port":-1,"token":"t"})", std::nullopt},
      {"float", R"({"port":8080.5,"token":"t"})", std::nullopt},
      {"port as text", R"({"port":"8080","token":"t"})", std::nullopt},
      {"empty token", R"({"port":8080,"token":""})", std::nullopt},
      {"no token", R"({"port":8080})", std::nullopt},
      {"token not text", R"({"port":8080,"token":5})", std::nullopt},
      {"not JSON", R"({"port":8080,)", std::nullopt},
      {"array", R"([8080,"t"])", std::nullopt},
  };
  for (const auto& c : cases) {
    corvane_testing::TempDir dir;
    write(dir.path() / "daemon.json", c.text);
    EXPECT_EQ(daemon_endpoint(dir.path()), c.want) << c.name;
  }
  corvane_testing::TempDir empty;
  EXPECT_EQ(daemon_endpoint(empty.path()), std::nullopt) << "no file";
}

TEST(HostHome, MachineIdAndPermissionTexts) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"machine_id":"m-1"})", "m-1"}, {R"({"machine_id":""})", std::nullopt},
      {R"({"machine_id":7})", std::nullopt}, {R"({})", std::nullopt}, {"garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    corvane_testing::TempDir dir;
    write(dir.path() / "config.json", c.text);
    EXPECT_EQ(read_machine_id(dir.path()), c.want) << c.text;
  }
  const std::pair<json, const char*> perms[] = {
      {"granted", "granted"}, {"denied", "denied"}, {"Granted", "unknown"}, {true, "unknown"}, {nullptr, "unknown"},
  };
  for (const auto& [v, want] : perms) EXPECT_EQ(permission_text(v), want) << v.dump();
}

TEST(HostHome, ComputerUseAllowedForAnOrigin) {
  struct Case {
    const char* config;
    const char* origin;
    bool want;
  };
  const Case cases[] = {
      {R"({"hubs":[{"url":"https://corvane.app/api/corvane-host/w/ws1"}]})", "https://corvane.app", true},
      {R"({"hubs":[{"url":"https://corvane.app/api/corvane-host/w/ws1","computer_use":false}]})", "https://corvane.app",
       false},
      {R"({"hubs":[{"url":"https://corvane.app/api/tavik/w/ws1","computer_use":null}]})", "https://corvane.app/", true},
      // The legacy origin stands for the current one on both sides.
      {R"({"hubs":[{"url":"https://app.tavik.dev/api/tavik/w/ws1","computer_use":true}]})", "https://corvane.app", true},
      {R"({"hubs":[{"url":"https://corvane.app:8443/api/corvane-host/w/ws1"}]})", "https://corvane.app", false},
      {R"({"hubs":[{"url":7},{"url":"not a url"},{"url":"https://other.example/x"}]})", "https://corvane.app", false},
      // The first link on the origin decides.
      {R"({"hubs":[{"url":"https://corvane.app/a","computer_use":false},{"url":"https://corvane.app/b"}]})",
       "https://corvane.app", false},
      {R"({"hubs":{}})", "https://corvane.app", false},
      {"garbage", "https://corvane.app", false},
      // Read as the daemon reads it: the words "true" and "false" as booleans,
      // any other text makes the file unreadable, and nothing is allowed.
      {R"({"hubs":[{"url":"https://corvane.app/api/corvane-host/w/ws1","computer_use":"false"}]})",
       "https://corvane.app", false},
      {R"({"hubs":[{"url":"https://corvane.app/api/corvane-host/w/ws1","computer_use":"true"}]})",
       "https://corvane.app", true},
      {R"({"hubs":[{"url":"https://corvane.app/api/corvane-host/w/ws1","computer_use":"off"}]})",
       "https://corvane.app", false},
  };
  for (const auto& c : cases) {
    corvane_testing::TempDir dir;
    write(dir.path() / "config.json", c.config);
    EXPECT_EQ(origin_computer_use_allowed(dir.path(), c.origin), c.want) << c.config;
  }
  corvane_testing::TempDir none;
  EXPECT_FALSE(origin_computer_use_allowed(none.path(), "https://corvane.app"));
}

TEST(HostHome, InstalledByBinaryOrDaemonFile) {
  corvane_testing::TempDir dir;
  EXPECT_FALSE(host_installed(dir.path()));
  write(dir.path() / "daemon.json", "{}");
  EXPECT_TRUE(host_installed(dir.path()));
  fs::remove(dir.path() / "daemon.json");
  write(dir.path() / "bin" / "corvane-host", "");
  EXPECT_TRUE(host_installed(dir.path()));
}

TEST(HostPreferences, KeysAreRepairedAtLoadAndTheCanonicalEntryWins) {
  corvane_testing::TempDir dir;
  auto path = dir.path() / "host_preferences.json";
  write(path, R"({"workspaces":{
    "https://app.tavik.dev|ws1":{"computer_id":"old","confirmed":true},
    "https://corvane.app|ws1":{"computer_id":"new","off":true},
    "https://app.tavik.dev|ws2":{"computer_id":"moved"},
    "http://localhost:3000/|ws3":{"confirmed":true},
    "no-bar":{"confirmed":true}
  }, "other": 1})");
  HostPreferences prefs(path);
  auto ws1 = prefs.get("https://corvane.app", "ws1");
  ASSERT_TRUE(ws1);
  EXPECT_EQ(ws1->computer_id, "new");
  EXPECT_TRUE(ws1->off);
  EXPECT_EQ(prefs.get("https://app.tavik.dev/", " ws2 ")->computer_id, "moved");
  EXPECT_TRUE(prefs.get("http://localhost:3000", "ws3")->confirmed);
  auto keys = prefs.snapshot().workspaces;
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_TRUE(keys.count("no-bar"));
  EXPECT_FALSE(keys.count("https://app.tavik.dev|ws1"));
  EXPECT_EQ(prefs.local_computer_ids("moved"), (std::vector<std::string>{"moved"}));
}

TEST(HostPreferences, SavedTextIsExact) {
  corvane_testing::TempDir dir;
  auto path = dir.path() / "sub" / "host_preferences.json";
  HostPreferences prefs(path);
  prefs.update("https://corvane.app/", "ws1", LocalComputerPref{std::nullopt, true, false, true});
  prefs.update("https://corvane.app", "ws0", LocalComputerPref{"c-9", false, true, false});
  EXPECT_EQ(read_file(path), R"({
  "workspaces": {
    "https://corvane.app|ws0": {
      "computer_id": "c-9",
      "confirmed": false,
      "off": true,
      "computer_use_enabled": false
    },
    "https://corvane.app|ws1": {
      "computer_id": null,
      "confirmed": true,
      "off": false,
      "computer_use_enabled": true
    }
  }
})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "sub" / "host_preferences.json.tmp"));
  // Read back as written.
  EXPECT_EQ(HostPreferences(path).snapshot(), prefs.snapshot());
}

TEST(HostPreferences, DamagedFileIsKeptAsideNotOverwritten) {
  struct Case {
    const char* name;
    const char* text;
    const char* damage;
  };
  const Case cases[] = {
      {"not JSON", R"({"workspaces":{"https://corvane.app|ws1":{"off":tru)", "EOF while parsing"},
      {"member twice", R"({"workspaces":{},"workspaces":{}})", "duplicate field `workspaces`"},
      {"no workspaces", R"({"spaces":{}})", "missing field `workspaces`"},
      {"wrong type", R"({"workspaces":{"https://corvane.app|ws1":{"off":"yes"}}})", "invalid type"},
      {"trailing text", R"({"workspaces":{}} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    corvane_testing::TempDir dir;
    auto path = dir.path() / "host_preferences.json";
    write(path, c.text);
    HostPreferences prefs(path);
    EXPECT_TRUE(prefs.snapshot().workspaces.empty()) << c.name;
    ASSERT_TRUE(prefs.loaded().damage) << c.name;
    EXPECT_NE(prefs.loaded().damage->find(c.damage), std::string::npos) << c.name << ": " << *prefs.loaded().damage;
    prefs.update("https://corvane.app", "ws2", LocalComputerPref{"c", true, false, false});
    // The user's earlier choices survive beside the new file.
    EXPECT_EQ(read_file(dir.path() / "host_preferences.json.damaged"), c.text) << c.name;
    EXPECT_EQ(HostPreferences(path).snapshot().workspaces.size(), 1u) << c.name;
  }
  // The array form is one of the accepted shapes, not damage.
  corvane_testing::TempDir dir;
  write(dir.path() / "host_preferences.json", R"([{"https://corvane.app|w":{"confirmed":true}}])");
  HostPreferences arr(dir.path() / "host_preferences.json");
  EXPECT_FALSE(arr.loaded().damage);
  EXPECT_TRUE(arr.get("https://corvane.app", "w")->confirmed);
}

TEST(HostPreferences, SaveFailuresNameTheirStepAndKeepTheOldFile) {
  corvane_testing::TempDir dir;
  write(dir.path() / "blocker", "x");
  auto r = HostPreferences::save(dir.path() / "blocker" / "host_preferences.json", HostPreferencesStore{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "host_prefs_dir_failed");
  EXPECT_EQ(r.error().category, ErrorCategory::kInternal);
  EXPECT_EQ(read_file(dir.path() / "blocker"), "x");
}

// A damaged file the file system will not let us move aside stays as it was:
// changes live in memory until a later save can move it.
TEST(HostPreferences, ADamagedFileThatCannotBeMovedAsideIsNeverSavedOver) {
  using base::files::testing::Op;
  corvane_testing::TempDir dir;
  auto path = dir.path() / "host_preferences.json";
  const std::string damaged = R"({"workspaces":{"https://corvane.app|ws1":{"off":tru)";
  write(path, damaged);
  base::files::testing::ScopedFaultEnv faults;
  faults.fail(Op::rename, EACCES, "host_preferences.json.damaged");
  HostPreferences prefs(path);
  EXPECT_TRUE(prefs.loaded().damage);
  EXPECT_FALSE(prefs.loaded().set_aside);
  prefs.update("https://corvane.app", "ws2", LocalComputerPref{"c", true, false, false});
  auto imported = prefs.import_legacy({{"https://corvane.app|ws3", LocalComputerPref{"d", true, false, false}}});
  ASSERT_FALSE(imported.ok());
  EXPECT_EQ(imported.error().code, "host_prefs_damaged_in_place");
  EXPECT_EQ(read_file(path), damaged);
  EXPECT_FALSE(fs::exists(dir.path() / "host_preferences.json.damaged"));
  EXPECT_EQ(prefs.snapshot().workspaces.size(), 2u);

  faults.clear();
  prefs.update("https://corvane.app", "ws4", LocalComputerPref{"e", true, false, false});
  EXPECT_EQ(read_file(dir.path() / "host_preferences.json.damaged"), damaged);
  EXPECT_EQ(HostPreferences(path).snapshot().workspaces.size(), 3u);
}

// Each refused step of a save has its own code, and the old file stays whole.
TEST(HostPreferences, EachRefusedSaveStepIsNamedAndKeepsTheOldFile) {
  using base::files::testing::Op;
  struct Case {
    base::files::testing::Fault fault;
    const char* code;
  } cases[] = {
      {{Op::mkdir, EACCES, "sub"}, "host_prefs_dir_failed"},
      {{Op::open, EACCES, ".json.tmp"}, "host_prefs_open_failed"},
      {{Op::write, ENOSPC, ".json.tmp"}, "host_prefs_write_failed"},
      {{Op::fsync, EIO, ".json.tmp"}, "host_prefs_sync_failed"},
      {{Op::rename, EXDEV, "host_preferences.json"}, "host_prefs_rename_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    corvane_testing::TempDir dir;
    // The folder is missing for the first case only, so its mkdir is reached.
    const bool fresh = c.fault.op == Op::mkdir;
    auto path = dir.path() / (fresh ? "sub" : ".") / "host_preferences.json";
    if (!fresh) write(path, R"({"workspaces":{}})");
    base::files::testing::ScopedFaultEnv faults;
    faults.fail(c.fault);
    HostPreferencesStore store;
    store.workspaces.emplace("https://corvane.app|w", LocalComputerPref{"c", true, false, false});
    auto r = HostPreferences::save(path, store);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, std::strerror(c.fault.error));
    EXPECT_GE(faults.injected(), 1u);
    faults.clear();
    if (!fresh) {
      EXPECT_EQ(read_file(path), R"({"workspaces":{}})");
    }
    EXPECT_FALSE(fs::exists(path.parent_path() / "host_preferences.json.tmp"));
  }
}

TEST(HostPreferences, WithoutAFileTheyLiveInMemoryAndTouchNoFolder) {
  corvane_testing::TempDir dir;
  write(dir.path() / ".json.tmp", "someone's file");
  fs::path was = fs::current_path();
  fs::current_path(dir.path());
  HostPreferences prefs{fs::path()};
  prefs.update("https://corvane.app", "ws1", LocalComputerPref{"c1", true, false, false});
  auto saved = HostPreferences::save(fs::path(), HostPreferencesStore{});
  fs::current_path(was);
  EXPECT_EQ(prefs.get("https://corvane.app", "ws1"), (LocalComputerPref{"c1", true, false, false}));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().code, "host_prefs_no_file");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{".json.tmp"});
  EXPECT_EQ(read_file(dir.path() / ".json.tmp"), "someone's file");
}

TEST(HostPreferences, ImportKeepsPresentEntries) {
  corvane_testing::TempDir dir;
  auto path = dir.path() / "host_preferences.json";
  HostPreferences prefs(path);
  prefs.update("https://corvane.app", "ws1", LocalComputerPref{"mine", true, false, false});
  prefs.import_legacy({{"https://app.tavik.dev|ws1", LocalComputerPref{"theirs", false, false, false}},
                       {"https://app.tavik.dev|ws9", LocalComputerPref{"c9", false, false, false}}});
  EXPECT_EQ(prefs.get("https://corvane.app", "ws1")->computer_id, "mine");
  EXPECT_EQ(HostPreferences(path).get("https://corvane.app", "ws9")->computer_id, "c9");
}

}  // namespace
}  // namespace desktop_core::host_control
