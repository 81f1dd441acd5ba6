// The desktop entries of the XDG folders: the key file, the Exec quoting,
// the folders and the walk over them.
#include "base/xdg/desktop_entry.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/xdg/tests/xdg_dirs.h"
#include "testing/support/support.h"

namespace base::xdg {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Words = std::vector<std::string>;

// Each row pairs an Exec line with its exact arguments. `--file=%f` shrinks to `--file=` because
// the code adds nothing to its word, while a lone `%U` leaves no argument at all. Shell characters
// such as `;`, `|` and `$(x)` must come through as plain text, since the result is an argument
// list and not a shell command.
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
    // Stops the test on a failed split, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.exec << ": " << got.error().chain();
    EXPECT_EQ(*got, c.want) << c.exec;
  }
}

// `%U %f` is well formed but leaves no argument once its codes are dropped, so it fails with the
// same message as a blank line.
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

// A refused entry here is a successful parse holding none, not an error. `TryExec=true` is a
// program name looked up on PATH, not a flag. In the last row the action group's `NoDisplay=true`
// must not hide the entry, because reading ends at that group's header.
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
    // The outer result tells malformed from well formed; has_value on the next line tells shown
    // from not shown.
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->has_value(), c.shown) << c.text;
  }
  // The file text holds four backslashes between x and y. The key-file escapes halve them to two,
  // and the Exec quoting halves those to one. Likewise `my\sprog` becomes `my prog` before
  // splitting, hence two arguments.
  auto e = parse("a.desktop", "[Desktop Entry]\nType=Application\nExec=my\\sprog \"x\\\\\\\\y\"\n");
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->argv, (Args{"my", "prog", "x\\y"})) << "key-file escapes first, then the Exec quoting";
  // Without a Name key the id serves as the name.
  EXPECT_EQ((*e)->name, "a.desktop");
  // An open quote in an otherwise shown entry is an error, unlike the none results in the table.
  EXPECT_FALSE(parse("a.desktop", "[Desktop Entry]\nType=Application\nExec=\"x\n"));
}

// Runs read_fields and split_exec together without parse, so the rows need no Type key. In the
// quoted row the file holds `\\"`, which unescapes to `\"` and then splits to a plain quote inside
// the argument.
TEST(ReadFields, ExecOfTheEntryGroupAndItsWords) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Words> words;
  } cases[] = {
      {"plain", "[Desktop Entry]\nName=Corvane\nExec=/opt/Corvane/corvane %U\n", Words{"/opt/Corvane/corvane"}},
      {"options kept", "[Desktop Entry]\nExec = corvane --no-sandbox %F\n", Words{"corvane", "--no-sandbox"}},
      {"quoted", "[Desktop Entry]\nExec=\"/opt/My App/run\" --x=\"a \\\\\"b\\\\\"\" 100%%\n",
       Words{"/opt/My App/run", "--x=a \"b\"", "100%"}},
      {"string escape", "[Desktop Entry]\nExec=/opt/a\\sb\n", Words{"/opt/a", "b"}},
      // Another group's Exec, a localised key and a longer key are not the entry's.
      {"other group", "[Desktop Action New]\nExec=/bin/new\n[Desktop Entry]\nExecX=/bin/x\nExec=/bin/app\n",
       Words{"/bin/app"}},
      {"only an action", "[Desktop Action New]\nExec=/bin/new\n", std::nullopt},
      {"open quote", "[Desktop Entry]\nExec=\"/opt/a b\n", std::nullopt},
      {"no exec", "[Desktop Entry]\nName=x\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = read_fields(c.text);
    // Stays empty when the group is missing, when it has no Exec and when the split fails, so the
    // nullopt rows cover all three outcomes.
    std::optional<Words> words;
    if (fields && fields->exec) {
      if (auto split = split_exec(*fields->exec)) words = *split;
    }
    EXPECT_EQ(words, c.words);
  }
}

// The relative data home gives way to HOME, and the relative and empty pieces of the list vanish.
// The trailing slash of `/b/` is kept, hence the double slash in the expected path. With the list
// set, no flatpak or snap folder is added.
TEST(ApplicationDirs, FoldersOfTheEnvironment) {
  corvane_testing::ScopedEnv home("HOME", "/home/p");
  corvane_testing::ScopedEnv data("XDG_DATA_HOME", "relative");
  corvane_testing::ScopedEnv dirs("XDG_DATA_DIRS", "/a:rel::/b/");
  EXPECT_EQ(application_dirs(), (Words{"/home/p/.local/share/applications", "/a/applications",
                                                "/b//applications"}));
  // An absolute data home now replaces HOME, and the person's flatpak folder follows it to `/d`.
  data.set("/d");
  dirs.set(std::nullopt);
  // Without the session's list, flatpak's and snap's exports are still looked at.
  EXPECT_EQ(application_dirs(),
            (Words{"/d/applications", "/usr/local/share/applications", "/usr/share/applications",
                   "/d/flatpak/exports/share/applications", "/var/lib/flatpak/exports/share/applications",
                   "/var/lib/snapd/desktop/applications"}));
}

using base::xdg::tests::XdgDirs;

TEST_F(XdgDirs, IdsPrecedenceAndMasking) {
  // Pins the order the checks below depend on: the person's folder comes first, then the system
  // one.
  EXPECT_EQ(application_dirs(), (Args{(data_home_ / "applications").string(), (sys_ / "applications").string()}));
  entry(data_home_ / "applications" / "sub" / "tool.desktop", "Name=Sub Tool\nExec=true\n");
  // Hidden in the first folder, so the visible system file of the same id must not appear either.
  entry(data_home_ / "applications" / "masked.desktop", "Name=M\nExec=true\nHidden=true\n");
  entry(sys_ / "applications" / "masked.desktop", "Name=M\nExec=true\n");
  entry(data_home_ / "applications" / "over.desktop", "Name=Mine\nExec=true\n");
  entry(sys_ / "applications" / "over.desktop", "Name=Theirs\nExec=true\n");
  entry(sys_ / "applications" / "broken.desktop", "Name=B\nExec=\"x\n");
  // Written directly, as a complete and valid entry padded by a comment line. The padding alone is
  // kMaxFileBytes long, so the file exceeds the limit and its size is the one reason to leave it
  // out.
  std::ofstream(sys_ / "applications" / "big.desktop")
      << "[Desktop Entry]\nType=Application\nExec=true\n#" << std::string(kMaxFileBytes, 'x') << "\n";
  std::map<std::string, std::string> got;
  // A later entry of the same id would overwrite the earlier one, so `Mine` also shows that the
  // system's `over.desktop` was not returned after it.
  for (const auto& e : installed(application_dirs())) got[e.id] = e.name;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"over.desktop", "Mine"}, {"sub-tool.desktop", "Sub Tool"}}));
}

TEST_F(XdgDirs, EachEntryKnowsItsFileAndAnIdFindsTheFirst) {
  entry(sys_ / "applications" / "tool.desktop", "Name=Tool\nExec=true\n");
  entry(data_home_ / "applications" / "tool.desktop", "Name=Mine\nExec=true\n");
  // Opening a FIFO for reading normally blocks until a writer appears, so a walk that tried to
  // read this one could hang the test.
  ASSERT_EQ(::mkfifo((sys_ / "applications" / "fifo.desktop").c_str(), 0600), 0);
  // The link has an id of its own, and its entry must report the link's path, not the target's.
  fs::create_symlink(sys_ / "applications" / "tool.desktop", sys_ / "applications" / "linked.desktop");
  std::map<std::string, std::string> got;
  for (const auto& e : installed(application_dirs())) got[e.id] = e.path;
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"tool.desktop", (data_home_ / "applications" / "tool.desktop").string()},
                     {"linked.desktop", (sys_ / "applications" / "linked.desktop").string()}}))
      << "a FIFO is never read";
  auto dirs = application_dirs();
  EXPECT_EQ(find_entry("tool.desktop", dirs), (data_home_ / "applications" / "tool.desktop").string());
  // The file exists under that name but is not regular, so the lookup passes it by.
  EXPECT_FALSE(find_entry("fifo.desktop", dirs));
  // Joined to the folder, this path would reach a real file; the slash in the id is what rules it
  // out.
  EXPECT_FALSE(find_entry("../applications/tool.desktop", dirs));
  EXPECT_FALSE(find_entry("", dirs));
}

}  // namespace
}  // namespace base::xdg

