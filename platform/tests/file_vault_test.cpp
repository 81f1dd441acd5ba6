// The file vault: names, modes, atomic replacement, damaged files kept aside,
// links refused; origin normalisation and the keychain dump parser.
#include "platform/file_vault.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files/tests/fault_env.h"
#include "testing/support/support.h"

namespace platform {
namespace {

using corvane_testing::TempDir;

// Uses lstat, so a link would report its own mode and not its target's; the mask drops the file
// type and keeps the permission and special bits.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Traces of the rule: the first case loses its outer spaces, capitals, the default port 443, path,
// query and fragment, while 8080 stays because it is not the scheme's default. Text that is no URL
// only loses its trailing slashes.
TEST(Origins, Normalise) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"  HTTPS://Corvane.App:443/some/path?q#f ", "https://corvane.app"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"app://corvane/", "app://corvane"},
      {"not a url///", "not a url"},
      {"", ""},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(normalize_origin(in), out) << in;
  // Account names are built on the normalised origin, and the user id is trimmed. The legacy form
  // has no user and ends in a slash.
  EXPECT_EQ(session_account_name("https://A.example/", "  u1 "), "v2:session:https://a.example:u1");
  EXPECT_EQ(legacy_account_name("https://a.example"), "session@https://a.example/");
}

TEST(FileVault, RoundTripUnderPrivateModes) {
  TempDir tmp;
  FileVault v(tmp.path() / "vault");
  // The vault does not exist yet: reading it succeeds and finds nothing, so absence is told apart
  // from failure.
  ASSERT_TRUE(v.read_token("https://a.example", "u1").ok());
  EXPECT_FALSE(v.read_token("https://a.example", "u1")->has_value());
  // Written with a differently spelled origin and a padded id, then read with the plain forms:
  // both must reach the same item.
  ASSERT_TRUE(v.write_token(" HTTPS://A.example/ ", " u1 ", SecretText::from_view("tok-1")).ok());
  ASSERT_TRUE(v.write_token("https://a.example", "u2", SecretText::from_view("tok-2")).ok());
  auto got = v.read_token("https://a.example", "u1");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->reveal(), "tok-1");
  EXPECT_EQ(mode_of(tmp.path() / "vault"), 0700u);
  EXPECT_EQ(mode_of(v.file()), 0600u);
  auto doc = nlohmann::json::parse(corvane_testing::read_file(v.file()));
  // Pins the layout on disk; changing the key's form would make stored tokens unreachable.
  EXPECT_EQ(doc["items"]["v2:session:https://a.example:u1"], "tok-1");
  ASSERT_TRUE(v.delete_token("https://a.example", "u1").ok());
  // Deleting an account that was never stored succeeds.
  ASSERT_TRUE(v.delete_token("https://a.example", "nobody").ok());
  EXPECT_FALSE(v.read_token("https://a.example", "u1")->has_value());
  EXPECT_EQ((*v.read_token("https://a.example", "u2"))->reveal(), "tok-2");
  // No temporary file is left beside it.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(tmp.path() / "vault")) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

// An empty token can be written but reads as absent. Of the two items for b.example only the
// legacy one is listed, and each kind is kept under its own key.
TEST(FileVault, EmptyTokenReadsAbsentAndLegacyItemsAreListed) {
  TempDir tmp;
  FileVault v(tmp.path() / "vault");
  ASSERT_TRUE(v.write_token("https://a.example", "u1", SecretText::from_view("")).ok());
  EXPECT_FALSE(v.read_token("https://a.example", "u1")->has_value());
  ASSERT_TRUE(v.write_legacy("https://b.example", SecretText::from_view("old")).ok());
  ASSERT_TRUE(v.write_token("https://b.example", "u", SecretText::from_view("new")).ok());
  auto legacy = v.legacy_sessions();
  ASSERT_TRUE(legacy.ok());
  ASSERT_EQ(legacy->size(), 1u);
  EXPECT_EQ((*legacy)[0].origin, "https://b.example");
  EXPECT_EQ((*legacy)[0].account, "session@https://b.example/");
  EXPECT_EQ((*legacy)[0].token.reveal(), "old");
  ASSERT_TRUE(v.delete_legacy("https://b.example").ok());
  EXPECT_FALSE(v.read_legacy("https://b.example")->has_value());
}

TEST(FileVault, DamagedFileIsAnErrorAndKeptAsideByTheNextWrite) {
  // Damage at each level: text that is no JSON, items that are not an object, a token that is not
  // a string, and a top level that is not an object.
  std::vector<std::string> damaged = {"{not json", R"({"items":[]})", R"({"items":{"a":5}})", "[]"};
  for (auto& text : damaged) {
    SCOPED_TRACE(text);
    TempDir tmp;
    FileVault v(tmp.path() / "vault");
    tmp.write("vault/secrets.json", text, 0600);
    auto r = v.read_token("https://a.example", "u1");
    ASSERT_FALSE(r.ok());
    // rfind from position 0 tests for a prefix.
    EXPECT_EQ(r.error().message().rfind("secret store error: ", 0), 0u) << r.error().message();
    ASSERT_TRUE(v.write_token("https://a.example", "u1", SecretText::from_view("t")).ok());
    // The damaged text is kept byte for byte, so what it held can still be recovered by hand.
    EXPECT_EQ(corvane_testing::read_file(tmp.path() / "vault/secrets.json.damaged"), text);
    EXPECT_EQ((*v.read_token("https://a.example", "u1"))->reveal(), "t");
  }
}

// A folder that cannot be made, or a damaged file that cannot be set aside,
// is a secret store error that overwrites nothing; once the disk lets it, the
// write goes through.
TEST(FileVault, AFailedFolderOrSetAsideIsAnErrorThatKeepsTheDamagedFile) {
  using base::files::testing::Op;
  struct Case {
    Op op;
    const char* path_part;
    // When set, a broken vault file exists beforehand, so the write has to move it aside and meets
    // the rename fault.
    bool damaged;
    const char* says;
  } cases[] = {
      {Op::mkdir, "/vault", false, "cannot make the vault folder: "},
      {Op::rename, "secrets.json.damaged", true, "; cannot move it aside: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    TempDir tmp;
    FileVault v(tmp.path() / "vault");
    if (c.damaged) tmp.write("vault/secrets.json", "{not json", 0600);
    {
      // The faults last only for this block; the write after it runs on a working disk.
      base::files::testing::ScopedFaultEnv faults;
      faults.fail(c.op, EIO, c.path_part);
      auto w = v.write_token("https://a.example", "u1", SecretText::from_view("t"));
      ASSERT_FALSE(w.ok());
      EXPECT_NE(w.error().message().find(std::string(c.says) + std::strerror(EIO)), std::string::npos)
          << w.error().message();
      // Shows that the injected fault was really reached and the error did not come from
      // elsewhere.
      EXPECT_GE(faults.injected(), 1u);
    }
    if (c.damaged) {
      // The failed write left the damaged file in place and untouched, so the next write can still
      // set it aside.
      EXPECT_EQ(corvane_testing::read_file(tmp.path() / "vault/secrets.json"), "{not json");
      EXPECT_FALSE(std::filesystem::exists(tmp.path() / "vault/secrets.json.damaged"));
    }
    ASSERT_TRUE(v.write_token("https://a.example", "u1", SecretText::from_view("t")).ok());
    EXPECT_EQ((*v.read_token("https://a.example", "u1"))->reveal(), "t");
  }
}

TEST(FileVault, ALinkAtTheFileIsNotFollowed) {
  TempDir tmp;
  // The target is a valid vault holding this very account, so following the link would make the
  // read succeed with "stolen".
  auto target = tmp.write("elsewhere.json", R"({"items":{"v2:session:https://a.example:u1":"stolen"}})");
  std::filesystem::create_directories(tmp.path() / "vault");
  std::filesystem::create_symlink(target, tmp.path() / "vault/secrets.json");
  FileVault v(tmp.path() / "vault");
  EXPECT_FALSE(v.read_token("https://a.example", "u1").ok());
  // The write puts a regular file in the link's place; the target keeps its content.
  ASSERT_TRUE(v.write_token("https://a.example", "u1", SecretText::from_view("mine")).ok());
  EXPECT_EQ(corvane_testing::read_file(target), R"({"items":{"v2:session:https://a.example:u1":"stolen"}})");
  EXPECT_FALSE(std::filesystem::is_symlink(tmp.path() / "vault/secrets.json"));
}

}  // namespace
}  // namespace platform
