#include "runner/machine/gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/utf8.h"
#include "runner/config/shared_helpers.h"
#include "runner/machine/catalog.h"
#include "testing/support/support.h"

namespace {

using nlohmann::json;
using runner::config::Config;
using runner::config::HubLink;
using runner::config::Origin;
using runner::machine::Gate;
namespace approvals = runner::machine::approvals;

json cmd(const std::string& text) { return json{{"command", text}}; }

// One table for the command-line splitter and the command rules, local caller.
TEST(ReadOnlyCommand, CommandLines) {
  struct Case {
    const char* line;
    bool read_only;
  };
  const Case cases[] = {
      // pipelines and the two allowed redirections
      {"cat ~/notes.txt | grep error 2>/dev/null | head -5", true},
      {"ls -la 2>&1", true},
      {"ls > out.txt", false},
      {"ls >> out.txt", false},
      {"ls 2>out", false},
      {"ls; rm x", false},
      {"ls && rm x", false},
      {"ls & ", false},
      {"ls || true", false},
      {"ls |", false},
      {"| ls", false},
      {"echo $(whoami)", false},
      {"echo `whoami`", false},
      {"cat <in", false},
      {"ls\nrm x", false},
      {"ls # comment", false},
      {"echo a#b", true},
      {"echo {a,b}", false},
      {"", false},
      {"   ", false},
      // quoting
      {"grep \"a$b\" f", false},
      {"grep 'a$b' f", true},
      {"grep \"a b\" f", true},
      {"grep 'unclosed f", false},
      {"echo '' x", true},
      {"echo 'a>b'", true},
      // shell expansions nobody has looked at
      {"cat *.txt", false},
      {"cat file?.txt", false},
      {"cat [ab].txt", false},
      {"cat '*.txt'", true},
      {"cat ~root/.ssh/id_rsa", false},
      {"cat ~", false},
      {"ls ~+", false},
      {"cat ~/x", true},
      {"cat a~b", false},
      // first word is the command name, compared exactly
      {"FOO=1 ls", false},
      {"sudo ls", false},
      {"/bin/ls", false},
      {"true", true},
      // find
      {"find . -name '*.rs'", true},
      {"find . -executable", true},
      {"find . -delete", false},
      {"find . -exec=x", false},
      {"find . -fprint out", false},
      // rg, file, tree
      {"rg --pre-glob x foo", false},
      {"rg -n foo", true},
      {"file -C -m x", false},
      {"file a", true},
      {"tree -o out", false},
      {"tree -L 2", true},
      // sort, uniq, date, hostname
      {"sort -n f", true},
      {"sort -no out f", false},
      {"sort --output=x f", false},
      {"sort --compress-program=gzip f", false},
      // GNU takes any start of a long option for it
      {"sort --out=x f", false},
      {"sort --outp=x f", false},
      {"sort --o x f", false},
      {"sort --compress=gzip f", false},
      {"sort --temp=/tmp f", false},
      {"sort --random-so=/dev/urandom f", false},
      {"sort --check f", true},
      {"sort --random-sort f", true},
      {"wc --files0=list", false},
      {"du --files0-f=list", false},
      {"grep --file=patterns f", true},
      {"grep --exclude=x -e y f", true},
      {"grep --exclude-f=list y f", false},
      {"jq --slurp . f", true},
      {"jq --slurpf v f .", false},
      {"jq --raw x f .", false},
      {"file --comp f", false},
      {"file --compress f", true},
      {"git diff --outp=x", false},
      {"git log --ext=x", false},
      {"git log --oneline", true},
      {"uniq f", true},
      {"uniq in out", false},
      {"uniq -c f", true},
      {"date +%s", true},
      {"date -u", true},
      {"date 0101000070", false},
      {"date ''", false},
      {"hostname", true},
      {"hostname newname", false},
      // ps that prints other processes' environments
      {"ps aux", true},
      {"ps -ax -o pid,comm", true},
      {"ps e", false},
      {"ps auxe", false},
      {"ps -E", false},
      {"ps -ef", false},
      // git
      {"git -C repo --no-pager log --oneline", true},
      {"git status", true},
      {"git diff --output=x", false},
      {"git log --ext-diff", false},
      {"git -c k=v status", false},
      {"git push", false},
      {"git branch -a", true},
      {"git branch new", false},
      {"git tag -l", true},
      {"git tag v1", false},
      {"git remote -v", true},
      {"git remote add o u", false},
      {"git", false},
      {"git -C", false},
      {"git --no-pager", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approvals::read_only_command(cmd(c.line)), c.read_only) << c.line;
  }
}

TEST(ReadOnlyCommand, ArgumentShapes) {
  struct Case {
    json args;
    bool read_only;
  };
  const Case cases[] = {
      {json{{"argv", {"ls"}}}, true},
      {json{{"argv", {"/bin/ls"}}}, false},
      {json{{"argv", {"ls", ">", "x"}}}, true},  // no shell reads the ">"
      {json{{"argv", {"cat", "*.txt"}}}, true},  // nor expands the star
      {json{{"argv", {"ls", 5}}}, false},
      {json{{"argv", json::array()}}, false},
      {json{{"argv", "ls"}}, false},
      {json{{"command", "ls"}, {"argv", {"ls"}}}, false},
      {json{{"command", "ls"}, {"env", {{"A", "1"}}}}, false},
      {json{{"command", "ls"}, {"env", json::object()}}, true},
      {json{{"command", "ls"}, {"env", "x"}}, true},
      {json{{"command", 5}, {"argv", {"ls"}}}, true},  // a command that is no text is ignored
      {json::object(), false},
      {json::array({"ls"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(approvals::read_only_command(c.args), c.read_only) << c.args.dump();
}

// A hub on an "ask" link: the read-only shortcut must not read tavik's own files.
class HubReadOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(runner_home());
    tmp_.write("home/.tavik/config.json", "{}");
    tmp_.write("home/notes.txt", "hi");
    tmp_.write("elsewhere/a.txt", "x");
    std::filesystem::create_directory_symlink(runner_home(), tmp_.path() / "elsewhere/link");
    env_.set("HOME", user_home().string());
    env_.set("TAVIK_HOME", runner_home().string());
  }
  std::filesystem::path user_home() const { return tmp_.path() / "home"; }
  std::filesystem::path runner_home() const { return tmp_.path() / "home/.tavik"; }
  bool hub_read_only(json args) { return approvals::read_only_command(args, Origin::hub("https://hub", false)); }

  corvane_testing::TempDir tmp_;
  corvane_testing::EnvScope env_;
};

TEST_F(HubReadOnly, PathWordsAndWorkingDirectoryPassTheHubPathRule) {
  std::string home = user_home().string();
  std::string runner = runner_home().string();
  std::string elsewhere = (tmp_.path() / "elsewhere").string();
  struct Case {
    json args;
    bool read_only;
  };
  const Case cases[] = {
      {cmd("cat notes.txt"), true},
      {cmd("cat " + elsewhere + "/a.txt"), true},
      {cmd("ls ~/"), true},
      {cmd("cat ~/notes.txt"), true},
      {cmd("cat ~/.tavik/config.json"), false},
      {cmd("cat .tavik/config.json"), false},  // relative to the default directory, the user's home
      {cmd("cat " + runner + "/config.json"), false},
      {cmd("cat " + elsewhere + "/link/config.json"), false},  // through a link into the home
      {cmd("ls " + runner), false},
      {cmd("cat ../x"), false},
      {cmd("grep -f" + runner + "/config.json x"), false},      // a value glued to an option
      {cmd("grep -rf.tavik/config.json x"), false},             // ...also after other letters
      {cmd("grep --file=" + runner + "/config.json x"), false},  // ...or after "="
      {cmd("grep --file=~/.tavik/config.json x"), false},
      {cmd("git -C .tavik log"), false},
      {json{{"command", "cat config.json"}, {"cwd", runner}}, false},
      {json{{"command", "cat a.txt"}, {"cwd", elsewhere}}, true},
      {json{{"command", "cat config.json"}, {"cwd", elsewhere + "/link"}}, false},
      {json{{"command", "ls"}, {"cwd", "relative"}}, false},
      {json{{"command", "ls"}, {"cwd", 5}}, false},
      {json{{"argv", {"cat", ".tavik/config.json"}}}, false},
      {json{{"argv", {"cat", "notes.txt"}}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(hub_read_only(c.args), c.read_only) << c.args.dump();
  // The local caller is trusted with its own files.
  EXPECT_TRUE(approvals::read_only_command(cmd("cat ~/.tavik/config.json")));
}

// Commands that read whole trees must not start at or above the runner home.
TEST_F(HubReadOnly, TreeReadersStayBelowOrBesideTheRunnerHome) {
  tmp_.write("plain/a.txt", "x");
  std::string plain = (tmp_.path() / "plain").string();
  struct Case {
    json args;
    bool read_only;
  };
  const Case cases[] = {
      {cmd("grep -r token ~/"), false},
      {cmd("grep -rn token"), false},  // the working directory: the user's home
      {cmd("grep --recursive token " + tmp_.path().string()), false},
      {cmd("grep -d recurse token ."), false},
      {cmd("rg token"), false},
      {cmd("diff -r ~/ " + plain), false},
      {cmd("grep token notes.txt"), true},
      // Where a tree reader starts is not told from its words: the working
      // directory counts too, and the default one is above the runner home.
      {cmd("grep -r token " + plain), false},
      {json{{"command", "grep -r token " + plain}, {"cwd", plain}}, true},
      {json{{"command", "rg token"}, {"cwd", plain}}, true},
      {json{{"command", "rg token ~/"}, {"cwd", plain}}, false},
      {json{{"command", "diff -r a.txt " + plain}, {"cwd", plain}}, true},
      // Following links inside a tree could end anywhere.
      {json{{"command", "grep -R token ."}, {"cwd", plain}}, false},
      {json{{"command", "rg -L token"}, {"cwd", plain}}, false},
      {json{{"command", "grep --deref token ."}, {"cwd", plain}}, false},
      {json{{"command", "grep --recur token ."}, {"cwd", plain}}, true},
      {cmd("grep --recur token " + tmp_.path().string()), false},
      {cmd("grep --dir=rec token " + tmp_.path().string()), false},
      {cmd("grep -d rec token " + tmp_.path().string()), false},
      {cmd("ls -R"), true},  // names only
  };
  for (const auto& c : cases) EXPECT_EQ(hub_read_only(c.args), c.read_only) << c.args.dump();
  EXPECT_TRUE(approvals::read_only_command(cmd("grep -r token ~/")));
}

// The person's keys are no read-only command's words, by name or by a second
// name; the files run at the next login may be read.
TEST_F(HubReadOnly, SecretsAreNoReadOnlyWordsButLoginFilesAre) {
  tmp_.write("home/.ssh/id_ed25519", "key");
  tmp_.write("home/.claude/.credentials.json", "{}");
  tmp_.write("home/.bashrc", "# rc");
  std::filesystem::create_hard_link(user_home() / ".ssh/id_ed25519", tmp_.path() / "elsewhere/copy");
  std::string elsewhere = (tmp_.path() / "elsewhere").string();
  struct Case {
    json args;
    bool read_only;
  };
  const Case cases[] = {
      {cmd("cat ~/.ssh/id_ed25519"), false},
      {cmd("ls ~/.ssh"), false},
      {cmd("cat .claude/.credentials.json"), false},
      {cmd("cat " + elsewhere + "/copy"), false},
      {cmd("cat " + elsewhere + "/a.txt"), true},
      {cmd("cat ~/.bashrc"), true},
      {cmd("ls ~/.claude"), true},
      {json{{"command", "grep -r key ."}, {"cwd", user_home().string() + "/.claude"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hub_read_only(c.args), c.read_only) << c.args.dump();
}

TEST_F(HubReadOnly, LongCommandsAreNotCheckedWithoutEnd) {
  std::string line = "cat";
  for (int i = 0; i < 600; ++i) line += " notes.txt";
  EXPECT_FALSE(hub_read_only(cmd(line)));
  EXPECT_TRUE(approvals::read_only_command(cmd(line)));
}

Config links() {
  Config cfg;
  for (const char* access : {"full", "edit", "ask", "read_only", "Full"}) {
    auto l = HubLink::make(std::string("https://") + access + "/");
    l.access = access;
    cfg.hubs.push_back(l);
  }
  return cfg;
}

char letter(const Gate& g) {
  switch (g.kind) {
    case Gate::Kind::Direct: return 'D';
    case Gate::Kind::NeedsApproval: return 'A';
    case Gate::Kind::Refused: return 'R';
  }
  return '?';
}

// At "edit" a write to a file run at the next login waits like a command;
// a secret is refused before anyone is asked. Columns: write ~/.bashrc, edit
// ~/.config/autostart/x.desktop, write ~/.local/bin/ls, write ~/notes.txt,
// write ~/.ssh/authorized_keys, read ~/.ssh/id_ed25519, read ~/.bashrc,
// write a repository's hook.
TEST_F(HubReadOnly, LoginTimeWritesWaitAndSecretsAreRefused) {
  tmp_.write("home/.ssh/id_ed25519", "key");
  tmp_.write("home/.bashrc", "# rc");
  Config cfg = links();
  auto hub = [](const char* host) { return Origin::hub(std::string("https://") + host, false); };
  struct Row {
    Origin origin;
    bool approvals;
    const char* want;
  };
  const Row rows[] = {
      {Origin::local(), false, "DDDDDDDD"}, {hub("full"), false, "DDDDRRDD"}, {hub("edit"), true, "AAADRRDA"},
      {hub("edit"), false, "RRRDRRDR"},     {hub("ask"), true, "AAAARRDA"},   {hub("read_only"), true, "RRRRRRDR"},
  };
  const std::pair<const char*, json> cols[] = {
      {"write", json{{"path", "~/.bashrc"}, {"content", "x"}}},
      {"edit", json{{"path", "~/.config/autostart/x.desktop"}, {"old_text", "a"}, {"new_text", "b"}}},
      {"write", json{{"path", "~/.local/bin/ls"}, {"content", "x"}}},
      {"write", json{{"path", "~/notes.txt"}, {"content", "x"}}},
      {"write", json{{"path", "~/.ssh/authorized_keys"}, {"content", "x"}}},
      {"read", json{{"path", "~/.ssh/id_ed25519"}}},
      {"read", json{{"path", "~/.bashrc"}}},
      {"write", json{{"path", "~/src/app/.git/hooks/pre-commit"}, {"content", "x"}}},
  };
  for (const auto& row : rows) {
    std::string got;
    for (const auto& [tool, args] : cols) got += letter(approvals::gate(cfg, row.origin, tool, args, row.approvals));
    EXPECT_EQ(got, row.want) << row.origin.url << " approvals=" << row.approvals;
  }
  Gate g = approvals::gate(cfg, hub("edit"), "write", cols[0].second, false);
  EXPECT_EQ(g.message, "`write`: " + (user_home() / ".bashrc").string() +
                           " is run or read at the next login or agent start; writing it needs a `full` link, or the `write` tool "
                           "with approvals: true");
}

// The whole access matrix of the built-in tools. Columns: read, write, edit,
// exec start, exec read-only start, exec read, another tool.
TEST(ApprovalGate, AccessMatrix) {
  Config cfg = links();
  struct Row {
    Origin origin;
    bool approvals;
    const char* want;
  };
  auto hub = [](const char* host) { return Origin::hub(std::string("https://") + host, false); };
  const Row rows[] = {
      {Origin::local(), false, "DDDDDDD"},
      {Origin::local(), true, "DDDDDDD"},
      {hub("full"), false, "DDDDDDD"},
      {hub("full"), true, "DDDDDDD"},
      {hub("edit"), false, "DDDRRRR"},
      {hub("edit"), true, "DDDADDR"},
      {hub("ask"), false, "DRRRRRR"},
      {hub("ask"), true, "DAAADDR"},
      {hub("nolink"), true, "DAAADDR"},
      {hub("read_only"), false, "DRRRRRR"},
      {hub("read_only"), true, "DRRRRRR"},
      // A word outside the four grants what "read_only" grants: no command runs.
      {hub("Full"), false, "DRRRRRR"},
      {hub("Full"), true, "DRRRRRR"},
  };
  struct Col {
    const char* tool;
    json args;
  };
  const Col cols[] = {
      {"read", json{{"path", "/tmp/x"}}},
      {"write", json{{"path", "/tmp/x"}, {"content", "a"}}},
      {"edit", json{{"path", "/tmp/x"}, {"old_text", "a"}, {"new_text", "b"}}},
      {"exec", json{{"argv", {"touch", "/tmp/x"}}}},
      {"exec", json{{"argv", {"ls", "/tmp"}}}},
      {"exec", json{{"action", "read"}, {"execution_id", "e"}}},
      {"frobnicate", json::object()},
  };
  for (const auto& row : rows) {
    std::string got;
    for (const auto& col : cols) got += letter(approvals::gate(cfg, row.origin, col.tool, col.args, row.approvals));
    EXPECT_EQ(got, row.want) << row.origin.url << " approvals=" << row.approvals;
  }
}

TEST(ApprovalGate, RefusalNamesToolAndWordAndActionsThatAreNoTextStart) {
  Config cfg = links();
  Gate g = approvals::gate(cfg, Origin::hub("https://ask", false), "write", json::object(), false);
  ASSERT_EQ(g.kind, Gate::Kind::Refused);
  EXPECT_EQ(g.message, "`write` needs a link with more access than `ask` (tavik connect \u2026 --access)");
  Gate odd = approvals::gate(cfg, Origin::hub("https://Full", false), "exec", json{{"argv", {"ls"}}}, true);
  EXPECT_EQ(odd.message, "`exec` needs a link with more access than `Full` (tavik connect \u2026 --access)");
  // An action that is no text counts as a start.
  Gate five = approvals::gate(cfg, Origin::hub("https://ask", false), "exec",
                              json{{"action", 5}, {"argv", {"touch", "x"}}}, true);
  EXPECT_EQ(five.kind, Gate::Kind::NeedsApproval);
  EXPECT_EQ(five.message, "Run: touch x");
}

TEST(ApprovalTitle, ShowsWhatWillRun) {
  struct Case {
    const char* tool;
    json args;
    std::string want;
  };
  std::string path250(250, 'p');
  path250.replace(240, 10, "/secret.sh");
  const Case cases[] = {
      {"edit", json{{"path", "/a/b"}}, "Edit /a/b"},
      {"edit", json::object(), "Edit "},
      {"write", json{{"path", "/a"}, {"content", "h\xC3\xA9"}}, "Write /a (3 bytes)"},
      {"write", json{{"path", "/a"}}, "Write /a"},
      {"write", json{{"path", "/a"}, {"_tavik", {{"file_download", {{"url", "https://x/y"}}}}}},
       "Write /a downloaded from https://x/y"},
      {"exec", json{{"command", "ls -la"}, {"cwd", "/tmp"}}, "Run: ls -la (in /tmp)"},
      {"exec", json{{"argv", {"rm", "-rf", "a b", 7}}}, "Run: rm -rf 'a b'"},
      {"exec", json{{"argv", {"sh"}}, {"stdin", "rm -rf ~"}}, "Run: sh with stdin rm -rf ~"},
      {"exec", json{{"argv", {"ls"}}, {"env", {{"PATH", "/evil"}, {"LD_PRELOAD", "/x.so"}}}},
       "Run: ls with env LD_PRELOAD, PATH"},
      {"exec", json{{"argv", {"ls"}}, {"app_name", "Fake Finder"}}, "Run: ls as app Fake Finder"},
      {"exec", json::object(), "Run: "},
      // Characters that hide or reorder text are shown escaped.
      {"exec", json{{"command", "ls\r\nrm -rf ~"}}, "Run: ls\\r\\nrm -rf ~"},
      {"exec", json{{"command", "echo \xE2\x80\xAE" "cba"}}, "Run: echo \\u{202e}cba"},
      {"exec", json{{"command", "a\\nb\x1b[2J"}}, "Run: a\\\\nb\\u{1b}[2J"},
      {"edit", json{{"path", "/x\xE2\x81\xA6y"}}, "Edit /x\\u{2066}y"},
      {"other", json::object(), "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(approvals::title(c.tool, c.args), c.want) << c.args.dump();

  // A long text keeps its head and its tail: the script's name stays visible.
  std::string t = approvals::title("edit", json{{"path", path250}});
  EXPECT_EQ(runner::config::first_chars(t, 5), "Edit ");
  EXPECT_NE(t.find("\u2026"), std::string::npos);
  EXPECT_EQ(t.substr(t.size() - 10), "/secret.sh");
  EXPECT_EQ(base::utf8::char_count(t), 5u + 200u);
  std::string long_cmd = "echo " + std::string(400, 'a') + " && rm -rf ~";
  std::string run = approvals::title("exec", json{{"command", long_cmd}});
  EXPECT_EQ(run.substr(run.size() - 12), " && rm -rf ~");
  EXPECT_EQ(base::utf8::char_count(run), 5u + 300u);
  // Multi-byte characters and escapes on both sides of the cut.
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\xC3\xA9";
  std::string mixed = approvals::title("exec", json{{"command", "\x1b" + wide + "\xE2\x80\xAE" + "end"}});
  EXPECT_EQ(mixed.substr(0, 13), "Run: \\u{1b}\xC3\xA9");
  EXPECT_EQ(mixed.substr(mixed.size() - 11), "\\u{202e}end");
  EXPECT_TRUE(base::utf8::valid(mixed));
}

// Only the ends of a huge command are looked at.
TEST(ApprovalTitle, HugeCommandsCostTheirEndsOnly) {
  std::string huge(64 << 20, 'x');
  huge += " tail";
  std::string t = approvals::title("exec", json{{"command", std::move(huge)}});
  EXPECT_EQ(base::utf8::char_count(t), 5u + 300u);
  EXPECT_EQ(t.substr(t.size() - 5), " tail");
}

// What the catalog offers follows the gate.
TEST(Catalog, BuiltinsOfferedPerLink) {
  Config cfg = links();
  auto computer = runner::machine::computer::make_unavailable();
  struct Row {
    Origin origin;
    bool approvals;
    const char* want;  // per tool: '-' left out, 'p' plain, 'n' with its note
  };
  auto hub = [](const char* host) { return Origin::hub(std::string("https://") + host, false); };
  const Row rows[] = {
      {Origin::local(), false, "pppp"}, {hub("full"), true, "pppp"},  {hub("edit"), false, "ppp-"},
      {hub("edit"), true, "pppn"},      {hub("ask"), false, "p---"},  {hub("ask"), true, "pnnn"},
      {hub("read_only"), true, "p---"}, {hub("Full"), true, "p---"},
  };
  const char* names[] = {"read", "write", "edit", "exec"};
  for (const auto& row : rows) {
    json list = runner::machine::tools::list(cfg, row.origin, json{{"approvals", row.approvals}}, *computer);
    std::string got;
    for (const char* n : names) {
      auto it = std::find_if(list.begin(), list.end(), [&](const json& e) { return e["name"] == n; });
      if (it == list.end()) {
        got += '-';
        continue;
      }
      std::string d = (*it)["description"];
      got += d.find("On this link") == std::string::npos ? 'p' : 'n';
    }
    EXPECT_EQ(got, row.want) << row.origin.url << " approvals=" << row.approvals;
  }
  // A text "true" is no flag; entries are written with their keys in order.
  json ask = runner::machine::tools::list(cfg, hub("ask"), json{{"approvals", "true"}}, *computer);
  ASSERT_EQ(ask.size(), 1u);
  EXPECT_EQ(ask[0].dump().substr(0, 15), "{\"description\":");
  json exec = runner::machine::tools::builtin_entry("exec", "");
  EXPECT_EQ(exec["input_schema"]["required"], json::array());
  EXPECT_EQ(exec["input_schema"]["additionalProperties"], false);
  EXPECT_EQ(runner::machine::tools::names(*computer), (std::vector<std::string>{"read", "write", "edit", "exec"}));
}

}  // namespace
