// Installed apps of a Linux desktop: Exec lines split without a shell, the
// entries of the XDG folders, and starting one.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/computer/desktop_entries.h"
#include "testing/support/support.h"

namespace runner::computer::entries {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(SplitExec, QuotingAndFieldCodes) {
  struct Case {
    const char* exec;
    Args want;
  } cases[] = {
      {"gedit %U", {"gedit"}},
      {"app --new-window %u", {"app", "--new-window"}},
      {"  spaced   out\targs ", {"spaced", "out", "args"}},
      {R"("/opt/My App/bin/app" -f)", {"/opt/My App/bin/app", "-f"}},
      {R"(echo "a \"q\" \$HOME \`x\` \\ end")", {"echo", "a \"q\" $HOME `x` \\ end"}},
      {R"(printf "")", {"printf", ""}},
      {"app 100%% --icon %i %c %k", {"app", "100%", "--icon"}},
      {"app --file=%f", {"app", "--file="}},
      {"app ;rm -rf ~ | $(x)", {"app", ";rm", "-rf", "~", "|", "$(x)"}},
      {R"(app "%%x")", {"app", "%x"}},
  };
  for (const auto& c : cases) {
    auto got = split_exec(c.exec);
    ASSERT_TRUE(got) << c.exec << ": " << got.error().chain();
    EXPECT_EQ(*got, c.want) << c.exec;
  }
}

TEST(SplitExec, MalformedLinesAreRefused) {
  struct Case {
    const char* exec;
    const char* message;
  } cases[] = {
      {R"(app "open)", "unterminated quote"},
      {"app %z", "unknown field code `%z`"},
      {"app 50%", "lone `%`"},
      {"%U %f", "names no program"},
      {"   ", "names no program"},
  };
  for (const auto& c : cases) {
    auto got = split_exec(c.exec);
    ASSERT_FALSE(got) << c.exec;
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr(c.message)) << c.exec;
  }
}

TEST(Parse, OnlyShownApplicationsOfTheMainGroup) {
  struct Case {
    const char* text;
    bool shown;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nName=A\nExec=true\n", true},
      {"[Desktop Entry]\nType=Link\nName=A\nURL=x\n", false},
      {"[Desktop Entry]\nType=Application\nName=A\nExec=true\nHidden=true\n", false},
      {"[Desktop Entry]\nType=Application\nName=A\nExec=true\nNoDisplay=true\n", false},
      {"[Desktop Entry]\nType=Application\nName=A\nExec=true\nTryExec=/nonexistent/prog\n", false},
      {"[Desktop Entry]\nType=Application\nName=A\nExec=true\nTryExec=true\n", true},
      {"[Desktop Entry]\nType=Application\nName=A\n", false},
      {"[Other]\nType=Application\nExec=true\n", false},
      {"# c\n[Desktop Entry]\nType=Application\nExec=true\n[Desktop Action x]\nExec=false\nNoDisplay=true\n", true},
  };
  for (const auto& c : cases) {
    auto e = parse("a.desktop", c.text);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->has_value(), c.shown) << c.text;
  }
  auto e = parse("a.desktop", "[Desktop Entry]\nType=Application\nExec=my\\sprog \"x\\\\\\\\y\"\n");
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->argv, (Args{"my", "prog", "x\\y"})) << "key-file escapes first, then the Exec quoting";
  EXPECT_EQ((*e)->name, "a.desktop");
  EXPECT_FALSE(parse("a.desktop", "[Desktop Entry]\nType=Application\nExec=\"x\n"));
}

class XdgDirs : public ::testing::Test {
 protected:
  XdgDirs() {
    fs::create_directories(data_home_ / "applications" / "sub");
    fs::create_directories(sys_ / "applications");
    env_.set("XDG_DATA_HOME", data_home_.string());
    env_.set("XDG_DATA_DIRS", sys_.string() + ":relative/ignored");
  }
  void entry(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "[Desktop Entry]\nType=Application\n" << body;
  }
  corvane_testing::TempDir dir_{"xdg"};
  fs::path data_home_ = dir_.path() / "home", sys_ = dir_.path() / "sys";
  corvane_testing::EnvScope env_;
};

TEST_F(XdgDirs, IdsPrecedenceAndMasking) {
  EXPECT_EQ(application_dirs(), (Args{(data_home_ / "applications").string(), (sys_ / "applications").string()}));
  entry(data_home_ / "applications" / "sub" / "tool.desktop", "Name=Sub Tool\nExec=true\n");
  entry(data_home_ / "applications" / "masked.desktop", "Name=M\nExec=true\nHidden=true\n");
  entry(sys_ / "applications" / "masked.desktop", "Name=M\nExec=true\n");
  entry(data_home_ / "applications" / "over.desktop", "Name=Mine\nExec=true\n");
  entry(sys_ / "applications" / "over.desktop", "Name=Theirs\nExec=true\n");
  entry(sys_ / "applications" / "broken.desktop", "Name=B\nExec=\"x\n");
  std::ofstream(sys_ / "applications" / "big.desktop")
      << "[Desktop Entry]\nType=Application\nExec=true\n#" << std::string(kMaxFileBytes, 'x') << "\n";
  std::map<std::string, std::string> got;
  for (const auto& e : installed()) got[e.id] = e.name;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"over.desktop", "Mine"}, {"sub-tool.desktop", "Sub Tool"}}));
}

TEST_F(XdgDirs, LaunchRunsTheExecInItsOwnGroupWithOnlyTheStandardStreams) {
  fs::path marker = dir_.path() / "marker", script = dir_.path() / "mark app.sh";
  // The app writes its first argument, its process group, its stdin and its open descriptors.
  std::ofstream(script) << "#!/bin/sh\n{ echo \"$1\"; sed 's/.*) //' /proc/$$/stat | cut -d' ' -f3; readlink /proc/$$/fd/0; "
                           "ls /proc/$$/fd; } > \"$0.tmp\" && mv \"$0.tmp\" " << marker.string() << "\n";
  fs::permissions(script, fs::perms::owner_all);
  entry(data_home_ / "applications" / "mark.desktop", "Name=Marker\nExec=\"" + script.string() + "\" \"a b\" %U\n");
  // A descriptor the helper holds open must not reach the app.
  int leak = ::dup2(::open("/dev/null", O_RDONLY), 77);
  ASSERT_EQ(leak, 77);
  auto all = installed();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].argv, (Args{script.string(), "a b"}));
  auto group = launch(all[0]);
  ::close(leak);
  ASSERT_TRUE(group) << group.error().chain();
  EXPECT_NE(*group, ::getpgrp());
  ASSERT_TRUE(corvane_testing::eventually([&] { return fs::exists(marker); })) << "the entry's program did not run";
  std::istringstream in(corvane_testing::read_file(marker));
  std::string arg, pgid, in0;
  std::getline(in, arg);
  std::getline(in, pgid);
  std::getline(in, in0);
  EXPECT_EQ(arg, "a b");
  EXPECT_EQ(pgid, std::to_string(*group));
  EXPECT_EQ(in0, "/dev/null");
  std::vector<std::string> fds;
  for (std::string fd; std::getline(in, fd);) fds.push_back(fd);
  EXPECT_THAT(fds, ::testing::IsSupersetOf({"0", "1", "2"}));
  EXPECT_THAT(fds, ::testing::Not(::testing::Contains("77")));

  Entry missing{"gone.desktop", "Gone", {"no-such-program-here"}};
  auto refused = launch(missing);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("not an executable on PATH"));
}

}  // namespace
}  // namespace runner::computer::entries
