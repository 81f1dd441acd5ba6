// The carry-over in a temporary HOME: the file vault seeded with legacy items,
// origins on the fake answering 200, 401 and 503, run twice.
#include "desktop-core/migration/legacy.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "desktop-core/auth/accounts_index.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/migration/marker.h"
#include "desktop-core/net/http_client.h"
#include "desktop-core/kernel/scope.h"
#include "testing/fake_api/fake_api.h"
#include "testing/support/support.h"

namespace desktop_core::migration {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using corvane_testing::FakeApi;
using corvane_testing::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

// The core's side of a run, on the file vault, the accounts index file and a real HTTP client.
class TestHost final : public MigrationHost {
 public:
  TestHost(fs::path data, fs::path vault_dir, std::shared_ptr<net::http::Client> client, std::string web)
      : data_(std::move(data)), vault_(std::move(vault_dir)), client_(std::move(client)), web_(std::move(web)) {}

  base::Clock& clock() override { return clock_; }
  fs::path data_dir() const override { return data_; }
  bool dev_build() const override { return dev; }
  std::string web_origin() const override { return web_; }
  std::string former_web_origin() const override { return std::string(auth::kFormerOrigin); }
  base::Result<std::vector<platform::LegacySession>> legacy_sessions() override { return vault_.legacy_sessions(); }
  base::Result<std::optional<platform::SecretText>> legacy_token(const std::string& origin) override {
    return vault_.read_legacy(origin);
  }
  base::Result<std::optional<platform::SecretText>> stored_token(const std::string& o, const std::string& u) override {
    return vault_.read_token(o, u);
  }
  base::Result<void> save_session(const std::string& o, const std::string& u, const platform::SecretText& t) override {
    return vault_.write_token(o, u, t);
  }
  base::Result<void> delete_session(const std::string& o, const std::string& u) override {
    return vault_.delete_token(o, u);
  }
  asio::awaitable<ShellAnswer> fetch_shell(const std::string& url, const std::string& request_id,
                                           const std::string& token) override {
    net::http::Request req;
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + token}, {"x-request-id", request_id}};
    req.timeout = 12s;
    auto out = co_await client_->send(std::move(req));
    ShellAnswer a;
    // An unset status is what the run takes as no usable answer, so the origin becomes pending.
    if (!out.ok()) co_return a;
    a.status = out.value().status();
    auto body = co_await out.value().read_all(kShellBodyLimit);
    // If reading the body fails, the status stays set and the body is empty.
    if (body.ok()) a.body = std::move(body.value());
    co_return a;
  }
  Result<void> store_account(const ShellIdentity& id, bool activate) override {
    auto index = auth::read_accounts_index(scope::accounts_index_path(data_));
    auto it = std::find_if(index.accounts.begin(), index.accounts.end(),
                           [&](const auto& a) { return a.account_key == id.account_key; });
    // Replaces the entry with the same key, so storing an account twice does not grow the index.
    if (it != index.accounts.end()) *it = id;
    else index.accounts.push_back(id);
    if (activate) index.active_account_key = id.account_key;
    return auth::write_accounts_index(scope::accounts_index_path(data_), index);
  }
  void forget_account(const std::string& key) override {
    auto index = auth::read_accounts_index(scope::accounts_index_path(data_));
    std::erase_if(index.accounts, [&](const auto& a) { return a.account_key == key; });
    // The active key must not go on naming an entry that has been removed.
    if (index.active_account_key == key) index.active_account_key.reset();
    (void)auth::write_accounts_index(scope::accounts_index_path(data_), index);
  }
  // Kept in memory, not in the index file, so it carries over between runs on the same host object
  // within a test.
  bool current_account_confirmed() override { return current && current_confirmed; }
  // Records the call instead of opening anything. `entered` gets "u_1" for a confirmed account and
  // "legacy_offline_pending (provisional)" for a placeholder, so a test can check both order and
  // state.
  asio::awaitable<Result<void>> enter_account(const ShellIdentity& id, std::string token, bool confirmed,
                                              std::optional<std::string> body) override {
    current = id.account_key;
    current_confirmed = confirmed;
    entered.push_back(id.user_id + (confirmed ? "" : " (provisional)"));
    if (body) cached_shells.push_back(*body);
    co_return Result<void>{};
  }
  base::Result<void> import_legacy_computers(const LegacyLocalComputerFile& file) override {
    // The failing call records nothing, so `computers` counts successful imports only.
    if (computers_fail) return base::Error(*computers_fail);
    computers.push_back(file);
    return base::ok();
  }
  base::Result<void> set_launch_at_login(bool on) override {
    if (login_fails) return base::Error(*login_fails);
    login_item = on;
    return base::ok();
  }
  // Empty means the call succeeds; a text makes it fail with that text as the reason, which should
  // turn up in the marker's `not_done`.
  std::optional<std::string> computers_fail, login_fails;

  bool dev = false;
  std::optional<std::string> current;
  bool current_confirmed = false;
  std::vector<std::string> entered;
  std::vector<std::string> cached_shells;
  std::vector<LegacyLocalComputerFile> computers;
  // Unset until the run calls the setter, which tells "never asked" apart from "turned off".
  std::optional<bool> login_item;
  platform::FileVault vault_;
  // The trailing 123 ms make rounding visible: the marker's time drops them, the accounts' expiry
  // keeps them.
  base::VirtualClock clock_{1'750'000'000'123};

 private:
  fs::path data_;
  std::shared_ptr<net::http::Client> client_;
  std::string web_;
};

// The loop runs on a thread of its own while the test body blocks on futures. `work_` keeps
// `run()` from returning when there is nothing to do between two runs. `ctx_` is declared before
// `work_` because the guard is built from it.
class LegacyTest : public ::testing::Test {
 protected:
  LegacyTest() : work_(asio::make_work_guard(ctx_)) {
    runner_ = std::thread([this] { ctx_.run(); });
    net::http::ClientOptions o;
    o.extra_ca_file = api_.ca_file();
    client_ = net::http::Client::make(ctx_.get_executor(), o);
    home_ = dir_.path() / "home";
    fs::create_directories(home_);
    host_ = std::make_unique<TestHost>(home_ / "data", home_ / "vault", client_, api_.origin());
  }
  // The thread must be joined before the members go: it still uses `ctx_`, and destroying a
  // joinable std::thread ends the process. `stop()` makes `run()` return even with work
  // outstanding, so the join does not wait for a request left over from a failed test.
  ~LegacyTest() override {
    work_.reset();
    ctx_.stop();
    runner_.join();
  }
  Result<MigrationMarkerV2> run(const LegacyPaths& paths) {
    // Wrapped: a future's value must have a default.
    auto op = [](TestHost& h, LegacyPaths p) -> asio::awaitable<std::optional<Result<MigrationMarkerV2>>> {
      // Host and paths come in as parameters, not captures: a coroutine lambda's captures live in
      // the lambda object, its parameters in the coroutine frame.
      auto r = co_await run_startup_migration(h, std::move(p));
      co_return std::optional<Result<MigrationMarkerV2>>(std::move(r));
    };
    return *corvane_testing::get_within(asio::co_spawn(ctx_, op(*host_, paths), asio::use_future), 60s);
  }
  LegacyPaths paths(std::string legacy_dir) {
    LegacyPaths p;
    // Set directly, so the tests do not have to change HOME for the process.
    p.home = home_;
    p.legacy_data_dir = std::move(legacy_dir);
    return p;
  }
  void seed(const std::string& origin, const std::string& token) {
    // A fatal check in a helper leaves only the helper; the test that called it goes on.
    ASSERT_TRUE(host_->vault_.write_legacy(origin, platform::SecretText::from_view(token)));
  }
  std::string storage() { return api_.storage_origin(); }
  std::string localhost() {
    std::string o = api_.origin();
    return "https://localhost" + o.substr(o.rfind(':'));
  }

  TempDir dir_;
  FakeApi api_{dir_.path() / "fake"};
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  std::shared_ptr<net::http::Client> client_;
  fs::path home_;
  std::unique_ptr<TestHost> host_;
};

// Four origins that end in four ways, followed over three starts. The first confirms u_1, drops
// the refused token, keeps the 503 origin pending and never asks the plain http one. The second
// settles the pending origin as u_b, and the third finds nothing to do.
TEST_F(LegacyTest, SessionsCarriedOverAndOnlyPendingOnesRetried) {
  std::string good = api_.issue_token();
  seed(api_.origin(), good);                       // 200
  seed(localhost(), "not-issued");                 // 401
  seed(storage(), "tok-storage");                  // 503, then 200
  seed(api_.storage_http_origin(), "plain-http");  // never sent: not https
  api_.respond("GET", "/api/app/views/shell", {{"status", 503}, {"body", json::object()}}, 1, "storage");
  // The vault already holds a newer token for the account the first origin confirms.
  ASSERT_TRUE(host_->vault_.write_token(api_.origin(), "u_1", platform::SecretText::from_view("newer")));

  auto first = run(paths(""));
  ASSERT_TRUE(first) << first.error().message;
  // The refused origin and the plain http one are settled without an account, so neither is listed
  // here.
  EXPECT_EQ(first->pending_offline_origins, std::vector<std::string>{storage()});
  EXPECT_FALSE(first->auth_inherited);
  // True beside a pending origin, because `completed` speaks for the file steps and not for
  // sign-in.
  EXPECT_TRUE(first->completed);
  // Whatever the order, the confirmed account ends current: a provisional one never replaces it.
  ASSERT_FALSE(host_->entered.empty());
  // If the pending origin came first, it was entered provisionally and then replaced; if it came
  // second, it was only recorded. Either way u_1 is the last one entered.
  EXPECT_EQ(host_->entered.back(), "u_1");
  EXPECT_EQ(host_->current, desktop_core::account_key(api_.origin(), "u_1"));
  // The legacy token served for the request only; the one already held was not overwritten.
  EXPECT_EQ((*host_->vault_.read_token(api_.origin(), "u_1"))->reveal(), "newer");
  // A provisional account's token is kept under the placeholder user id until the origin confirms
  // a real one.
  EXPECT_EQ((*host_->vault_.read_token(storage(), std::string(kPendingUser)))->reveal(), "tok-storage");
  EXPECT_TRUE(api_.requests_to("/api/app/views/shell", "storage_http").empty());
  // Only a confirmed entry carries a body, so the provisional account adds none.
  ASSERT_EQ(host_->cached_shells.size(), 1u);
  EXPECT_EQ(json::parse(host_->cached_shells[0])["me"]["id"], "u_1");
  auto index = auth::read_accounts_index(scope::accounts_index_path(home_ / "data"));
  // u_1 and the placeholder of the pending origin.
  EXPECT_EQ(index.accounts.size(), 2u);
  EXPECT_EQ(index.active_account_key, desktop_core::account_key(api_.origin(), "u_1"));
  // Stamps come from the core's clock, not the machine's.
  EXPECT_EQ(first->updated_at, 1'750'000'000u);
  // Confirmed and provisional accounts get the same lifetime: 1,750,000,000,123 + 2,592,000,000 =
  // 1,752,592,000,123.
  for (const auto& a : index.accounts) EXPECT_EQ(a.expires_at, 1'750'000'000'123 + kCarriedLifetimeMs) << a.user_id;
  size_t api_requests = api_.requests_to("/api/app/views/shell").size();
  EXPECT_EQ(api_requests, 2u);  // the 200 and the 401

  // Second start: the pending origin now answers; nothing else is asked again.
  api_.respond("GET", "/api/app/views/shell",
               {{"status", 200}, {"body", {{"me", {{"id", "u_b"}, {"name", "Bee"}}}, {"workspaces", json::array()}}}}, 1,
               "storage");
  auto second = run(paths(""));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->pending_offline_origins.empty());
  EXPECT_TRUE(second->auth_inherited);
  // An unchanged count shows that a rerun passes over origins missing from the pending list, the
  // refused one included.
  EXPECT_EQ(api_.requests_to("/api/app/views/shell").size(), api_requests);
  // One request for each of the two starts: the 503, then the 200.
  EXPECT_EQ(api_.requests_to("/api/app/views/shell", "storage").size(), 2u);
  EXPECT_EQ(host_->current, desktop_core::account_key(api_.origin(), "u_1"));  // still the confirmed one
  index = auth::read_accounts_index(scope::accounts_index_path(home_ / "data"));
  std::vector<std::string> users;
  for (const auto& a : index.accounts) users.push_back(a.user_id);
  // This order holds whichever origin was handled first: u_b is added at the end during the second
  // start, and removing the placeholder leaves u_1 ahead of it.
  EXPECT_EQ(users, (std::vector<std::string>{"u_1", "u_b"}));  // the provisional entry is gone
  // The star opens the result and leaves the optional, so this checks that the read worked and
  // found no token.
  EXPECT_FALSE(*host_->vault_.read_token(storage(), std::string(kPendingUser)));
  // The legacy item was read again on the second start and saved under the user the server named.
  EXPECT_EQ((*host_->vault_.read_token(storage(), "u_b"))->reveal(), "tok-storage");

  // Third start: complete, nothing pending: no work, no write.
  auto before = fs::last_write_time(scope::migration_marker_path(home_ / "data"));
  auto third = run(paths(""));
  ASSERT_TRUE(third);
  // A run that gets past the early return writes the marker again even if nothing in it changed,
  // so an unchanged file time shows that this one stopped there.
  EXPECT_EQ(fs::last_write_time(scope::migration_marker_path(home_ / "data")), before);
}

// Two starts racing: one run does the work, the other gets its result.
TEST_F(LegacyTest, ConcurrentRunsShareOneFlight) {
  seed(api_.origin(), api_.issue_token());
  // The delay holds the first run inside its request, which gives the second time to read the run
  // count and queue on the lock. Without it the second might arrive after the first had ended, and
  // sharing would not be tested.
  api_.respond("GET", "/api/app/views/shell", {{"delay_ms", 300}}, 1);
  auto op = [](TestHost& h, LegacyPaths p) -> asio::awaitable<std::optional<Result<MigrationMarkerV2>>> {
    auto r = co_await run_startup_migration(h, std::move(p));
    co_return std::optional<Result<MigrationMarkerV2>>(std::move(r));
  };
  // Both are started before either future is waited on, so the two runs overlap.
  auto a = asio::co_spawn(ctx_, op(*host_, paths("")), asio::use_future);
  auto b = asio::co_spawn(ctx_, op(*host_, paths("")), asio::use_future);
  auto ra = *corvane_testing::get_within(std::move(a), 30s);
  auto rb = *corvane_testing::get_within(std::move(b), 30s);
  ASSERT_TRUE(ra && rb);
  // The waiting caller gets a copy of the same marker, so the two must be equal in full.
  EXPECT_EQ(*ra, *rb);
  // A second pass through sign-in would show up as another request here or another entry below.
  EXPECT_EQ(api_.requests_to("/api/app/views/shell").size(), 1u);
  EXPECT_EQ(host_->entered.size(), 1u);
}

// Plain http reaches loopback only in a dev build.
TEST_F(LegacyTest, DevBuildSendsToLoopbackHttp) {
  // The seeded origin is plain http, the kind that is skipped while this flag is off.
  host_->dev = true;
  seed(api_.storage_http_origin(), "plain-http");
  // A refusal is enough here: the test is about whether the request is sent, and a 401 leaves no
  // account behind.
  api_.respond("GET", "/api/app/views/shell", {{"status", 401}, {"body", json::object()}}, 1, "storage_http");
  auto m = run(paths(""));
  ASSERT_TRUE(m);
  EXPECT_EQ(api_.requests_to("/api/app/views/shell", "storage_http").size(), 1u);
  EXPECT_TRUE(m->auth_inherited);  // a 401 is settled, not pending
  EXPECT_TRUE(host_->entered.empty());
}

// Two halves: the three legacy files are imported with their values, and what lies under the
// home's Library stays as it was. No session is seeded, so sign-in has nothing to carry over.
TEST_F(LegacyTest, LegacyFilesAndNothingOfTheHomesLibrary) {
  TempDir legacy;
  legacy.write("local-computer.json", R"({"workspaces":{"https://corvane.app/|ws1":{"computer_id":"c1"}}})");
  legacy.write(".window-state.json", R"({"x":1,"y":2})");
  // Trimmed and lowered this is "true", so it also covers the spaces, the newline and the
  // capitals.
  legacy.write("launch-at-login-default", "  TRUE \n");
  // Folders named as the older app's web view data on macOS: on Linux they are the person's.
  fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  dir_.write("outside/keep.txt", "mine");
  fs::create_directories(home_ / "Library/WebKit");
  // A link that leads out of the home: both the link and the file behind it are checked below, so
  // removing either would be noticed.
  fs::create_directory_symlink(outside, home_ / "Library/WebKit" / std::string(kReleaseBundleId));
  fs::create_directories(home_ / "Library/Caches" / std::string(kReleaseBundleId) / "WebKit" / "x");
  fs::create_directories(home_ / "Library/HTTPStorages");
  dir_.write("home/Library/HTTPStorages/" + std::string(kReleaseBundleId) + ".binarycookies", "c");

  auto m = run(paths(legacy.path().string()));
  ASSERT_TRUE(m);
  ASSERT_EQ(host_->computers.size(), 1u);
  EXPECT_EQ(host_->computers[0].workspaces.size(), 1u);
  // The window state is kept in the marker as parsed JSON, with no call to the host.
  EXPECT_EQ(m->imported_window_state, json({{"x", 1}, {"y", 2}}));
  EXPECT_EQ(m->imported_launch_at_login, true);
  // Checks that the host was really called; the line above only shows what the marker says.
  EXPECT_EQ(host_->login_item, true);
  EXPECT_TRUE(fs::is_symlink(home_ / "Library/WebKit" / std::string(kReleaseBundleId)));
  EXPECT_EQ(corvane_testing::read_file(outside / "keep.txt"), "mine");
  EXPECT_TRUE(fs::exists(home_ / "Library/Caches" / std::string(kReleaseBundleId) / "WebKit" / "x"));
  EXPECT_TRUE(fs::exists(home_ / "Library/HTTPStorages" / (std::string(kReleaseBundleId) + ".binarycookies")));
  EXPECT_TRUE(m->legacy_webkit_cleaned) << "the step is recorded as done";
  EXPECT_TRUE(m->completed && m->auth_inherited);
  // Importing files opens no account.
  EXPECT_TRUE(host_->entered.empty());
}

// A step that cannot do its work is recorded as not done with the reason, and
// done at a later start once it can.
TEST_F(LegacyTest, StepsThatFailAreRecordedUndoneWithTheReason) {
  TempDir legacy;
  legacy.write("local-computer.json", R"({"workspaces":{"https://corvane.app/|ws1":{"computer_id":"c1"}}})");
  legacy.write("launch-at-login-default", "1");
  host_->computers_fail = "write host_preferences.json: No space left on device";
  host_->login_fails = "no autostart folder";
  // The first failure of both steps, which leaves their counts at 1, below the 3 at which a step
  // is given up.
  auto m = run(paths(legacy.path().string()));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->local_computer_imported);
  EXPECT_FALSE(m->misc_settings_imported);
  // The value was read from the file, but it is recorded only after the host has applied it.
  EXPECT_FALSE(m->imported_launch_at_login);
  // A failed step with tries left keeps the run incomplete, so the next start does not return
  // early.
  EXPECT_FALSE(m->completed);
  EXPECT_EQ(m->not_done, (std::map<std::string, std::string>{
                             {"launch_at_login", "no autostart folder"},
                             {"local_computer", "write host_preferences.json: No space left on device"}}));
  // Read back from disk, since the next start knows only what was stored there.
  auto stored = read_marker(scope::migration_marker_path(home_ / "data"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->not_done, m->not_done);

  // From here both host calls succeed, as if the disk had space again and the folder existed.
  host_->computers_fail.reset();
  host_->login_fails.reset();
  m = run(paths(legacy.path().string()));
  ASSERT_TRUE(m);
  // Exactly one import: the failed attempt recorded nothing and the step ran once more.
  EXPECT_EQ(host_->computers.size(), 1u);
  EXPECT_EQ(host_->login_item, true);
  EXPECT_EQ(m->imported_launch_at_login, true);
  // A success erases the reason left by the earlier failure.
  EXPECT_TRUE(m->not_done.empty());
  EXPECT_TRUE(m->local_computer_imported && m->misc_settings_imported && m->completed);
}

// An empty legacy folder means there are no legacy files, not the working directory's.
TEST_F(LegacyTest, EmptyLegacyFolderReadsNothing) {
  // Decoys with the legacy names in the working directory. Joining an empty folder with a file
  // name gives a relative path, which would find these.
  TempDir cwd;
  cwd.write(".window-state.json", "{}");
  // Off on purpose: if it were read, `login_item` would become false instead of staying unset.
  cwd.write("launch-at-login-default", "0");
  cwd.write("local-computer.json", R"({"workspaces":{}})");
  fs::path was = fs::current_path();
  // The working directory belongs to the whole process, so the loop's thread sees the change too.
  fs::current_path(cwd.path());
  auto m = run(paths(""));
  // Put back before the first check, since a fatal one would leave the test with the directory
  // still changed.
  fs::current_path(was);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->imported_window_state);
  EXPECT_FALSE(m->imported_launch_at_login);
  EXPECT_TRUE(host_->computers.empty());
  EXPECT_FALSE(host_->login_item);
  // Nothing to import counts as done, so the steps do not stay open for the next start.
  EXPECT_TRUE(m->local_computer_imported && m->misc_settings_imported && m->completed);
}

TEST(LegacyValues, ProfilesAndLaunchTexts) {
  struct Case {
    const char* name;
    json body;
    std::string user, display;
    // An empty optional here means that the field must stay unset.
    std::optional<std::string> email, avatar, workspace;
  };
  // Rows pin down the fallbacks. A present `id` of the wrong type rules out `user_id`, an image
  // that is not text rules out `avatar_url`, an empty name is kept, and without `me` the workspace
  // comes from the list. The extra braces around that list's entry make it an array holding one
  // object.
  const Case cases[] = {
      {"user_id without id", {{"me", {{"user_id", "x9"}}}}, "x9", "Corvane User", {}, {}, {}},
      {"numeric id", {{"me", {{"id", 5}, {"user_id", "x9"}}}}, "migrated_user", "Corvane User", {}, {}, {}},
      {"no me", {{"workspaces", {{{"id", "w1"}}}}}, "migrated_user", "Corvane User", {}, {}, "w1"},
      {"full", {{"me", {{"id", "u"}, {"name", ""}, {"email", "e"}, {"image", "i"}, {"avatar_url", "a"},
                        {"last_workspace_id", "lw"}}}},
       "u", "", "e", "i", "lw"},
      {"image not text", {{"me", {{"id", "u"}, {"image", 1}, {"avatar_url", "a"}}}}, "u", "Corvane User", {}, {}, {}},
  };
  for (const auto& c : cases) {
    // With 1000 as the time, the expiry must be 2,592,001,000; the function reads no clock of its
    // own.
    auto id = confirmed_identity("https://o", c.body, 1000);
    // The row's name is printed on failure, and these checks let the remaining rows run.
    EXPECT_EQ(id.user_id, c.user) << c.name;
    EXPECT_EQ(id.name, c.display) << c.name;
    EXPECT_EQ(id.email, c.email) << c.name;
    EXPECT_EQ(id.avatar_url, c.avatar) << c.name;
    EXPECT_EQ(id.last_workspace_id, c.workspace) << c.name;
    EXPECT_EQ(id.expires_at, 1000 + kCarriedLifetimeMs) << c.name;
  }
  for (const char* on : {"", "  \n", "1", " TRUE "}) EXPECT_TRUE(launch_at_login_value(on)) << on;
  // "yes" is off because, apart from blank text, only "1" and "true" count as on.
  for (const char* off : {"0", "false", "yes"}) EXPECT_FALSE(launch_at_login_value(off)) << off;
}

TEST(LegacyValues, DedupePrefersCanonicalOrigins) {
  std::vector<platform::LegacySession> in;
  // The former origin stands first in the input and has the built-in one as its canonical form.
  // The built-in session must still win, which needs the reordering and not just the removal of
  // later duplicates.
  in.push_back({std::string(auth::kFormerOrigin), "a", platform::SecretText::from_view("old")});
  in.push_back({std::string(auth::kBuiltInOrigin), "b", platform::SecretText::from_view("new")});
  in.push_back({"https://x.example/", "c", platform::SecretText::from_view("x")});
  auto out = dedupe_legacy_sessions(std::move(in));
  // Three sessions go in and two come out, as the first two share a canonical origin.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].origin, auth::kBuiltInOrigin);
  EXPECT_EQ(out[0].token.reveal(), "new");
  // This one has no canonical twin, so it is kept, with its origin rewritten without the trailing
  // slash.
  EXPECT_EQ(out[1].origin, "https://x.example");
}

}  // namespace
}  // namespace desktop_core::migration
