/*
 * Checks how agents get homes of their own under the daemon's home: which agents have one, whether
 * a past conversation is found in it, and what environment, links and arguments go with it.
 * home_for works out a path without touching the disk, while env makes the directory and links the
 * user's login and settings into it. The fixture keeps two trees apart: home_ holds agents/, and
 * user_ plays HOME, where .codex and .kiro are looked up. The last test makes single file
 * operations fail and checks that the old contents survive.
 */
#include "runner/agents/isolation.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "runner/agents/registry.h"
#include "runner/agents/shellenv.h"
#include "runner/agents/tests/test_util.h"

namespace runner::agents::isolation {
namespace {

namespace fs = std::filesystem;

AgentDef def(std::string id, Protocol p) {
  AgentDef d;
  d.id = std::move(id);
  d.protocol = p;
  return d;
}

class Isolation : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME moves to a temporary directory, so the .codex and .kiro files a test writes through
    // user_ are the ones found, not those of whoever runs the test.
    env_scope_.set("HOME", user_.path().c_str());
    env_scope_.set("TAVIK_NO_LOGIN_SHELL", "1");
    // These four would otherwise leak in from the machine and change the expected paths and pairs;
    // EnvForClaudeAndCodex sets CLAUDE_CONFIG_DIR again to show its effect.
    env_scope_.unset("CODEX_HOME");
    env_scope_.unset("KIRO_HOME");
    env_scope_.unset("CLAUDE_CONFIG_DIR");
    env_scope_.unset("CLAUDE_SECURESTORAGE_CONFIG_DIR");
    // Comes after the variables are set, so that the reload sees the test's environment.
    shellenv::reload();
  }
  testutil::TempHome home_;
  corvane_testing::EnvScope env_scope_;
  testutil::TempDir user_{"agents-user"};
};

TEST_F(Isolation, TomlTopLevelValue) {
  using detail::toml_top_level_value;
  EXPECT_EQ(toml_top_level_value("model_provider = 'openai' # comment\n", "model_provider"), "openai");
  // A key below a table header belongs to that table, so it does not count even though the name
  // matches.
  EXPECT_EQ(toml_top_level_value("a=1\n[x]\nmodel_provider=\"y\"\n", "model_provider"), std::nullopt);
  // A key with nothing after the equals sign is present with an empty value, not absent, and the
  // carriage return is not taken for part of it.
  EXPECT_EQ(toml_top_level_value("key =\r\n", "key"), "");
  EXPECT_EQ(toml_top_level_value("no equals here\n", "no equals here"), std::nullopt);
}

TEST_F(Isolation, HomesByAgent) {
  auto agents = home_.path() / "agents";
  EXPECT_EQ(home_for(def("claude", Protocol::Claude)), agents / "claude");
  // For Claude the protocol decides, not the id: a custom agent shares the claude directory. Among
  // the Acp agents the id decides, so kiro has a home and gemini has none.
  EXPECT_EQ(home_for(def("my-claude", Protocol::Claude)), agents / "claude");
  EXPECT_EQ(home_for(def("kiro", Protocol::Acp)), agents / "kiro");
  EXPECT_EQ(home_for(def("gemini", Protocol::Acp)), std::nullopt);
  EXPECT_EQ(home_for(def("cursor", Protocol::Cursor)), std::nullopt);
  EXPECT_EQ(home_for(def("pi", Protocol::Pi)), agents / "pi");
  EXPECT_EQ(home_for(def("codex", Protocol::Codex)), std::nullopt) << "no auth.json";
  user_.write(".codex/auth.json", "{}");
  EXPECT_EQ(home_for(def("codex", Protocol::Codex)), agents / "codex");
  // A config file alone does not cost codex its home; the trailing comment also has to be cut off
  // before the provider is compared.
  user_.write(".codex/config.toml", "model_provider = 'openai' # yes\n");
  EXPECT_EQ(home_for(def("codex", Protocol::Codex)), agents / "codex");
  // With the login kept in the keyring, auth.json still exists but no longer earns codex a home.
  user_.write(".codex/config.toml", "cli_auth_credentials_store = \"keyring\"\n");
  EXPECT_EQ(home_for(def("codex", Protocol::Codex)), std::nullopt);
  // Probing gets a directory with its own suffix, apart from the one used for real sessions.
  EXPECT_EQ(probe_home(def("antigravity", Protocol::Acp)), agents / "antigravity-probe");
  EXPECT_FALSE(fs::exists(agents)) << "nothing is created here";
}

TEST_F(Isolation, ResumeLooksForTheConversationAndRefusesPathLikeIds) {
  auto claude = def("claude", Protocol::Claude);
  auto h = home_.path() / "agents/claude";
  // Counted below projects, e is the fifth directory and f the sixth, so the two files written
  // next lie on either side of the search limit.
  fs::create_directories(h / "projects/a/b/c/d/e/f");
  std::ofstream(h / "projects/a/b/c/d/e/five-id.jsonl") << "";
  std::ofstream(h / "projects/a/b/c/d/e/f/deep-id.jsonl") << "";
  std::ofstream(h / "projects/a/conv-123.jsonl") << "";
  // The blanks around the id are trimmed before the file name is matched.
  EXPECT_EQ(home_for_resume(claude, "  conv-123 "), h);
  EXPECT_EQ(home_for_resume(claude, "five-id"), h) << "five levels below projects";
  EXPECT_EQ(home_for_resume(claude, "deep-id"), std::nullopt) << "deeper than five levels below projects";
  // The id becomes part of a file name, so separators and a double dot are refused, the latter
  // even in the middle of a name as in x..y.
  for (const char* bad : {"a/b", "a\\b", "x..y", "", "   "}) EXPECT_EQ(home_for_resume(claude, bad), std::nullopt) << bad;
  auto oc = home_.path() / "agents/opencode";
  fs::create_directories(oc);
  // The filler is 65532 bytes long, so the 12-byte id covers offsets 65532 to 65543 and crosses
  // the 64 KiB mark at 65536. A search that reads block by block finds it only if it carries the
  // end of one block over to the next.
  std::string blob(65535 - 3, 'q');
  blob += "ses_straddle";
  std::ofstream(oc / "opencode.db", std::ios::binary) << blob;
  EXPECT_EQ(home_for_resume(def("opencode", Protocol::Acp), "ses_straddle"), oc);
  EXPECT_EQ(home_for_resume(def("opencode", Protocol::Acp), "ses_other"), std::nullopt);
}

TEST_F(Isolation, EnvForClaudeAndCodex) {
  auto h = home_.path() / "agents/claude";
  auto e = env(def("claude", Protocol::Claude), h);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], std::make_pair(std::string("CLAUDE_CONFIG_DIR"), h.string()));
  EXPECT_EQ(e[1], std::make_pair(std::string("CLAUDE_SECURESTORAGE_CONFIG_DIR"), std::string()));
  EXPECT_TRUE(fs::is_directory(h));
  // The user's own setting is read at the time of the call and passed on as the secure storage
  // directory, while the agent's config directory is its private home.
  env_scope_.set("CLAUDE_CONFIG_DIR", "/users/own");
  EXPECT_EQ(env(def("claude", Protocol::Claude), h)[1].second, "/users/own");

  auto src = user_.write(".codex/auth.json", "{}");
  auto ch = home_.path() / "agents/codex";
  fs::create_directories(ch);
  // A regular file where the link belongs: env has to put the link in its place without losing
  // this text.
  std::ofstream(ch / "auth.json") << "stale copy";
  auto ce = env(def("codex", Protocol::Codex), ch);
  EXPECT_EQ(ce, (std::vector<std::pair<std::string, std::string>>{{"CODEX_HOME", ch.string()}}));
  // Must stop the test here, because read_symlink throws on a path that is not a link.
  ASSERT_TRUE(fs::is_symlink(ch / "auth.json"));
  EXPECT_EQ(fs::read_symlink(ch / "auth.json"), src);
  // The regular file it replaced is kept aside, never deleted.
  std::vector<fs::path> kept;
  // Matched by prefix, since the rest of the backup's name is not fixed.
  for (const auto& e : fs::directory_iterator(ch))
    if (e.path().filename().string().starts_with("auth.json.bak-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  std::ifstream kin(kept[0]);
  std::string kept_text((std::istreambuf_iterator<char>(kin)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept_text, "stale copy");
  fs::remove(ch / "auth.json");
  // A link to some other place is pointed at the user's file again, even when its old target does
  // not exist.
  fs::create_symlink("/old/place/auth.json", ch / "auth.json");
  env(def("codex", Protocol::Codex), ch);
  EXPECT_EQ(fs::read_symlink(ch / "auth.json"), src);
}

TEST_F(Isolation, KiroLinksAndArgs) {
  user_.write(".kiro/settings.json", "{}");
  user_.write(".kiro/logs/x", "");
  user_.write(".kiro/sessions/y", "");
  user_.write(".kiro/mine", "");
  auto k = home_.path() / "agents/kiro";
  fs::create_directories(k);
  // The home already has its own file of this name, and it wins: the user's copy is not linked
  // over it.
  std::ofstream(k / "mine") << "own";
  auto e = env(def("kiro", Protocol::Acp), k);
  EXPECT_EQ(e, (std::vector<std::pair<std::string, std::string>>{{"KIRO_HOME", k.string()}}));
  EXPECT_TRUE(fs::is_symlink(k / "settings.json"));
  // Logs and sessions are left out of the linking, so the agent's runs do not mix with the user's
  // own.
  EXPECT_FALSE(fs::exists(k / "logs"));
  EXPECT_FALSE(fs::exists(k / "sessions"));
  EXPECT_FALSE(fs::is_symlink(k / "mine"));
  EXPECT_EQ(args(def("omp", Protocol::Acp), home_.path() / "agents/omp"),
            (std::vector<std::string>{"--session-dir", (home_.path() / "agents/omp/sessions").string()}));
  // Antigravity: relative to ~/.gemini, which need not exist yet.
  auto a = args(def("antigravity", Protocol::Acp), home_.path() / "agents/antigravity");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], "--app-data-dir");
  // The argument is a relative path, so it is joined to HOME/.gemini and resolved.
  // weakly_canonical accepts a missing .gemini, but canonical on the expected side throws unless
  // the antigravity directory exists, and this test never creates it itself.
  EXPECT_EQ(fs::weakly_canonical(fs::canonical(user_.path()) / ".gemini" / a[1]),
            fs::canonical(home_.path() / "agents/antigravity"));
  EXPECT_TRUE(args(def("gemini", Protocol::Acp), home_.path()).empty());
}

// A step of the home that fails is said in the daemon log, and what the home
// held stays: a login file that cannot be looked at or moved aside is never
// replaced, and one moved aside is kept when its link cannot be made.
TEST_F(Isolation, AStepThatFailsIsSaidAndLosesNothing) {
  using base::files::testing::Op;
  const auto codex_home = home_.path() / "agents/codex";
  auto read = [](const fs::path& p) { return testutil::read_file(p); };
  // Returns the contents of the backups, not their names, so a case can check that the login text
  // itself survived.
  auto kept_aside = [&] {
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(codex_home))
      if (e.path().filename().string().starts_with("auth.json.bak-")) kept.push_back(read(e.path()));
    return kept;
  };
  // One failing operation: the fault gives the operation, the error code and a part of the path it
  // applies to; holds runs after env and checks what is left on disk.
  struct Case {
    const char* what;
    std::string agent;
    base::files::testing::Fault fault;
    std::function<void()> holds;
  } cases[] = {
      {"the login file cannot be looked at", "codex", {Op::stat, EIO, "agents/codex/auth.json"},
       [&] {
         EXPECT_EQ(read(codex_home / "auth.json"), "refreshed tokens");
         EXPECT_FALSE(fs::is_symlink(codex_home / "auth.json"));
         EXPECT_TRUE(kept_aside().empty());
       }},
      {"the login file cannot be moved aside", "codex", {Op::rename, EXDEV, "auth.json.bak-"},
       [&] {
         EXPECT_FALSE(fs::is_symlink(codex_home / "auth.json"));
         EXPECT_EQ(read(codex_home / "auth.json"), "refreshed tokens");
       }},
      {"the link to the user's login cannot be made", "codex", {Op::symlink, EACCES, "agents/codex/auth.json"},
       [&] { EXPECT_EQ(kept_aside(), std::vector<std::string>{"refreshed tokens"}); }},
      {"kiro's settings cannot be linked", "kiro", {Op::symlink, EACCES, "agents/kiro/settings.json"},
       [&] { EXPECT_FALSE(fs::exists(home_.path() / "agents/kiro/settings.json")); }},
      {"the home cannot be made", "claude", {Op::mkdir, EACCES, "agents/claude"},
       [&] { EXPECT_FALSE(fs::exists(home_.path() / "agents/claude")); }},
  };
  // Both sources must exist, or there would be nothing to link and the symlink faults would never
  // be reached.
  user_.write(".codex/auth.json", "{}");
  user_.write(".kiro/settings.json", "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Start each case from a bare tree: a backup left by the case before would upset kept_aside,
    // and an existing claude directory would leave mkdir nothing to do.
    fs::remove_all(home_.path() / "agents");
    fs::create_directories(codex_home);
    // Differs from the user's file, which holds {}, so reading it back tells which of the two is
    // there.
    std::ofstream(codex_home / "auth.json") << "refreshed tokens";
    const auto home = home_.path() / "agents" / c.agent;
    const Protocol protocol = c.agent == "codex" ? Protocol::Codex : c.agent == "kiro" ? Protocol::Acp : Protocol::Claude;
    std::string log = testutil::log_with_fault(c.fault, [&] { (void)env(def(c.agent, protocol), home); });
    // The line must name the home concerned; the reason after the colon differs by case and is not
    // compared.
    EXPECT_NE(log.find("WARN  agents: agent home " + home.string() + ": "), std::string::npos) << log;
    c.holds();
  }
}

}  // namespace
}  // namespace runner::agents::isolation
