// Session tokens in a real GNOME Keyring on a private session bus, each case
// in a child process of its own (testing/support/private_keyring.h).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/keyring_vault.h"
#include "testing/support/private_keyring.h"
#include "testing/support/support.h"


namespace {

namespace fs = std::filesystem;
using platform::FileVault;
using platform::KeyringVault;
using platform::SecretText;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using corvane_testing::Keyring;
using corvane_testing::in_keyring_child;
using corvane_testing::KeyringSession;

constexpr const char* kService = "app.corvane.desktop.test";
constexpr const char* kOrigin = "https://Corvane.Example:443/x";

// A failed read and an absent token both give none, but the failure is also recorded against the
// test.
std::optional<std::string> token_of(platform::SecretVault& v, const std::string& id) {
  auto r = v.read_token(kOrigin, id);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r || !*r) return std::nullopt;
  return std::string((*r)->reveal());
}

// A file that does not exist reads as empty text.
std::string file_text(const FileVault& f) {
  std::ifstream in(f.file());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the keyring holds for an account, asked through its own command line
// tool (a second client, so not our cache).
std::string keyring_holds(const std::string& id) {
  // The error stream is dropped and a missing item gives an empty string, which is how the tests
  // check a deletion.
  std::string cmd = fmt::format("secret-tool lookup service {} account 'v2:session:https://corvane.example:{}' 2>/dev/null",
                                kService, id);
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char b[256];
    while (std::fgets(b, sizeof b, p)) out += b;
    ::pclose(p);
  }
  return out;
}

// Checks each step from two sides, through the vault and through a second client, so a value held
// only in the vault's memory would not pass.
TEST(KeyringVault, StoresReadsBackAndDeletesInTheSecretService) {
  in_keyring_child(Keyring::Unlocked, [](KeyringSession& s) {
    auto file = std::make_shared<FileVault>(s.dir.path() / "vault");
    std::vector<std::string> notes;
    KeyringVault v(kService, file, [&](std::string_view n) { notes.emplace_back(n); });
    ASSERT_TRUE(v.write_token(kOrigin, " u1 ", SecretText::from_view("tok-1")));
    ASSERT_TRUE(v.write_token(kOrigin, "u2", SecretText::from_view("tok-2")));
    EXPECT_EQ(token_of(v, "u1"), "tok-1");
    EXPECT_EQ(keyring_holds("u1"), "tok-1") << "the keyring holds it, under our schema's attributes";
    EXPECT_FALSE(fs::exists(file->file())) << "nothing in the file while the keyring answers";

    // A refused token (401) and a sign-out both delete; a missing one is fine.
    ASSERT_TRUE(v.delete_token(kOrigin, "u1"));
    EXPECT_EQ(token_of(v, "u1"), std::nullopt);
    EXPECT_EQ(keyring_holds("u1"), "");
    // Repeats the deletion of an account that is already gone, which still counts as success.
    EXPECT_TRUE(v.delete_token(kOrigin, "u1"));
    EXPECT_EQ(token_of(v, "u2"), "tok-2");

    // A second vault object (the next start) reads the same.
    KeyringVault again(kService, file);
    EXPECT_EQ(token_of(again, "u2"), "tok-2");
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(notes.empty()) << notes.front();
  });
}

// The file vault is filled before the keyring vault is first used, as after a period without a
// keyring. Reading "b" alone must move both session tokens, take them out of the file and leave
// the legacy entry there.
TEST(KeyringVault, MovesTheFileVaultsTokensInOnceAndLosesNone) {
  in_keyring_child(Keyring::Unlocked, [](KeyringSession& s) {
    auto file = std::make_shared<FileVault>(s.dir.path() / "vault");
    ASSERT_TRUE(file->write_token(kOrigin, "a", SecretText::from_view("tok-a")));
    ASSERT_TRUE(file->write_token(kOrigin, "b", SecretText::from_view("tok-b")));
    ASSERT_TRUE(file->write_legacy(kOrigin, SecretText::from_view("legacy")));
    std::vector<std::string> notes;
    KeyringVault v(kService, file, [&](std::string_view n) { notes.emplace_back(n); });
    EXPECT_EQ(token_of(v, "b"), "tok-b");
    EXPECT_EQ(keyring_holds("a"), "tok-a") << "every token moved at first use, not only the one read";
    EXPECT_EQ(keyring_holds("b"), "tok-b");
    std::string left = file_text(*file);
    EXPECT_THAT(left, ::testing::Not(HasSubstr("tok-a")));
    EXPECT_THAT(left, ::testing::Not(HasSubstr("tok-b")));
    EXPECT_THAT(left, HasSubstr("legacy")) << "legacy entries stay for their own migration";
    // One note covers the whole move, and its count of 2 leaves out the legacy entry.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_THAT(notes[0], HasSubstr("moved 2 session token(s)"));
    EXPECT_EQ(token_of(v, "a"), "tok-a");
  });
}

// Runs the same steps with a keyring that is locked and with none at all. In both, tokens already
// in the file stay readable, and new ones are written to and deleted from the file.
TEST(KeyringVault, ALockedOrAbsentServiceFallsBackToTheFileWithoutLosingAToken) {
  for (Keyring k : {Keyring::Locked, Keyring::Absent}) {
    SCOPED_TRACE(k == Keyring::Locked ? "locked" : "absent");
    in_keyring_child(k, [](KeyringSession& s) {
      auto file = std::make_shared<FileVault>(s.dir.path() / "vault");
      ASSERT_TRUE(file->write_token(kOrigin, "old", SecretText::from_view("tok-old")));
      std::vector<std::string> notes;
      KeyringVault v(kService, file, [&](std::string_view n) { notes.emplace_back(n); });
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(token_of(v, "old"), "tok-old") << "a token that could not move stays readable";
      ASSERT_TRUE(v.write_token(kOrigin, "new", SecretText::from_view("tok-new")));
      EXPECT_EQ(token_of(v, "new"), "tok-new");
      EXPECT_THAT(file_text(*file), HasSubstr("tok-new"));
      ASSERT_TRUE(v.delete_token(kOrigin, "new"));
      EXPECT_EQ(token_of(v, "new"), std::nullopt);
      // Five vault calls fit within two limits, so they cannot each wait out the full limit for a
      // service that does not answer.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * platform::kServiceLimit);
      // The calls all fall back to the file, but the notice must not be repeated for each.
      ASSERT_EQ(notes.size(), 1u) << "said once";
      EXPECT_THAT(notes[0], HasSubstr("the Secret Service is not available"));
    });
  }
}

}  // namespace
