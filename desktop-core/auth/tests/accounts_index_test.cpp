// The accounts index: tolerant reads, its exact text, upserts in place, sign-out,
// updates that never bring back a removed account, and the move off the former origin.
#include "desktop-core/auth/accounts_index.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "desktop-core/kernel/kernel.h"
#include "testing/support/support.h"

namespace desktop_core::auth {
namespace {

using corvane_testing::TempDir;

// Checks the accounts index on real files in a temporary directory, through `AccountsIndexStore`
// and the free read and write functions under it. Most tests build entries with this helper, which
// derives the key from the exact origin spelling and user, then change the index and load it again
// to see what reached the disk. The origin tests at the end need no index file: they cover the
// rules for choosing and normalising an origin.
ShellIdentity account(const std::string& origin, const std::string& user) {
  ShellIdentity id;
  id.origin = origin;
  id.user_id = user;
  id.account_key = account_key(origin, user);
  id.name = "N " + user;
  return id;
}

TEST(AccountsIndexFile, DamagedFilesReadAsEmpty) {
  TempDir tmp;
  auto p = tmp.path() / "accounts_index.json";
  EXPECT_TRUE(read_accounts_index(p).accounts.empty());
  // One kind of damage each: empty text, a missing list, trailing text, a wrong root or list type,
  // a duplicate key, an entry without its required fields, and nesting so deep that a parser
  // recursing without a limit would run out of stack.
  std::vector<std::string> bad = {
      "", "{}", "{\"accounts\":[]} x", "[]", "{\"accounts\":5}", "{\"accounts\":[],\"accounts\":[]}",
      "{\"accounts\":[{\"account_key\":\"k\"}]}", std::string(100000, '['),
  };
  for (auto& text : bad) {
    tmp.write("accounts_index.json", text);
    auto idx = read_accounts_index(p);
    // The cut to 40 characters keeps the 100000-bracket case from flooding a failure message.
    EXPECT_TRUE(idx.accounts.empty()) << text.substr(0, 40);
    EXPECT_FALSE(idx.active_account_key) << text.substr(0, 40);
  }
  tmp.write("accounts_index.json", "{\"accounts\":[],\"extra\":1}");
  EXPECT_FALSE(read_accounts_index(p).active_account_key);
}

TEST(AccountsIndexFile, ExactTextAndPrivateMode) {
  TempDir tmp;
  // Nothing here creates `v2`, so the first upsert has to make the directory itself.
  AccountsIndexStore store(tmp.path() / "v2" / "accounts_index.json", nullptr);
  auto a = account("https://corvane.app", "u1");
  a.email = "a@example.com";
  a.expires_at = 1700000000000;
  ASSERT_TRUE(store.upsert(a).ok());
  // An unset optional field is left out, not written as null: there is no `last_workspace_id`
  // here. The text ends at the brace, with no newline.
  std::string want = "{\n  \"active_account_key\": \"" + a.account_key +
                     "\",\n  \"accounts\": [\n    {\n      \"account_key\": \"" + a.account_key +
                     "\",\n      \"origin\": \"https://corvane.app\",\n      \"user_id\": \"u1\",\n      \"name\": \"N u1\",\n"
                     "      \"email\": \"a@example.com\",\n      \"expires_at\": 1700000000000\n    }\n  ]\n}";
  EXPECT_EQ(corvane_testing::read_file(store.path()), want);
  struct stat st {};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  // The mask drops the file type bits of `st_mode` and leaves the permissions: read and write for
  // the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(store.remove(a.account_key).ok());
  EXPECT_EQ(corvane_testing::read_file(store.path()), "{\n  \"active_account_key\": null,\n  \"accounts\": []\n}");
}

TEST(AccountsIndexFile, UpsertKeepsPlaceAndSignOutMovesTheActiveKey) {
  TempDir tmp;
  AccountsIndexStore store(tmp.path() / "accounts_index.json", nullptr);
  auto a = account("https://corvane.app", "a"), b = account("https://corvane.app", "b");
  ASSERT_TRUE(store.upsert(a).ok());
  ASSERT_TRUE(store.upsert(b).ok());
  a.name = "renamed";
  ASSERT_TRUE(store.upsert(a).ok());
  auto idx = store.load();
  ASSERT_EQ(idx.accounts.size(), 2u);
  // The rename replaced the entry at index 0; an append would have left the old name here and a
  // third entry.
  EXPECT_EQ(idx.accounts[0].name, "renamed");
  EXPECT_EQ(idx.active_account_key, a.account_key);
  ASSERT_TRUE(store.remove(a.account_key).ok());
  idx = store.load();
  ASSERT_EQ(idx.accounts.size(), 1u);
  EXPECT_EQ(idx.active_account_key, b.account_key);
}

TEST(AccountsIndexFile, AProfileUpdateRacingASignOutNeverBringsTheAccountBack) {
  TempDir tmp;
  AccountsIndexStore store(tmp.path() / "accounts_index.json", nullptr);
  auto a = account("https://corvane.app", "a"), b = account("https://corvane.app", "b");
  // Each round puts `a` back, then races twenty updates against one removal. However the two
  // threads interleave, `b` must be the one account left and the active one.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(store.upsert(b).ok());
    ASSERT_TRUE(store.upsert(a).ok());
    std::thread updater([&] {
      for (int i = 0; i < 20; ++i) (void)store.update_if_present(a, true);
    });
    std::thread signer([&] { (void)store.remove(a.account_key); });
    updater.join();
    signer.join();
    auto idx = store.load();
    ASSERT_EQ(idx.accounts.size(), 1u) << "round " << round;
    EXPECT_EQ(idx.accounts[0].account_key, b.account_key);
    EXPECT_EQ(idx.active_account_key, b.account_key);
  }
  auto gone = store.update_if_present(a, true);
  ASSERT_TRUE(gone.ok());
  // Updating an absent account succeeds with false, so callers can tell it from a failed write.
  EXPECT_FALSE(*gone);
}

TEST(AccountsIndexFile, WriteFailuresNameTheirStep) {
  TempDir tmp;
  tmp.write("blocker", "x");
  // `blocker` is a regular file, so no directory can be made under it and the failure comes before
  // any index text is written.
  auto r = write_accounts_index(tmp.path() / "blocker" / "accounts_index.json", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "accounts_index_dir_failed");
  EXPECT_EQ(r.error().category, ErrorCategory::kInternal);
}

TEST(AccountsIndexFile, EntriesOfTheFormerOriginMoveWithTheirTokens) {
  auto vault = std::make_shared<platform::MemoryVault>();
  TempDir tmp;
  AccountsIndexStore store(tmp.path() / "accounts_index.json", vault);
  // The trailing slash makes this key differ from that of `dup`, though both entries mean the same
  // user once the origin is canonical. The move must therefore merge them, carry the active key
  // over to the surviving entry and store the token under the new origin.
  auto old = account(std::string(kFormerOrigin) + "/", "u1");
  auto dup = account(std::string(kBuiltInOrigin), "u1");
  ASSERT_TRUE(vault->write_token(old.origin, "u1", platform::SecretText::from_view("t-old")).ok());
  AccountsIndexFile idx;
  idx.accounts = {old, dup};
  idx.active_account_key = old.account_key;
  EXPECT_TRUE(store.migrate_origins(idx));
  ASSERT_EQ(idx.accounts.size(), 1u);
  EXPECT_EQ(idx.accounts[0].origin, kBuiltInOrigin);
  EXPECT_EQ(idx.active_account_key, dup.account_key);
  EXPECT_EQ((*vault->read_token(std::string(kBuiltInOrigin), "u1"))->reveal(), "t-old");
  EXPECT_FALSE(vault->read_token(old.origin, "u1")->has_value());
  // A second pass finds nothing to move and reports no change.
  EXPECT_FALSE(store.migrate_origins(idx));
}

TEST(Origins, ResolveAndCanonicalForms) {
  corvane_testing::EnvScope env;
  env.set("CORVANE_ORIGIN", "https://dev.example/ ");
  // With true as first argument, both the given origin and the environment variable are ignored.
  EXPECT_EQ(resolve_origin(true, std::string("https://given.example")), kBuiltInOrigin);
  EXPECT_EQ(resolve_origin(false, std::string(" https://given.example// ")), "https://given.example");
  // A blank origin counts as not given, so the environment's value is used, itself trimmed of its
  // slash and space.
  EXPECT_EQ(resolve_origin(false, std::string("   ")), "https://dev.example");
  env.unset("CORVANE_ORIGIN");
  EXPECT_EQ(resolve_origin(false, std::nullopt), kBuiltInOrigin);
  EXPECT_EQ(canonical_origin(std::string(kFormerOrigin) + "/"), kBuiltInOrigin);
}

}  // namespace
}  // namespace desktop_core::auth
