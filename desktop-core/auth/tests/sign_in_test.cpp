// Browser sign-in end to end against the fake API (the test plays the
// browser), and the callback's refusals with their exact texts.
#include "desktop-core/auth/sign_in.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop-core/auth/shell.h"
#include "desktop-core/kernel/scope.h"
#include "platform/file_vault.h"
#include "testing/desktop/fakes.h"
#include "testing/desktop/io_runtime.h"
#include "testing/fake_api/fake_api.h"
#include "testing/support/support.h"

namespace desktop_core::auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// Drives the whole sign-in against a fake API, with a real kernel on memory stores and a file
// vault. `start` leaves a pending sign-in in `deps_.state` and returns the authorize URL, `browse`
// fetches it and reads the callback from the redirect, and `complete` hands that callback to
// `complete_sign_in`. Tests change the callback, the clock or the fake's answer between these
// steps. The tests after the fixture need less or more: the PKCE ones call the start alone, and
// the restore test builds its own kernel, because the vault and index must be filled before it
// starts.
class SignInTest : public ::testing::Test, public desktop_fakes::IoRuntime {
 protected:
  SignInTest() {
    vault_ = std::make_shared<platform::FileVault>(tmp_.path() / "vault");
    KernelDeps d;
    d.ex = io_.get_executor();
    // The same virtual clock is passed to `start_browser_sign_in`, so advancing it ages a pending
    // sign-in without real waiting.
    d.clock = clock_;
    d.pool = std::make_shared<base::async::BlockingPool>(2);
    d.stores = std::make_shared<desktop_fakes::MemoryStoreOpener>(store_);
    d.secrets = vault_;
    d.device = std::make_shared<platform::FixedDeviceFacts>(platform::DeviceInfo{});
    DesktopCoreOptions o;
    o.inMemory = true;
    kernel_ = run(Kernel::start(o, "1.2.3", 7, ClientStage::kDev, d));
    net::http::ClientOptions co;
    co.extra_ca_file = api_.ca_file();
    deps_.kernel = kernel_->shared();
    deps_.state = std::make_shared<SignInState>();
    deps_.accounts = std::make_shared<AccountsIndexStore>(tmp_.path() / "accounts_index.json", vault_);
    // The limit is set only while `core_client` is built. The reset below takes it off again
    // before the request slot and the browser client are made from the same options.
    co.total_timeout = 30s;
    deps_.core_client = net::http::Client::make(io_.get_executor(), co);
    co.total_timeout.reset();
    deps_.requests.slot = std::make_shared<net::request::ClientSlot>(io_.get_executor(), co);
    deps_.requests.clock = std::make_shared<base::SystemClock>();
    browser_ = net::http::Client::make(io_.get_executor(), co);
  }
  ~SignInTest() override {
    // `run` needs a live io thread, so the kernel shuts down before `stop`. Both calls belong in
    // this body: the members are destroyed right after it and the `IoRuntime` base last, so a
    // thread still running then could touch destroyed members.
    run(kernel_->shutdown());
    stop();
  }

  std::string start() {
    // There is one pending slot, so each call replaces the sign-in an earlier call left there.
    auto url = start_browser_sign_in(*deps_.state, *clock_, api_.origin(), std::nullopt, false);
    EXPECT_TRUE(url.ok());
    return *url;
  }
  // The browser: follows the authorize URL to the callback the page sends it to.
  static asio::awaitable<std::string> browse(std::shared_ptr<net::http::Client> c, std::string url) {
    // The client and URL are taken by value, which keeps them alive in the coroutine frame across
    // the await.
    net::http::Request r;
    r.url = std::move(url);
    auto sent = co_await c->send(std::move(r));
    // Failures come back as plain text in place of a callback, so the caller's own check prints
    // the cause.
    if (!sent) co_return "failed: " + sent.failure().message;
    co_return sent.value().header("location").value_or("no location");
  }
  // `deps_` is copied for each call, but its pointers are shared, so a second call sees what the
  // first did to the pending sign-in.
  Result<ShellView> complete(std::string callback) { return run(complete_sign_in(deps_, std::move(callback))); }

  // Declared before `api_`, whose initializer uses its path; being destroyed in reverse order, the
  // directory also outlives the fake.
  corvane_testing::TempDir tmp_{"sign-in"};
  corvane_testing::FakeApi api_{tmp_.path() / "fake"};
  std::shared_ptr<base::VirtualClock> clock_ = std::make_shared<base::VirtualClock>();
  std::shared_ptr<desktop_fakes::StoreControls> store_ = std::make_shared<desktop_fakes::StoreControls>();
  std::shared_ptr<platform::FileVault> vault_;
  std::shared_ptr<Kernel> kernel_;
  SignInDeps deps_;
  std::shared_ptr<net::http::Client> browser_;
};

TEST_F(SignInTest, PkceSignInStoresTokenIndexAndShell) {
  std::string authorize = start();
  // `rfind` with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(authorize.rfind(api_.origin() + "/app/desktop/authorize?code_challenge=", 0), 0u) << authorize;
  EXPECT_NE(authorize.find("&code_challenge_method=S256&state="), std::string::npos);
  // The redirect address is percent-encoded: `%3A%2F%2F` stands for `://`.
  EXPECT_NE(authorize.find("&redirect_uri=corvane-desktop-dev%3A%2F%2Fauth%2Fcallback"), std::string::npos);
  std::string callback = run(browse(browser_, authorize));
  ASSERT_EQ(callback.rfind("corvane-desktop-dev://auth/callback?", 0), 0u) << callback;

  // Blanks around the callback must be ignored.
  auto shell = complete("  " + callback + "  ");
  ASSERT_TRUE(shell.ok()) << shell.error().to_string();
  EXPECT_EQ(shell->auth_state, "confirmed");
  EXPECT_TRUE(shell->online);
  EXPECT_EQ(shell->identity.user_id, "u_1");
  EXPECT_EQ(shell->identity.name, "Ada Lovelace");
  EXPECT_EQ(shell->identity.origin, api_.origin());

  // The vault holds the token the fake issued, under the account's name.
  json vault = json::parse(corvane_testing::read_file(vault_->file()));
  // The item name is built from the origin and user id, so tokens of one user on two origins don't
  // collide.
  std::string token = vault["items"]["v2:session:" + api_.origin() + ":u_1"];
  json state = api_.control({{"op", "state"}});
  EXPECT_NE(std::find(state["tokens"].begin(), state["tokens"].end(), token), state["tokens"].end());
  // The index, byte for byte.
  auto key = account_key(api_.origin(), "u_1");
  std::string index = corvane_testing::read_file(tmp_.path() / "accounts_index.json");
  // The comparison stops just before the expiry value, which isn't fixed in advance. Everything up
  // to there, including field order and spacing, must match.
  EXPECT_EQ(index.rfind("{\n  \"active_account_key\": \"" + key + "\",\n  \"accounts\": [\n    {\n      \"account_key\": \"" + key +
                            "\",\n      \"origin\": \"" + api_.origin() + "\",\n      \"user_id\": \"u_1\",\n      \"name\": \"Ada Lovelace\",\n      \"email\": \"ada@example.com\",\n      \"last_workspace_id\": \"ws_1\",\n      \"expires_at\": ",
                        0),
            0u)
      << index;
  // The shell answer sits in the list cache under the empty workspace.
  std::lock_guard lk(store_->m);
  auto row = store_->list_cache.find({"", "/api/app/views/shell"});
  ASSERT_NE(row, store_->list_cache.end());
  EXPECT_EQ(json::parse(row->second.body_json)["workspaces"][0]["id"], "ws_1");
}

TEST_F(SignInTest, CallbackRefusals) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> callback;  // from the real callback
    std::string code;
    std::string message;
    // Refusals fall into two groups. A malformed URL or a wrong scheme or path is turned down
    // while the pending sign-in stays, so a stray link can't end it. A wrong state or an empty
    // code is found only after the sign-in was taken, which uses it up.
    bool pending_kept;
  };
  // Changes the first match only. Replacing `state=` with `state=x` puts an x before the real
  // value: `state=abc` becomes `state=xabc`.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  std::vector<Case> cases = {
      {"release scheme on a dev build", [&](const std::string& c) { return replace(c, "corvane-desktop-dev:", "corvane-desktop:"); },
       "unexpected_callback_scheme", "expected corvane-desktop-dev://auth/callback", true},
      {"not a URL", [](const std::string&) { return std::string("::not a url"); }, "invalid_callback_url", "", true},
      {"other path", [&](const std::string& c) { return replace(c, "/callback", "/other"); }, "unexpected_callback_scheme",
       "expected corvane-desktop-dev://auth/callback", true},
      {"wrong state", [&](const std::string& c) { return replace(c, "state=", "state=x"); }, "state_mismatch",
       "OAuth PKCE state parameter mismatch", false},
      {"empty code", [&](const std::string& c) {
         // Turns `code=abc&state=s` into `code=&state=s`. This relies on another parameter
         // following the code; with none, `end` is `npos` and `substr` throws.
         auto at = c.find("code=");
         auto end = c.find('&', at);
         return c.substr(0, at) + "code=" + c.substr(end);
       },
       "missing_code", "callback URL returned no code", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string callback = run(browse(browser_, start()));
    auto r = complete(c.callback(callback));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    // An empty message in the table means the text isn't compared.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    // The untouched callback is sent after the refused one. It completes if the pending sign-in
    // was kept, and otherwise finds none.
    auto again = complete(callback);
    if (c.pending_kept) {
      EXPECT_TRUE(again.ok()) << again.error().to_string();
    } else {
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().code, "no_pending_sign_in");
      EXPECT_EQ(again.error().message, "no sign-in flow in progress");
    }
  }
}

TEST_F(SignInTest, TheOlderStartLosesAndThePendingSignInExpires) {
  std::string first = run(browse(browser_, start()));
  std::string second = run(browse(browser_, start()));
  // The second start replaced the pending state, so the first callback carries an outdated one.
  // This mismatch also uses up the second sign-in, which is why its callback isn't tried and a new
  // start follows.
  auto stale = complete(first);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().code, "state_mismatch");
  (void)second;

  std::string cb = run(browse(browser_, start()));
  clock_->advance(600s);
  // Now 600.001 s have passed since the start, just over ten minutes.
  clock_->advance(1ms);
  auto late = complete(cb);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().code, "sign_in_expired");
  EXPECT_EQ(late.error().message, "authorization session timed out");
}

TEST_F(SignInTest, ExchangeFailuresAreTold) {
  struct Case {
    json answer;
    std::string code;
    std::string message;
    std::optional<uint16_t> status;
    std::string stage, reason;
  };
  // The first two rows are refusals: the server's code and message are used when they are text,
  // while the numeric code 7 falls back to fixed ones. The other rows gave no usable answer: a
  // body that isn't JSON, a success without a token, and a dropped connection. Those carry no HTTP
  // status, not even the 502.
  std::vector<Case> cases = {
      {{{"status", 400}, {"body", {{"error", {{"code", "invalid_grant"}, {"message", "nope"}}}}}}, "invalid_grant", "nope", 400, "exchange", "denied"},
      {{{"status", 403}, {"body", {{"error", {{"code", 7}}}}}}, "invalid_grant", "sign-in token exchange failed", 403, "exchange", "denied"},
      {{{"status", 502}, {"text", "<html>bad</html>"}}, "token_exchange_decode_error", "", std::nullopt, "exchange", "server"},
      {{{"status", 200}, {"body", {{"me", {{"id", "u"}}}}}}, "missing_token", "response missing session token", std::nullopt, "exchange", "server"},
      {{{"reset", true}}, "token_exchange_network_error", "", std::nullopt, "exchange", "network"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    std::string cb = run(browse(browser_, start()));
    // Set for each round before `complete`, which is what calls the token endpoint; the browser
    // step doesn't use it.
    api_.respond("POST", "/api/app/mobile/token", c.answer);
    auto r = complete(cb);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(r.error().http_status, c.status);
    auto ev = sign_in_failure_event(r.error());
    ASSERT_TRUE(ev);
    // The reason separates a refused grant, an unusable server answer and a lost connection, while
    // the stage stays the same for all of them.
    EXPECT_EQ(ev->second["stage"], c.stage);
    EXPECT_EQ(ev->second["reason"], c.reason);
  }
  // A callback with nothing pending, such as a repeated one, reports no event.
  EXPECT_FALSE(sign_in_failure_event(Error::with_category(ErrorCategory::kAuth, "no_pending_sign_in", "x", false)));
}

TEST(Pkce, ChallengeIsTheBase64urlOfTheVerifierDigest) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  SignInState s;
  base::VirtualClock clock;
  // The stored code is trimmed and used when a start is given none.
  s.set_pending_invite_code(std::string("  INV1 "));
  auto url = start_browser_sign_in(s, clock, std::string("https://x.example"), std::nullopt, false);
  ASSERT_TRUE(url.ok());
  EXPECT_NE(url->find("&invite_code=INV1"), std::string::npos);
  // A code given to the start wins for that URL but doesn't replace the stored one, as the check
  // of `INV1` below shows.
  auto given = start_browser_sign_in(s, clock, std::string("https://x.example"), std::string(" G2 "), false);
  EXPECT_NE(given->find("&invite_code=G2"), std::string::npos);
  EXPECT_EQ(s.pending_invite_code(), "INV1");
  auto pending = s.take_pending();
  ASSERT_TRUE(pending);
  // These sizes are part of what the test fixes. The verifier's 86 characters lie within the 43 to
  // 128 that RFC 7636 allows.
  EXPECT_EQ(pending->state.size(), 32u);
  EXPECT_EQ(pending->code_verifier.size(), 86u);
}

// The exchange posts the verifier to the origin: plain http only for loopback.
TEST(Pkce, PlainHttpOriginOnlyForLoopback) {
  SignInState s;
  base::VirtualClock clock;
  // A private network address isn't loopback, and the scheme must be recognised in capitals too.
  for (std::string origin : {"http://corvane.example", "http://192.168.1.9:3000", "HTTP://evil.example/"}) {
    auto url = start_browser_sign_in(s, clock, origin, std::nullopt, false);
    ASSERT_FALSE(url.ok()) << origin;
    EXPECT_EQ(url.error().code, "invalid_origin") << origin;
    // The origin is refused before anything is remembered, so a failed start leaves no pending
    // sign-in.
    EXPECT_FALSE(s.take_pending()) << origin;
  }
  // Loopback may be an address or the name `localhost`, with a port; https is accepted for other
  // hosts.
  for (std::string origin : {"http://127.0.0.1:3000", "http://localhost:3000", "https://corvane.example"})
    EXPECT_TRUE(start_browser_sign_in(s, clock, origin, std::nullopt, false).ok()) << origin;
}

}  // namespace
}  // namespace desktop_core::auth

namespace desktop_core::auth {
namespace {

// A core that starts on a seeded index and vault holds the token unconfirmed
// until the shell answers; a refusal then drops it from the vault.
TEST(Restore, SeededAccountIsConfirmedByTheShellAndDroppedOnRefusal) {
  asio::io_context io;
  // The guard keeps `io.run()` from returning while no work is queued, as between two steps of the
  // test.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    // The inner block destroys the kernel, clients and fake while the io thread still runs; only
    // then is the thread stopped.
    corvane_testing::TempDir tmp{"restore"};
    corvane_testing::FakeApi api{tmp.path() / "fake"};
    std::string token = api.issue_token("tok_seeded");
    auto vault = std::make_shared<platform::FileVault>(tmp.path() / "vault");
    // The token and the index entry must share origin and user id, since that pair is how the
    // kernel can match one to the other. Both are written before it starts.
    ASSERT_TRUE(vault->write_token(api.origin(), "u_1", platform::SecretText::from_view(token)).ok());
    auto accounts = std::make_shared<AccountsIndexStore>(tmp.path() / "accounts_index.json", vault);
    ShellIdentity seeded;
    seeded.origin = api.origin();
    seeded.user_id = "u_1";
    seeded.name = "Old Name";
    seeded.account_key = account_key(seeded.origin, seeded.user_id);
    ASSERT_TRUE(accounts->upsert(seeded).ok());

    auto store = std::make_shared<desktop_fakes::StoreControls>();
    KernelDeps d;
    d.ex = io.get_executor();
    d.clock = std::make_shared<base::SystemClock>();
    d.pool = std::make_shared<base::async::BlockingPool>(2);
    d.stores = std::make_shared<desktop_fakes::MemoryStoreOpener>(store);
    d.secrets = vault;
    // Gives the kernel the seeded index to restore from; the sign-in fixture leaves this unset and
    // starts without an account.
    d.accounts = accounts;
    d.device = std::make_shared<platform::FixedDeviceFacts>(platform::DeviceInfo{});
    DesktopCoreOptions o;
    o.inMemory = true;
    // This lambda and the two below capture nothing on purpose: a coroutine keeps its parameters
    // in its frame, but captures live in the lambda object, which may be gone when it resumes.
    auto start = [](DesktopCoreOptions o, KernelDeps d) -> asio::awaitable<std::optional<std::shared_ptr<Kernel>>> {
      auto k = co_await Kernel::start(o, "1", 1, ClientStage::kDev, d);
      co_return std::optional<std::shared_ptr<Kernel>>(k);
    };
    auto kernel = *corvane_testing::get_within(asio::co_spawn(io, start(o, d), asio::use_future), 30s);
    auto s = kernel->shared()->current_scope();
    ASSERT_TRUE(s);
    // No shell request has been made yet, so this state comes from the saved data alone.
    EXPECT_EQ(auth_state_of(*s), "unverified_offline");

    net::http::ClientOptions co;
    co.extra_ca_file = api.ca_file();
    net::request::Env env{std::make_shared<net::request::ClientSlot>(io.get_executor(), co), d.clock};
    auto shell = std::make_shared<NetShell>(env, accounts);
    auto refresh = [](std::shared_ptr<NetShell> sh, std::shared_ptr<scope::AccountScope> s) -> asio::awaitable<bool> {
      auto r = co_await sh->refresh_shell(s);
      co_return r.ok();
    };
    EXPECT_TRUE(corvane_testing::get_within(asio::co_spawn(io, refresh(shell, s), asio::use_future), 30s));
    EXPECT_EQ(auth_state_of(*s), "confirmed");
    EXPECT_EQ(s->identity().name, "Ada Lovelace");
    // The refresh replaces `Old Name` in the live scope and in the index file, so the next start
    // shows the new name.
    EXPECT_EQ(accounts->load().accounts.at(0).name, "Ada Lovelace");

    api.respond("GET", "/api/app/views/shell", {{"status", 401}});
    // The refresh still returns success on a 401: the refusal shows in the auth state, not as an
    // error.
    EXPECT_TRUE(corvane_testing::get_within(asio::co_spawn(io, refresh(shell, s), asio::use_future), 30s));
    EXPECT_EQ(auth_state_of(*s), "reauth_required");
    EXPECT_FALSE(vault->read_token(api.origin(), "u_1")->has_value());
    EXPECT_EQ(accounts->load().accounts.size(), 1u);  // the account stays known; only its token went

    // Drops the test's own hold on the scope, so that it doesn't last past the shutdown.
    s.reset();
    auto stop = [](std::shared_ptr<Kernel> k) -> asio::awaitable<void> { co_await k->shutdown(); };
    corvane_testing::get_within(asio::co_spawn(io, stop(kernel), asio::use_future), 30s);
  }
  // The thread must be joined before its object goes out of scope, as destroying a joinable
  // `std::thread` ends the process.
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace desktop_core::auth
