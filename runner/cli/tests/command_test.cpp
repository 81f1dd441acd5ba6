// The command tree: what each command line parses into, and what the parser refuses.
#include "runner/cli/command.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

namespace {

using namespace runner::cli;
namespace tc = runner::cli;

// What one parse left behind: `result` holds the parsed record or, when there is no command to
// run, the exit code. `out` and `err` hold the text meant for the two streams, so a test can check
// which one was used.
struct Outcome {
  std::variant<Cli, int> result;
  std::string out, err;
};

// The words are those after the program's name. The 0 only fills the variant until `parse` returns
// its own result.
Outcome parse_words(std::vector<std::string> words) {
  Outcome o{0, "", ""};
  o.result = parse(words, o.out, o.err);
  return o;
}

// One command line and the record it must equal, compared as a whole, so a field that is set by
// mistake fails the case too.
struct Case {
  std::vector<std::string> words;
  Cmd want;
};

TEST(CommandTree, ParsesIntoRecords) {
  tc::Run two_words;
  two_words.agent = "claude";
  two_words.prompt = {"fix", "it"};
  two_words.model = "opus";
  two_words.json = true;
  tc::Run dash;
  dash.agent = "claude";
  dash.prompt = {"-"};
  // With no prompt words the record keeps an empty prompt; the parser doesn't put a "-" there
  // itself.
  tc::Run bare;
  bare.agent = "codex";
  tc::Run all;
  all.agent = "claude";
  all.prompt = {"hi"};
  all.session = "s1";
  all.cwd = std::filesystem::path("/tmp");
  all.effort = "high";
  all.access = "ask";
  all.resume = "r1";
  all.app_name = "";
  // Filled by position, so the values must follow the order in which Hub declares its members.
  Hub hub_default{"0.0.0.0:8787", std::nullopt, std::nullopt, std::nullopt, kDefaultReleaseUrl, std::nullopt};
  Hub hub_set{"127.0.0.1:1", "https://h", "t", std::filesystem::path("d"), "", 1024};
  Connect conn;
  conn.url = "https://hub";
  conn.code = "123";
  conn.app_name = "";
  conn.private_ = true;
  Configure conf;
  conf.session = "s";

  // The first three rows share one record: options may stand before, between or after the
  // positional words. After "--" a word such as "-x" is prompt text, not a flag. "maybe" passes as
  // an approval decision, so the parser doesn't check that word, and "ls" gives the same record as
  // "sessions". The port rows cover both ends of the range, 0 and 65535, and "+1024" shows that
  // `--max-body` takes a plus sign, which `--port` refuses in the next test.
  const Case cases[] = {
      {{"run", "claude", "fix", "it", "-m", "opus", "--json"}, two_words},
      {{"run", "-m", "opus", "--json", "claude", "fix", "it"}, two_words},
      {{"run", "claude", "fix", "--model", "opus", "it", "--json"}, two_words},
      {{"run", "claude", "-"}, dash},
      {{"run", "codex"}, bare},
      {{"run", "claude", "-s", "s1", "--cwd", "/tmp", "--effort", "high", "--access", "ask", "--resume", "r1",
        "--app-name", "", "hi"},
       all},
      {{"run", "claude", "--", "-x"}, tc::Run{"claude", {"-x"}}},
      {{"send", "s", "go", "--steer"}, Send{"s", {"go"}, true, false}},
      {{"approve", "s", "r", "maybe"}, Approve{"s", "r", "maybe"}},
      {{"configure", "s"}, conf},
      {{"models", "claude", "--refresh"}, Models{"claude", false, true}},
      {{"chat", "claude", "-s", "x"}, Chat{"claude", "x"}},
      {{"sessions", "--json"}, Sessions{true}},
      {{"ls", "--json"}, Sessions{true}},
      {{"ls"}, Sessions{false}},
      {{"history", "s", "--json"}, History{"s", true}},
      {{"attach"}, Attach{}},
      {{"attach", "s"}, Attach{"s"}},
      {{"abort", "s"}, Abort{"s"}},
      {{"close", "s"}, Close{"s"}},
      {{"gc"}, Gc{false}},
      {{"agents", "--check-updates", "--json"}, Agents{true, true}},
      {{"daemon"}, Daemon{}},
      {{"daemon", "--port", "0"}, Daemon{0, std::nullopt, std::nullopt}},
      {{"daemon", "--port", "65535", "--parent-pid", "4294967295", "--token", "t"}, Daemon{65535, 4294967295u, "t"}},
      {{"start"}, Start{}},
      {{"stop"}, Stop{}},
      {{"status", "--json"}, Status{true}},
      {{"connect", "https://hub", "--code", "123", "--app-name", "", "--private"}, conn},
      {{"computer-use", "on"}, ComputerUse{"on", std::nullopt}},
      {{"computer-use", "off", "https://h"}, ComputerUse{"off", "https://h"}},
      {{"disconnect"}, Disconnect{}},
      {{"disconnect", "--all"}, Disconnect{std::nullopt, true}},
      {{"update", "--to", "1.2.3", "--if-idle"}, Update{false, false, true, "1.2.3"}},
      {{"service", "status"}, Service{ServiceAction::kStatus}},
      {{"service", "install"}, Service{ServiceAction::kInstall}},
      {{"hub"}, hub_default},
      {{"hub", "--listen", "127.0.0.1:1", "--public-url", "https://h", "--token", "t", "--dist", "d", "--release-url", "",
        "--max-body", "+1024"},
       hub_set},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& w : c.words) line += w + " ";
    auto o = parse_words(c.words);
    // An assertion, not an expectation: std::get below would throw if the result held an exit
    // code.
    ASSERT_TRUE(std::holds_alternative<Cli>(o.result)) << line << "\n" << o.err;
    EXPECT_TRUE(std::get<Cli>(o.result).cmd == c.want) << line;
  }
}

TEST(CommandTree, UsageErrorsExitTwo) {
  // The numeric rows sit just past each limit: 65536 for a 16-bit port, 4294967296 for a 32-bit
  // process id and 18446744073709551616 for a 64-bit size. Hexadecimal, exponent and negative
  // forms are refused as well. Command names match exactly, in case and in hyphens, and `--code`
  // can't be given together with `--token`. The last row passes a byte that is not valid UTF-8.
  const std::vector<std::vector<std::string>> bad = {
      {"run"},
      {"send"},
      {"approve", "s", "r"},
      {"abort"},
      {"close"},
      {"history"},
      {"configure", "s", "-s", "x"},
      {"send", "s", "-m", "x"},
      {"start", "--json"},
      {"run", "claude", "--version"},
      {"RUN", "claude"},
      {"computer_use", "on"},
      {"nope"},
      {"daemon", "--port", "65536"},
      {"daemon", "--port", "-1"},
      {"daemon", "--port", "0x10"},
      {"daemon", "--port", "+1"},
      {"daemon", "--port", "1e3"},
      {"daemon", "--port", "010x"},
      {"daemon", "--parent-pid", "4294967296"},
      {"hub", "--max-body", "1e6"},
      {"hub", "--max-body", "-1"},
      {"hub", "--max-body", "18446744073709551616"},
      {"hub", "0.0.0.0:1"},
      {"connect"},
      {"connect", "https://h", "--code", "c", "--token", "t"},
      {"computer-use", "ON"},
      {"computer-use", "yes"},
      {"update", "--to"},
      {"service", "restart"},
      {"run", "claude", "--model", "\xff"},
  };
  for (const auto& words : bad) {
    std::string line;
    for (const auto& w : words) line += w + " ";
    auto o = parse_words(words);
    ASSERT_TRUE(std::holds_alternative<int>(o.result)) << line;
    EXPECT_EQ(std::get<int>(o.result), 2) << line;
    // The exit code alone is not enough: each refusal must also say something on the error stream.
    EXPECT_FALSE(o.err.empty()) << line;
  }
}

TEST(CommandTree, DecimalNumbersKeepTheirValue) {
  // Leading zeros are decimal, not octal.
  auto o = parse_words({"daemon", "--port", "010"});
  ASSERT_TRUE(std::holds_alternative<Cli>(o.result)) << o.err;
  // Read as octal, "010" would be 8.
  EXPECT_EQ(std::get<Daemon>(std::get<Cli>(o.result).cmd).port, 10);
  // The largest unsigned 64-bit value must come through unrounded; one more is among the usage
  // errors above.
  o = parse_words({"hub", "--max-body", "18446744073709551615"});
  ASSERT_TRUE(std::holds_alternative<Cli>(o.result)) << o.err;
  EXPECT_EQ(std::get<Hub>(std::get<Cli>(o.result).cmd).max_body, 18446744073709551615ull);
}

// With no words the help is an error answer: it goes to `err` with code 2, while `--help` puts it
// on `out` with code 0.
TEST(CommandTree, BareCommandShowsRootHelpInOrder) {
  auto o = parse_words({});
  ASSERT_TRUE(std::holds_alternative<int>(o.result));
  EXPECT_EQ(std::get<int>(o.result), 2);
  const char* names[] = {"run",    "send",  "approve", "configure", "models", "chat",   "sessions",     "history",
                         "attach", "abort", "close",   "gc",        "agents", "daemon", "start",        "stop",
                         "status", "connect", "computer-use", "disconnect", "update", "service", "hub"};
  // Each search starts where the last name was found, so a command listed out of order is not
  // found and fails the test. The spaces around the name keep it from matching inside a longer
  // word.
  size_t at = 0;
  for (const char* n : names) {
    auto p = o.err.find(std::string("  ") + n + " ", at);
    ASSERT_NE(p, std::string::npos) << n << "\n" << o.err;
    at = p;
  }
  // The alias parses but has no entry of its own in the list.
  EXPECT_EQ(o.err.find("  ls "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Send one prompt to an agent and stream the reply (creates or reuses a session)"),
            std::string::npos);
}

TEST(CommandTree, HelpAndVersionSucceed) {
  auto o = parse_words({"--help"});
  ASSERT_TRUE(std::holds_alternative<int>(o.result));
  EXPECT_EQ(std::get<int>(o.result), 0);
  // The default brand keeps the tree's own about text.
  EXPECT_NE(o.out.find("Tavik Relay: talk to local coding agents from the CLI or a remote web app"), std::string::npos)
      << o.out;
  o = parse_words({"--version"});
  ASSERT_TRUE(std::holds_alternative<int>(o.result));
  EXPECT_EQ(std::get<int>(o.result), 0);
  // Tied to the version the command reports, so the two have to change together.
  EXPECT_NE(o.out.find("0.3.31"), std::string::npos) << o.out;
  o = parse_words({"run", "--help"});
  ASSERT_TRUE(std::holds_alternative<int>(o.result));
  EXPECT_EQ(std::get<int>(o.result), 0);
  EXPECT_NE(o.out.find("Prompt text; `-` or nothing reads stdin"), std::string::npos) << o.out;
}

// Every command's help tells the truth of this platform: no macOS place or fact.
TEST(CommandTree, HelpTextsSayNothingOfMacOSThatIsFalseHere) {
  auto app = runner::cli::command();
  std::vector<std::string> names;
  // An empty filter gives every subcommand; the overload without an argument would give only those
  // already parsed. Taking the names from the tree brings a newly added command under this check
  // with no edit here.
  for (const CLI::App* sub : app->get_subcommands({})) names.push_back(sub->get_name());
  // Without this a tree that yields few or no names would let the loop below pass while checking
  // almost nothing.
  ASSERT_GT(names.size(), 10u);
  // The empty name stands for the root command's own help.
  names.push_back("");
  for (const auto& n : names) {
    auto o = n.empty() ? parse_words({"--help"}) : parse_words({n, "--help"});
    std::string text = o.out + o.err;
    ASSERT_FALSE(text.empty()) << n;
    for (const char* word : {"macOS", "launchd", "/Applications", "this Mac", "Keychain", "bundle id", "privacy prompt"})
      EXPECT_EQ(text.find(word), std::string::npos) << "`" << n << " --help` says " << word << ":\n" << text;
  }
  auto o = parse_words({"computer-use", "--help"});
  EXPECT_NE(o.out.find("Turn computer use (seeing and operating the screen, X11 desktop) on or off"), std::string::npos)
      << o.out;
}

TEST(CommandTree, UnexpectedWordsAreListedAsTyped) {
  // Hides the outer Case within this test: here a line is paired with the message it must give.
  struct Case { std::vector<std::string> words; std::string said; };
  for (const auto& c : std::vector<Case>{
           {{"sessions", "a", "b", "c"}, "The following arguments were not expected: a b c\n"},
           {{"stop", "now"}, "The following argument was not expected: now\n"},
           {{"status", "--json", "x", "y"}, "The following arguments were not expected: x y\n"},
           // Another command's name or flag after a command is an extra word too.
           {{"daemon", "status"}, "The following argument was not expected: status\n"},
           {{"stop", "sessions", "--json"}, "The following arguments were not expected: sessions --json\n"}}) {
    auto o = parse_words(c.words);
    ASSERT_TRUE(std::holds_alternative<int>(o.result)) << c.said;
    EXPECT_EQ(std::get<int>(o.result), 2);
    // The whole error text is compared, so the singular or plural wording, the order of the words
    // and the closing hint are all fixed.
    EXPECT_EQ(o.err, c.said + "Run with --help for more information.\n");
  }
}

TEST(CommandTree, TheListedHelpSubcommandWorks) {
  auto root = parse_words({"--help"});
  EXPECT_NE(root.out.find("  help "), std::string::npos) << root.out;
  auto o = parse_words({"help"});
  ASSERT_TRUE(std::holds_alternative<int>(o.result)) << o.err;
  EXPECT_EQ(std::get<int>(o.result), 0);
  // Both spellings must give the same text to the byte, for the root here and for one command
  // below.
  EXPECT_EQ(o.out, root.out);
  o = parse_words({"help", "run"});
  ASSERT_TRUE(std::holds_alternative<int>(o.result)) << o.err;
  EXPECT_EQ(std::get<int>(o.result), 0);
  EXPECT_EQ(o.out, parse_words({"run", "--help"}).out);
  // An unknown name and a word too many after a known one are both usage errors, not a fallback to
  // the root help.
  for (const auto& words : std::vector<std::vector<std::string>>{{"help", "nope"}, {"help", "run", "x"}}) {
    o = parse_words(words);
    ASSERT_TRUE(std::holds_alternative<int>(o.result));
    EXPECT_EQ(std::get<int>(o.result), 2);
    EXPECT_NE(o.err.find("wasn't recognized"), std::string::npos) << o.err;
  }
}

// `service` needs an action; without one its help goes to the error stream with code 2, as for the
// bare root command.
TEST(CommandTree, ServiceAloneShowsItsHelp) {
  auto o = parse_words({"service"});
  ASSERT_TRUE(std::holds_alternative<int>(o.result));
  EXPECT_EQ(std::get<int>(o.result), 2);
  EXPECT_NE(o.err.find("install"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("uninstall"), std::string::npos) << o.err;
}

}  // namespace

namespace {

TEST(CommandRecord, GuardsAgainstAParseWithoutACommand) {
  // Skips `parse` and hands over a tree that has read no words, so no subcommand is marked as
  // chosen. The conversion must then return an error rather than some default record.
  auto app = runner::cli::command();
  auto cli = runner::cli::Cli::from_matches(*app);
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().message(), "a subcommand is required but one was not provided");
}

}  // namespace
