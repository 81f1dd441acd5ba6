// Revealing workspace files: only this machine's, inside the workspaces
// folder after links are resolved, never hidden, never a script.
#include "desktop-core/host_control/reveal.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "testing/support/children.h"
#include "testing/support/prerequisite.h"
#include "testing/support/support.h"

namespace desktop_core::host_control {
namespace {

namespace fs = std::filesystem;

// Paths are judged twice: as written, and again after links are resolved. Each row changes one
// thing about an acceptable request and pins both the code and the exact message.
TEST(RevealWorkspaceFile, Refusals) {
  corvane_testing::TempDir dir;
  // The successful row expects the resolved path to equal the path it passed in, which holds only
  // if the root has no links left in it.
  fs::path root = fs::canonical(dir.path());
  fs::path ws = root / "workspaces";
  fs::create_directories(ws / "agent" / ".hidden");
  fs::create_directories(root / "outside");
  std::ofstream(ws / "agent" / "notes.txt") << "x";
  std::ofstream(ws / "agent" / ".hidden" / "f.txt") << "x";
  std::ofstream(ws / "agent" / "run.txt") << "x";
  std::ofstream(ws / "agent" / "tool.sh") << "x";
  std::ofstream(ws / "top.txt") << "x";
  std::ofstream(root / "outside" / "secret.txt") << "x";
  // All three links have plain, visible .txt names inside an agent's folder, so only a check of
  // the resolved target can refuse them. The first argument is the target and the second is the
  // link.
  fs::create_symlink(root / "outside" / "secret.txt", ws / "agent" / "escape.txt");
  fs::create_symlink(ws / "agent" / "tool.sh", ws / "agent" / "innocent.txt");
  fs::create_symlink(ws / "agent" / ".hidden" / "f.txt", ws / "agent" / "peek.txt");
  const std::vector<std::string> ids = {"c1", "m1"};
  struct Case {
    const char* name;
    std::string computer;
    fs::path file;
    // An empty code marks the row that must succeed.
    std::string code, message;
  };
  // The script row asks for "tool.SH " with a trailing space, a name that does not exist here, and
  // still gets the blocked-extension code. So the suffix is compared without case or outer spaces,
  // and before the file is looked up. The dot-dot rows are likewise refused on the path as
  // written, even where it would lead back inside the workspaces folder. The id " c1 " shows that
  // spaces around a computer id are ignored.
  const Case cases[] = {
      {"ok", " c1 ", ws / "agent" / "notes.txt", "", ""},
      {"other computer", "c2", ws / "agent" / "notes.txt", "wrong_computer",
       "workspace file belongs to a different computer and cannot be revealed locally"},
      {"script", "c1", ws / "agent" / "tool.SH ", "executable_extension_blocked",
       "revealing or launching executable scripts/installers is blocked by security policy"},
      {"top level", "c1", ws / "top.txt", "permission_denied",
       "workspace file must reside inside an agent workspace subfolder"},
      {"hidden", "c1", ws / "agent" / ".hidden" / "f.txt", "permission_denied",
       "hidden files and parent directory traversals are forbidden"},
      {"dot dot", "c1", ws / "agent" / ".." / "top.txt", "permission_denied",
       "hidden files and parent directory traversals are forbidden"},
      {"missing", "c1", ws / "agent" / "gone.txt", "workspace_file_missing",
       "target file is unavailable in the local Corvane workspace"},
      {"link out", "c1", ws / "agent" / "escape.txt", "permission_denied",
       "only files inside the local Corvane workspace directory can be revealed"},
      {"link to a script", "c1", ws / "agent" / "innocent.txt", "executable_extension_blocked",
       "target resolves to a blocked executable or installer suffix"},
      {"link to hidden", "c1", ws / "agent" / "peek.txt", "permission_denied",
       "hidden files and parent directory traversals are forbidden"},
      {"a folder", "c1", ws / "agent" / ".hidden" / ".." / ".." / "agent", "permission_denied",
       "hidden files and parent directory traversals are forbidden"},
  };
  for (const auto& c : cases) {
    auto r = resolve_workspace_file(c.computer, ids, ws, c.file.string());
    if (c.code.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.file);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().code, c.code) << c.name;
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
  }
  // Both the root and the file are missing here, and the error must name the root.
  auto none = resolve_workspace_file("c1", ids, root / "nope", (root / "nope" / "a" / "b.txt").string());
  EXPECT_EQ(none.error().code, "workspace_root_missing");

}

// A script that writes its arguments, one a line, to `log` and exits with `code`.
fs::path recorder(const fs::path& dir, const std::string& name, int code) {
  fs::path p = dir / name;
  // The quoted "$@" keeps an argument with spaces on one line. Output is appended, so a second run
  // would show up as extra lines. The stream is a temporary that closes at the end of this
  // statement; Linux refuses to execute a file still open for writing.
  std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (dir / (name + ".log")).string() << "'\nexit " << code
                   << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// A file that does not exist reads as empty, which is how a tool that was never run is recognised.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file manager is asked over the bus with the file as a URI whose commas
// and spaces are escaped; when it does not answer, the folder (never the file)
// goes to the desktop's opener; when neither works the error says both.
TEST(RevealWorkspaceFile, AsksTheFileManagerThenOpensTheFolder) {
  corvane_testing::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path ws = root / "workspaces";
  fs::create_directories(ws / "agent" / "sub dir");
  fs::path file = ws / "agent" / "sub dir" / "a, b'\"c.txt";
  std::ofstream(file) << "x";
  std::vector<std::string> ids{"c1"};
  // The comma must be escaped because dbus-send splits an array argument at commas and would see
  // two files. The quotes become %27 and %22, while slashes stay. The part up to the agent folder
  // is used unescaped, so the temporary directory's path must need no escaping.
  std::string uri = "file://" + (ws / "agent").string() + "/sub%20dir/a%2C%20b%27%22c.txt";
  struct Case {
    // Exit codes for the two recorders. The 4 in the last row reappears at the end of the expected
    // error.
    int bus, opener;
    bool shown;
    std::string opened, error;
  } cases[] = {
      {0, 0, true, "", ""},
      {1, 0, true, (ws / "agent" / "sub dir").string() + "\n", ""},
      {1, 4, false, (ws / "agent" / "sub dir").string() + "\n",
       "system error: no file manager answered on the session bus, and xdg-open exited with 4"},
  };
  // The loop variable has to be a reference: its address minus the array's start gives the row
  // number. Each row gets its own folder, so one row's appended logs cannot leak into the next.
  for (const auto& c : cases) {
    fs::path tools_dir = root / ("tools" + std::to_string(&c - cases));
    fs::create_directories(tools_dir);
    PlatformTools tools;
    tools.dbus_send = recorder(tools_dir, "dbus-send", c.bus);
    tools.folder_opener = recorder(tools_dir, "xdg-open", c.opener);
    auto r = reveal_workspace_file(tools, "c1", ids, ws, file.string());
    EXPECT_EQ(r.ok(), c.shown) << (r.ok() ? "" : r.error().to_string());
    if (!r.ok()) {
      EXPECT_EQ(r.error().code, "reveal_failed");
      EXPECT_EQ(r.error().message, c.error);
    }
    // Comparing the whole log proves a single call with exactly these arguments. With
    // --print-reply, dbus-send waits for the answer, here up to 5000 ms, so its exit status tells
    // whether a file manager replied. The last, empty string is the method's startup id.
    EXPECT_EQ(read_all(tools_dir / "dbus-send.log"),
              "--session\n--print-reply\n--reply-timeout=5000\n--dest=org.freedesktop.FileManager1\n"
              "/org/freedesktop/FileManager1\norg.freedesktop.FileManager1.ShowItems\narray:string:" +
                  uri + "\nstring:\n");
    // The opener gets the folder as a plain path, with the space unescaped. In the first row the
    // log is never created, so it reads as empty.
    EXPECT_EQ(read_all(tools_dir / "xdg-open.log"), c.opened);
  }
}

// Debian's own file manager on a display and a session bus of the test's:
// asked to show the file, it opens a window on the file's folder.
TEST(RevealWorkspaceFile, ARealFileManagerShowsTheFileInItsFolder) {
  using namespace corvane_testing;
  for (const char* p : {"thunar", "Xvfb", "dbus-daemon", "dbus-send", "xdotool"})
    if (!program_on_path(p)) CORVANE_PREREQUISITE_MISSING(std::string(p) + " is not installed (scripts/setup.sh installs it)");
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path ws = root / "workspaces", home = root / "home", run = root / "run";
  fs::create_directories(ws / "agent" / "shown here");
  fs::create_directories(home);
  fs::create_directories(run);
  // The XDG rules require the runtime directory to be accessible to its owner alone.
  fs::permissions(run, fs::perms::owner_all);
  std::ofstream(ws / "agent" / "shown here" / "notes, first.txt") << "x";

  // Locals are destroyed in reverse order, so the file manager's handle goes first, then the
  // environment settings, the bus and finally the display.
  GroupChild xvfb;
  std::string display = start_xvfb(xvfb);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  // With --nofork the daemon stays the process started here, and --print-address=1 sends its
  // address to standard output, where the next line reads it.
  GroupChild bus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, {}, -1, true);
  std::string address = bus.pid > 0 ? first_line(bus.take_stdout(), 10s) : "";
  ASSERT_FALSE(address.empty()) << "the session bus did not start";
  // Both variables must be set before the commands below run, since dbus-send and xdotool find the
  // test's bus and display through them.
  ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  ScopedEnv display_env("DISPLAY", display.c_str());
  // Home, configuration and cache point into the temporary directory, so the user's own settings
  // neither affect the window nor get changed.
  GroupChild thunar({"thunar", "--daemon"}, {{"HOME", home.string()},
                                            {"XDG_RUNTIME_DIR", run.string()},
                                            {"XDG_CONFIG_HOME", (home / ".config").string()},
                                            {"XDG_CACHE_HOME", (home / ".cache").string()}});
  ASSERT_GT(thunar.pid, 0);
  // A started process does not yet own its bus name. Asking for the name's owner fails until it
  // does, so this polls; revealing earlier could find nobody to answer, and the opener set below
  // always fails.
  ASSERT_TRUE(eventually([] {
    return std::system("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                       "org.freedesktop.DBus.GetNameOwner string:org.freedesktop.FileManager1 >/dev/null 2>&1") == 0;
  })) << "Thunar did not take the file manager's name on the bus";

  PlatformTools tools;
  tools.folder_opener = "/bin/false";  // only the file manager may answer
  auto r = reveal_workspace_file(tools, "c1", {"c1"}, ws, (ws / "agent" / "shown here" / "notes, first.txt").string());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The reply may arrive before the window is mapped, so the title is polled for. The pattern is
  // anchored at both ends and names the folder, so a window on the home folder would not match.
  EXPECT_TRUE(eventually([] {
    return std::system("xdotool search --name '^shown here - Thunar$' >/dev/null 2>&1") == 0;
  })) << "no Thunar window on the file's folder";
}

}  // namespace
}  // namespace desktop_core::host_control
