// `setup` against stand-in host executables that note every command they get.
#include "corvane_host/setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "base/files/tests/fault_env.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using corvane_host::run_setup;
using corvane_host::SetupTimes;
using corvane_testing::EnvScope;
using corvane_testing::read_file;
using corvane_testing::TempDir;

// A host executable that says `version` and whether its daemon runs.
std::string fake_host(const fs::path& log, const std::string& tag, const std::string& version, bool running = true,
                      int version_code = 0) {
  return "#!/bin/sh\n"
         "echo \"" + tag + " $* home=${TAVIK_HOME-unset} code=${TAVIK_PAIR_CODE-unset}\" >> \"" + log.string() + "\"\n"
         "case \"$1\" in\n"
         "  --version) echo \"corvane-host " + version + "\"; exit " + std::to_string(version_code) + ";;\n"
         "  status) echo '{\"running\": " + (running ? "true" : "false") + "}';;\n"
         "  connect) read -r given; echo \"stdin=$given\" >> \"" + log.string() + "\";;\n"
         "esac\n";
}

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.path() / "root/host";
    log = dir.path() / "log";
    env.set("TAVIK_HOME", "/legacy/home");
    env.set("PATH", "/usr/bin:/bin");
    times.retry = std::chrono::milliseconds(1);
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string all = read_file(log), line;
    for (char c : all) {
      if (c == '\n') out.push_back(std::move(line)), line.clear();
      else line += c;
    }
    return out;
  }
  // Runs setup; the error text or "" and what it printed.
  std::string setup(const std::optional<fs::path>& exe, std::vector<std::string> args, std::string* out = nullptr,
                    std::string* err = nullptr) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto r = run_setup(home, false, "0.1.0+5", exe, args, times);
    std::string o = ::testing::internal::GetCapturedStdout(), e = ::testing::internal::GetCapturedStderr();
    if (out) *out = o;
    if (err) *err = e;
    return r ? "" : r.error().message();
  }

  TempDir dir;
  EnvScope env;
  fs::path home, log;
  SetupTimes times;
};

TEST_F(Setup, OptionErrors) {
  struct Case { std::vector<std::string> args; std::string error; };
  for (const auto& c : std::vector<Case>{{{"--code", "1"}, "--hub and --code go together"},
                                         {{"--hub", "h"}, "--hub and --code go together"},
                                         {{"--hub"}, "--hub needs a value"},
                                         {{"--foo"}, "unknown option `--foo`"}})
    EXPECT_EQ(setup(dir.path() / "x", c.args), c.error);
  auto o = corvane_host::parse_setup_options({"--rename", "--hub", "a", "--rename", "--hub", "b", "--code", "--c"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->hub, "b");
  EXPECT_EQ(o->code, "--c");
  EXPECT_EQ(setup(std::nullopt, {}), "cannot tell where this program is");
}

TEST_F(Setup, BareInstallRunsTheInstalledCopyWithTheCodeOnItsStandardInput) {
  auto src = dir.write("src/corvane-host", fake_host(log, "new", "0.1.0+5"), 0755);
  std::string out;
  ASSERT_EQ(setup(src, {"--hub", "https://h.example/api/corvane-host/w/s1", "--code", "SECRET-1"}, &out), "");
  EXPECT_EQ(out, "Corvane Host is running.\n");
  fs::path installed = home / "bin/corvane-host";
  EXPECT_EQ(read_file(installed), read_file(src));
  struct stat st;
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "new migrate home=/legacy/home code=unset",
                         "new stop home=unset code=unset",
                         "new service install home=unset code=unset",
                         "new connect https://h.example/api/corvane-host/w/s1 --transport http --access full --private "
                         "--code - home=unset code=unset",
                         "stdin=SECRET-1",
                         "new disconnect https://h.example/api/tavik/w/s1 home=unset code=unset"}));
  for (const auto& e : fs::directory_iterator(home / "bin"))
    EXPECT_EQ(e.path().filename(), "corvane-host");  // no temporary copies left
}

TEST_F(Setup, InstalledCopyIsKeptOnlyWhenItRunsAndIsNewer) {
  struct Case { std::string version; int code; bool kept; };
  for (const auto& c : std::vector<Case>{{"0.2.0", 0, true}, {"0.2.0", 1, false}, {"0.1.0+5", 0, false},
                                         {"garbage", 0, false}}) {
    fs::remove(log);
    auto installed = dir.write("root/host/bin/corvane-host", fake_host(log, "old", c.version, true, c.code), 0755);
    std::string before = read_file(installed);
    auto src = dir.write("src/corvane-host", fake_host(log, "new", "0.1.0+5"), 0755);
    std::string err;
    ASSERT_EQ(setup(src, {}, nullptr, &err), "") << c.version;
    if (c.kept) {
      EXPECT_EQ(read_file(installed), before);
      EXPECT_EQ(err, "note: keeping newer installed Corvane Host (0.2.0 > 0.1.0+5)\n");
      // Its daemon runs: no restart.
      EXPECT_EQ(lines(), (std::vector<std::string>{"old --version home=unset code=unset",
                                                   "old status --json home=unset code=unset"}));
    } else {
      EXPECT_EQ(read_file(installed), read_file(src)) << c.version;
      EXPECT_EQ(lines().back(), "new service install home=unset code=unset");
    }
  }
}

// A folder named like a macOS bundle is only a folder: the host goes into bin/
// as one executable file, and nothing named *.app in the home is made or moved.
TEST_F(Setup, AHostUnderAFolderNamedAppInstallsAsOneExecutable) {
  struct Case { const char* source; std::vector<std::string> args; } cases[] = {
      {"dist/Corvane Host.app/Contents/MacOS/corvane-host", {}},
      {"dist/Corvane Host.app/Contents/MacOS/corvane-host", {"--rename"}},
      {"opt/X.app/corvane-host", {"--rename"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    fs::remove_all(home);
    fs::remove(log);
    dir.write("root/host/Corvane.app/Contents/MacOS/corvane-host", "someone else's", 0755);
    auto src = dir.write(c.source, fake_host(log, "new", "0.1.0+5"), 0755);
    ASSERT_EQ(setup(src, c.args), "");
    fs::path installed = home / "bin/corvane-host";
    EXPECT_EQ(fs::symlink_status(installed).type(), fs::file_type::regular);
    EXPECT_EQ(read_file(installed), read_file(src));
    EXPECT_FALSE(fs::exists(home / "Corvane Host.app"));
    EXPECT_EQ(read_file(home / "Corvane.app/Contents/MacOS/corvane-host"), "someone else's");
    EXPECT_EQ(lines().back(), "new service install home=unset code=unset");
  }
}

// A copy, a move aside or the move into place that fails is an error naming
// the step; the installed copy stays whole and no temporary is left in bin/.
TEST_F(Setup, AFailedFileStepKeepsTheInstalledCopy) {
  using base::files::testing::Op;
  struct Case {
    bool installed;
    Op op;
    const char* path_part;
    std::string error;  // after the install's path or the source's
  } cases[] = {
      {false, Op::open, ".corvane-host.new-", "copy {src}: "},
      {true, Op::rename, ".corvane-host.old-", "move {target} aside: "},
      {false, Op::rename, "bin/corvane-host", "install {target}: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove_all(home);
    auto src = dir.write("src/corvane-host", fake_host(log, "new", "0.1.0+5"), 0755);
    const fs::path target = home / "bin/corvane-host";
    std::string before;
    if (c.installed) before = read_file(dir.write("root/host/bin/corvane-host", fake_host(log, "old", "0.0.1"), 0755));
    std::string error;
    {
      base::files::testing::ScopedFaultEnv faults;
      faults.fail(c.op, EDQUOT, c.path_part);
      error = setup(src, {});
      EXPECT_EQ(faults.injected(), 1u);
    }
    std::string want = c.error;
    want.replace(want.find('{'), want.find('}') - want.find('{') + 1,
                 c.error.find("{src}") != std::string::npos ? src.string() : target.string());
    EXPECT_EQ(error, want + std::strerror(EDQUOT));
    if (c.installed) EXPECT_EQ(read_file(target), before);
    else EXPECT_FALSE(fs::exists(target));
    for (const auto& e : fs::directory_iterator(home / "bin"))
      EXPECT_EQ(e.path().filename(), "corvane-host") << "left behind";
  }
}

}  // namespace
