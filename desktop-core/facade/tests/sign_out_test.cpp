/*
 * Checks what `auth.signOut` ends, what it deletes and what it must leave alone. The tests drive a
 * core through the fixture: `start`, then a sign-in, then calls that are either finished at once
 * or left pending. `current_scope` shows whether an account is still open, and real files under
 * the fixture's folders show what was removed. The rule that guards folder deletion is also tested
 * directly, on paths alone.
 */
#include <fstream>

#include "desktop-core/facade/tests/fixture.h"
#include "desktop-core/messages/inbox_state.h"

namespace desktop_core::facade::commands {
// Declared here so the test can reach it; the parameter types must match the definition or the
// link fails. An empty result means the folder must not be removed.
std::optional<std::filesystem::path> removable_account_dir(const std::filesystem::path& v2_dir,
                                                           const std::filesystem::path& dir);
}

namespace desktop_core::facade::tests {
namespace {

using SignOut = CoreFixture;

TEST_F(SignOut, AHeldCallAnswersAccountChangedAndTheSignOutItself) {
  start();
  auto s = sign_in();
  ASSERT_TRUE(s);
  {
    // The inner block releases `depth_m` before the core runs again.
    std::lock_guard lk(messages::inbox_state(*s).depth_m);
    messages::inbox_state(*s).inbox_page_depth_table["w1"] = {1, true};
  }
  requests->hold = true;
  auto held = start_call(MethodKind::kCommand, "inbox.loadMore", json{{"workspaceId", "w1"}});
  // The sign-out must begin while the request is outstanding, so the loop polls until it has been
  // issued, at most 100 times.
  for (int i = 0; i < 100 && requests->count() == 0; ++i) poll();
  ASSERT_EQ(requests->count(), 1u);
  auto out = start_call(MethodKind::kCommand, "auth.signOut");
  // Finishes while the request is still held, which shows that sign-out does not wait for calls in
  // flight.
  auto signed_out = finish(out);
  ASSERT_TRUE(signed_out.ok()) << signed_out.error().to_string();
  // The whole reply text is compared; only `rev` is taken from the reply itself, as its value is
  // not fixed here.
  EXPECT_EQ(call_reply_text(signed_out),
            "{\"data\":{\"signed_out\":true},\"ok\":true,\"rev\":" + std::to_string(signed_out->rev) + "}");
  requests->release();
  auto r = finish(held);
  EXPECT_EQ(call_reply_text(r),
            R"({"error":{"category":"auth","code":"account_changed","message":"the account changed while this ran","retryable":false},"ok":false})");
  EXPECT_EQ(k()->current_scope(), nullptr);
  // A call begun after the sign-out gets `not_signed_in`, unlike the held one, which began under
  // the account and got `account_changed`.
  EXPECT_EQ(call(MethodKind::kCommand, "inbox.markRead", json{{"workspaceId", "w1"}, {"convStreamId", "group:g"}})
                .error()
                .code,
            "not_signed_in");
}

TEST_F(SignOut, AnotherAccountsKeyLeavesTheOpenOneAndEmptiesQuickLook) {
  start();
  auto s = sign_in();
  ASSERT_TRUE(s);
  auto ql = core->kernel()->previews_dir();
  std::filesystem::create_directories(ql / "acc");
  std::ofstream(ql / "acc" / "f.docx") << "x";
  auto r = call(MethodKind::kCommand, "auth.signOut", json{{"accountKey", "0123456789abcdef"}});
  ASSERT_TRUE(r.ok());
  // Compares the scope pointers, so an account closed and opened again would fail too.
  EXPECT_EQ(k()->current_scope(), s);
  EXPECT_FALSE(std::filesystem::exists(ql / "acc" / "f.docx"));
  // With no account open the answer is the same.
  auto again = call(MethodKind::kCommand, "auth.signOut");
  ASSERT_TRUE(again.ok());
  // The call before this one closed the account, so this is the one that finds none open.
  auto none = call(MethodKind::kCommand, "auth.signOut");
  EXPECT_EQ(none->data, (json{{"signed_out", true}}));
}

TEST_F(SignOut, RemovesOnlyAnAccountFolder) {
  std::filesystem::path v2 = "/data/v2";
  struct Case {
    const char* dir;
    bool removable;
  } cases[] = {
      {"/data/v2/accounts/0123456789abcdef", true},
      {"/data/v2/accounts/0123456789abcdef/", true},
      {"/data/v2/accounts/0123456789ABCDEF", false},
      {"/data/v2/accounts/0123456789abcde", false},
      {"/data/v2/accounts/../../victim", false},
      {"/data/v2/accounts/..", false},
      {"/data/v2/accounts", false},
      {"/data/v2/accounts/0123456789abcdef/deeper", false},
      {"/elsewhere/accounts/0123456789abcdef", false},
  };
  // A removable folder sits directly under `accounts` and is named by 16 lower-case hex digits: 15
  // digits, capitals or a deeper path are refused, while a trailing slash is accepted.
  for (const auto& c : cases)
    EXPECT_EQ(facade::commands::removable_account_dir(v2, c.dir).has_value(), c.removable) << c.dir;
}

// An account key read from a damaged index ("../..") must not take the sign-out
// outside the accounts folder.
TEST_F(SignOut, AKeyOutsideTheAccountsFolderRemovesNothingThere) {
  start();
  auto victim = tmp / "v2" / "keep";
  std::filesystem::create_directories(victim);
  std::ofstream(victim / "precious.txt") << "data";
  ShellIdentity odd = shell_account("eve");
  // Joined to `v2/accounts`, this key leads to `v2/keep`, the folder created above.
  odd.account_key = "../keep";
  auto s = sign_in_as(odd);
  ASSERT_TRUE(s);
  auto r = call(MethodKind::kCommand, "auth.signOut");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(k()->current_scope(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(victim / "precious.txt"));
  // A well-formed account's folder goes.
  auto good = sign_in("ada");
  ASSERT_TRUE(good);
  auto dir = good->dir;
  // Makes sure the folder exists, so that its absence afterwards proves a removal.
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(call(MethodKind::kCommand, "auth.signOut").ok());
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace desktop_core::facade::tests
