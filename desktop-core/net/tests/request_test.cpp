// The request layer: its pure rules as tables, and `send` against the fake API
// (headers, retries with their waits, error bodies, the one-time 401 handling).
#include "desktop-core/net/request.h"
#include "desktop-core/net/gateway.h"
#include "desktop-core/net/media_fetch.h"
#include "desktop-core/net/uploads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/clock.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/scope.h"
#include "testing/desktop/fakes.h"
#include "testing/desktop/io_runtime.h"
#include "testing/fake_api/fake_api.h"
#include "testing/support/support.h"

namespace desktop_core::net::request {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// The value is trimmed, cut to `max` and cleaned, and a result with nothing useful in it becomes
// nullopt so that no header is sent. `spaces` decides whether an inner space stays (`Mac Pro`) or
// turns into an underscore (`New_York`).
TEST(HeaderRules, CleanHeaderValue) {
  struct Case {
    std::string in;
    size_t max;
    bool spaces;
    std::optional<std::string> out;
  };
  // The word `unknown` in whatever case, blanks and a limit of 0 all give no value. The two UTF-8
  // bytes of the accented letter become one underscore, not two. The literal `"a\x01" "b"` is
  // split because `\x01b` would be read as a single hex escape.
  std::vector<Case> cases = {
      {"  Europe/Paris ", 64, false, "Europe/Paris"},
      {"New York", 64, false, "New_York"},
      {"Mac Pro", 64, true, "Mac Pro"},
      {"UnKnOwN", 32, false, std::nullopt},
      {"   ", 32, false, std::nullopt},
      {"abc", 0, false, std::nullopt},
      {std::string(200, 'w'), 128, false, std::string(128, 'w')},
      {"caf\xc3\xa9!", 32, false, "caf_!"},
      {"a\x01" "b", 32, false, "a_b"},
  };
  for (auto& c : cases) EXPECT_EQ(clean_header_value(c.in, c.max, c.spaces), c.out) << c.in;
}

// A caller's id is kept as it stands when its characters and length are acceptable. Otherwise a
// new one of 36 characters, the length of a hyphenated UUID, takes its place; the call is never
// left without an id.
TEST(HeaderRules, RequestIdAndLanguage) {
  EXPECT_EQ(request_id(std::string("abc-DEF-123")), "abc-DEF-123");
  for (std::string bad : std::vector<std::string>{"a_b", std::string(65, 'a'), "", "a b"}) {
    std::string id = request_id(bad);
    EXPECT_EQ(id.size(), 36u) << bad;
    EXPECT_NE(id, bad);
  }
  // After trimming, the locale must match a known one exactly, with case: `es` is accepted but
  // `es-ES` and `ZH` fall to `en-US`. `zh-TW` is served as `zh-HK`.
  std::vector<std::pair<std::string, std::string>> langs = {
      {"zh", "zh-CN"}, {"zh-TW", "zh-HK"}, {"ja", "ja-JP"}, {" ko-KR ", "ko-KR"}, {"es", "es"},
      {"es-ES", "en-US"}, {"pt-BR", "en-US"}, {"ZH", "en-US"}, {"fr", "en-US"}};
  for (auto& [in, out] : langs) EXPECT_EQ(accept_language(in), out) << in;
}

// The server reads the form "Corvane/<v> (<system> <version>; <model>; build <n>)": it stays,
// with this machine's words in it and never the comment's separators.
TEST(HeaderRules, UserAgentNamesThisSystem) {
  struct Case {
    std::optional<std::string> os_name, os_version, model;
    std::string want;
  };
  // A missing system name becomes `Linux` and a missing model `PC`, so the server finds its fields
  // in place. Parentheses and semicolons inside a value turn into underscores, because they would
  // end the comment or add a field; a comma or a plus stays. The system name may hold spaces, the
  // version may not: `1 2` becomes `1_2`.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, "Corvane/2.0.1 (Linux; PC; build 7)"},
      {"Debian GNU/Linux", "12", "20XW004GUS", "Corvane/2.0.1 (Debian GNU/Linux 12; 20XW004GUS; build 7)"},
      {"Fedora Linux", std::nullopt, "Standard PC (Q35 + ICH9, 2009)",
       "Corvane/2.0.1 (Fedora Linux; Standard PC _Q35 + ICH9, 2009_; build 7)"},
      {"Evil; OS)", "1 2", std::nullopt, "Corvane/2.0.1 (Evil_ OS_ 1_2; PC; build 7)"},
  };
  for (const auto& c : cases) {
    ClientContext ctx;
    ctx.version = "2.0.1";
    ctx.build = 7;
    ctx.os_name = c.os_name;
    ctx.os_version = c.os_version;
    ctx.device_model = c.model;
    EXPECT_EQ(user_agent(ctx), c.want);
  }
}

TEST(HeaderRules, ApplyHeadersOrderAndOmissions) {
  ClientContext c;
  // `unknown` cleans to nothing, so the expected list has no x-client-version. The user agent
  // cannot do without a number and falls back to `1.0.0`.
  c.version = "unknown";
  c.channel = "WebSite";
  c.locale = "zh-TW";
  // Braces, capitals and missing hyphens are accepted on input; the header carries the lower-case,
  // hyphenated form checked below.
  c.install_id = "{0123456789ABCDEF0123456789ABCDEF}";
  c.region = "fr";
  c.time_zone = "America/New York";
  c.device_model = "Mac Pro";
  c.build = 42;
  auto h = apply_headers(c, "rid-1", std::string_view("  tok  "), std::string("ws 1"));
  std::vector<std::string> names;
  // The names are compared as an ordered list, so a header that moves, appears or goes missing
  // breaks the test, not just one with a wrong value.
  for (auto& [k, v] : h) names.push_back(k);
  std::vector<std::string> want = {"authorization", "x-workspace-id", "x-client-platform", "x-client-build",
                                   "x-client-stage", "x-client-channel", "x-client-locale", "accept-language",
                                   "x-client-region", "x-client-timezone", "x-client-device-type",
                                   "x-client-device-model", "x-client-install-id", "x-request-id", "user-agent"};
  EXPECT_EQ(names, want);
  auto get = [&](const std::string& n) {
    for (auto& [k, v] : h)
      if (k == n) return v;
    return std::string("<none>");
  };
  EXPECT_EQ(get("authorization"), "Bearer tok");
  EXPECT_EQ(get("x-workspace-id"), "ws_1");
  EXPECT_EQ(get("x-client-channel"), "website");
  EXPECT_EQ(get("x-client-locale"), "zh-HK");
  EXPECT_EQ(get("x-client-region"), "FR");
  EXPECT_EQ(get("x-client-timezone"), "America/New_York");
  EXPECT_EQ(get("x-client-install-id"), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(get("user-agent"), "Corvane/1.0.0 (Linux; Mac Pro; build 42)");
  EXPECT_EQ(get("x-client-platform"), "linux");
  // A token with a control character is not sent; the rest still is.
  auto bad = apply_headers(c, "rid", std::string_view("to\x01k"), std::nullopt);
  for (auto& [k, v] : bad) EXPECT_NE(k, "authorization");
  // These three values are dropped, not repaired: `WebSite` could be put in lower case above, but
  // the hyphen in `web-site` and the third letter of `FRA` rule the value out.
  c.install_id = "not-a-uuid";
  c.channel = "web-site";
  c.region = "FRA";
  for (auto& [k, v] : apply_headers(c, "rid", std::nullopt, std::nullopt)) {
    EXPECT_NE(k, "x-client-install-id");
    EXPECT_NE(k, "x-client-channel");
    EXPECT_NE(k, "x-client-region");
  }
}

// The path is resolved against the origin first and judged afterwards, so the `..` in
// `/api/app/../auth/list-sessions` is allowed for where it ends up, while `/api/app/../auth/other`
// ends up outside what is permitted. An absolute or `//` path that names another host fails on the
// origin before its path matters.
TEST(UrlRules, ApiUrl) {
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::string url_or_code;
    std::string message;
  };
  const std::string o = "https://corvane.app";
  // Extra parameters are form-encoded and keep the caller's order, joined with `&` when the path
  // already has a query: `b c` and `d&e` become `b+c=d%26e`. Port 443 is the default for https, so
  // `corvane.app:443` counts as the same origin, yet it is kept in the result as written.
  std::vector<Case> cases = {
      {"/api/app/views/shell", {}, "https://corvane.app/api/app/views/shell", ""},
      {"/api/app", {}, "invalid_api_path", "request left `/api/app/`"},
      {"/api/app/../auth/list-sessions", {}, "https://corvane.app/api/auth/list-sessions", ""},
      {"/api/app/../auth/other", {}, "invalid_api_path", "request left `/api/app/`"},
      {"https://evil.example/api/app/x", {}, "cross_origin_forbidden", "request left the account's site"},
      {"//evil.example/api/app/x", {}, "cross_origin_forbidden", "request left the account's site"},
      {"/api/auth/list-sessions?a=1", {{"b c", "d&e"}}, "https://corvane.app/api/auth/list-sessions?a=1&b+c=d%26e", ""},
      {"/api/app/x", {{"q", "1"}, {"a", "2"}}, "https://corvane.app/api/app/x?q=1&a=2", ""},
      {"https://corvane.app:443/api/app/x", {}, "https://corvane.app:443/api/app/x", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = api_url(o, c.path, c.query);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, c.url_or_code);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, c.url_or_code);
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().category, ErrorCategory::kValidation);
    }
  }
  // A bad origin is reported as an internal error, unlike the bad paths above, which are
  // validation errors: the origin does not come from the path the caller passed.
  auto bad_origin = api_url("not a url", "/api/app/x", {});
  ASSERT_FALSE(bad_origin.ok());
  EXPECT_EQ(bad_origin.error().code, "invalid_origin");
  EXPECT_EQ(bad_origin.error().category, ErrorCategory::kInternal);
  // The token goes in clear only to this machine.
  for (std::string_view origin : {"http://corvane.app", "http://10.0.0.1:8080", "http://localhost.example", "ftp://x"}) {
    auto r = api_url(origin, "/api/app/x", {});
    ASSERT_FALSE(r.ok()) << origin;
    EXPECT_EQ(r.error().code, "invalid_origin") << origin;
  }
  for (std::string_view origin : {"http://127.0.0.1:4000", "http://localhost:4000", "http://[::1]:4000"})
    EXPECT_TRUE(api_url(origin, "/api/app/x", {}).ok()) << origin;
}

// Characters that would end the segment or start a query or fragment are escaped, as is `%`
// itself, so `50%` becomes `50%25`. `=` and `:` have no such effect in a path and stay readable.
TEST(UrlRules, IdsBecomeOneSegment) {
  struct Case {
    std::string id;
    std::string out;
  };
  for (auto& c : std::vector<Case>{{"abc_123", "abc_123"}, {"a/b", "a%2Fb"}, {"x?token=1", "x%3Ftoken=1"},
                                   {"..", "%2E%2E"}, {".", "%2E"}, {"a#b", "a%23b"}, {"50%", "50%25"},
                                   {"thread:1", "thread:1"}, {"sp ace", "sp%20ace"}}) {
    auto r = path_segment(c.id);
    ASSERT_TRUE(r.ok()) << c.id;
    EXPECT_EQ(*r, c.out) << c.id;
    // The segment stays one segment under the account's origin.
    auto url = api_url("https://corvane.app", "/api/app/sessions/" + *r + "/messages", {});
    ASSERT_TRUE(url.ok()) << c.id;
    // For the id `..` the URL has to keep `/sessions/%2E%2E/messages`. Had the dots been sent
    // bare, api_url would have folded them away and the call would have gone to
    // `/api/app/messages`.
    EXPECT_EQ(*url, "https://corvane.app/api/app/sessions/" + c.out + "/messages");
  }
  // An empty id has no escaped form and would leave `//` in the path, so it is an error that the
  // caller must handle.
  EXPECT_FALSE(path_segment("").ok());
}

// This checks only the form of the header, with no file size at hand. Lists such as `bytes=0-1,
// 4-5` pass here, although the media cache's parse_byte_range takes a single range only.
TEST(UrlRules, RangeValues) {
  for (std::string ok : {"bytes=0-99", "bytes=5000-", "bytes=-3", " bytes=0-1, 4-5 ", "bytes=0-0"})
    EXPECT_TRUE(valid_range_value(ok)) << ok;
  // A carriage return and line feed in the value would start a header of its own. `"\x01" "0-1"`
  // is split because the digits would otherwise join the hex escape.
  for (std::string bad : {"bytes=0-99\r\nx-evil: 1", "bytes=\x01" "0-1", "Bytes=0-1", "bytes=", "bytes=-",
                          "bytes=a-b", "items=0-1", "bytes=0-1;x", "bytes=1-2,"})
    EXPECT_FALSE(valid_range_value(bad)) << bad;
}

// The default code follows from the status, but a code given by the server replaces it and can
// change the category: 403 is a permission error, while 403 with `budget_exceeded` is a quota
// error.
TEST(ErrorRules, StatusMapping) {
  struct Case {
    uint16_t status;
    std::optional<std::string> code;
    ErrorCategory category;
    std::string want_code;
    bool retryable;
  };
  // 600 lies above the 5xx range: it is still a retryable network error, but it gets `bad_request`
  // as its code where 503 gets `server_error`.
  std::vector<Case> cases = {
      {401, std::nullopt, ErrorCategory::kAuth, "unauthorized", false},
      {402, std::nullopt, ErrorCategory::kQuota, "credits_depleted", false},
      {403, "budget_exceeded", ErrorCategory::kQuota, "budget_exceeded", false},
      {403, "nope", ErrorCategory::kPermission, "nope", false},
      {403, std::nullopt, ErrorCategory::kPermission, "forbidden", false},
      {404, std::nullopt, ErrorCategory::kNotFound, "not_found", false},
      {409, std::nullopt, ErrorCategory::kConflict, "conflict", false},
      {429, std::nullopt, ErrorCategory::kRateLimit, "rate_limited", true},
      {503, std::nullopt, ErrorCategory::kNetwork, "server_error", true},
      {600, std::nullopt, ErrorCategory::kNetwork, "bad_request", true},
      {418, std::nullopt, ErrorCategory::kValidation, "bad_request", false},
  };
  for (auto& c : cases) {
    Error e = status_error(c.status, c.code, "m", 5000, std::string("rid"));
    EXPECT_EQ(e.category, c.category) << c.status;
    EXPECT_EQ(e.code, c.want_code) << c.status;
    EXPECT_EQ(e.retryable, c.retryable) << c.status;
    EXPECT_EQ(e.http_status, c.status);
    // Each case passes in a wait of 5000 ms, and it must survive only for 429, so callers can take
    // the presence of retry_after_ms as a sign of rate limiting.
    EXPECT_EQ(e.retry_after_ms.has_value(), c.status == 429) << c.status;
  }
}

// Only whole seconds are understood, with an optional plus sign. A date, a fraction or a negative
// number gives nothing, and so does 99999999999999999999, which does not fit in 64 bits and must
// not wrap round to a short wait.
TEST(ErrorRules, RetryAfterAndBackoff) {
  struct Case {
    std::string value;
    std::optional<uint64_t> out;
  };
  for (auto& c : std::vector<Case>{{"5", 5}, {" +5 ", 5}, {"0", 0}, {"+", std::nullopt}, {"-1", std::nullopt},
                                   {"1.5", std::nullopt}, {"99999999999999999999", std::nullopt},
                                   {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"5\x01", std::nullopt}})
    EXPECT_EQ(retry_after({{"Retry-After", c.value}}), c.out) << c.value;
  EXPECT_EQ(retry_after({}), std::nullopt);
  // The delay for retry n lies from 500 << n up to, but not including, 1000 << n: 500 to 999 ms
  // for the first and 2000 to 3999 ms for the third. It varies within that span, hence the fifty
  // draws. The upper bound is what the retry test below moves its clock by.
  for (uint32_t n = 0; n < 3; ++n) {
    for (int i = 0; i < 50; ++i) {
      auto d = backoff_delay(n);
      EXPECT_GE(d, std::chrono::milliseconds(500 << n));
      EXPECT_LT(d, std::chrono::milliseconds(1000 << n));
    }
  }
}

TEST(ErrorRules, ErrorBodies) {
  struct Case {
    uint16_t status;
    http::Headers headers;
    std::string body;
    std::string code;
    std::string message;
    std::optional<std::string> rid;
  };
  // The code comes from `code`, then `type`, then the status, but a `code` of the wrong kind, such
  // as 5, goes straight to the status default. With a message present, the id is the body's
  // `request_id` even when empty, then the header's, then the call's own. Without a message no id
  // is set, not even from the header, and the text is `HTTP` plus the status.
  std::vector<Case> cases = {
      {400, {}, R"({"error":{"code":"x_only"}})", "x_only", "HTTP 400", std::nullopt},
      {400, {}, R"({"error":{"code":5,"type":"t","message":"m"}})", "bad_request", "m", "own"},
      {400, {}, R"({"error":{"type":"t","message":"m"}})", "t", "m", "own"},
      {400, {{"x-request-id", "hdr"}}, R"({"error":{"message":"m","request_id":""}})", "bad_request", "m", ""},
      {400, {{"x-request-id", "hdr"}}, R"({"error":{"message":"m"}})", "bad_request", "m", "hdr"},
      {502, {{"x-request-id", "hdr"}}, "<html>bad gateway</html>", "server_error", "HTTP 502", std::nullopt},
      {404, {}, R"([1,2])", "not_found", "HTTP 404", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    Error e = decode_error_body(c.status, c.headers, c.body, "own");
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.request_id, c.rid);
  }
}

// --- send against the fake ---

class CaptureSink final : public LogSink {
 public:
  // Guards `lines`, because the core logs from the runtime's threads while the test's thread
  // reads.
  std::mutex m;
  std::vector<std::string> lines;
  void append(LogLevel, std::string_view target, std::string_view text, bool) override {
    std::lock_guard lk(m);
    lines.push_back(std::string(target) + ": " + std::string(text));
  }
  // Returns a copy, so a test can walk the lines while more are being written.
  std::vector<std::string> all() {
    std::lock_guard lk(m);
    return lines;
  }
};

// Runs the real kernel and HTTP client against a local fake API, with stores and secrets kept in
// memory. Calls run on the runtime's loop while the test's thread scripts answers, moves the clock
// and reads what the fake saw.
class SendTest : public ::testing::Test, protected desktop_fakes::IoRuntime {
 protected:
  SendTest() {
    install_logger(std::make_shared<CoreLogger>(LogLevel::kDebug, sink_));
    KernelDeps d;
    d.ex = io_.get_executor();
    // The kernel gets system time and only env_ gets the virtual clock. Retry waits can thus be
    // moved by hand, and wait_for_sleepers on clock_ is not confused by the kernel's own timers.
    d.clock = std::make_shared<base::SystemClock>();
    d.pool = pool_;
    d.stores = std::make_shared<desktop_fakes::MemoryStoreOpener>(store_);
    d.secrets = vault_;
    d.device = std::make_shared<platform::FixedDeviceFacts>(platform::DeviceInfo{});
    DesktopCoreOptions o;
    o.inMemory = true;
    kernel_ = run(Kernel::start(o, "1.2.3", 7, ClientStage::kProd, d));
    http::ClientOptions co;
    // The fake comes with its own CA file; the client has to be given it for TLS to the fake to
    // verify.
    co.extra_ca_file = api_.ca_file();
    env_.slot = std::make_shared<ClientSlot>(io_.get_executor(), co);
    env_.clock = clock_;
    ShellIdentity id = desktop_fakes::test_identity(api_.origin());
    auto entered = run(desktop_fakes::enter_with_stored_token(kernel_->shared(), id, token_));
    EXPECT_TRUE(entered.ok());
    scope_ = entered->scope;
  }
  // The order matters: the scope is let go before the kernel shuts down, and the shutdown is
  // itself a coroutine that needs the loop, so stop() has to come last.
  ~SendTest() override {
    scope_.reset();
    run(kernel_->shutdown());
    stop();
  }


  // The flattened result of one call. When `error` is set, `status` stays 0 and `body` stays null.
  struct Sent {
    std::optional<Error> error;
    uint16_t status = 0;
    json body;
  };
  // Static, with its arguments by value, so the coroutine's frame owns what it uses and needs
  // nothing from the caller's stack after it suspends.
  static asio::awaitable<Sent> call(Env env, std::shared_ptr<scope::AccountScope> s, ApiRequest r) {
    Sent out;
    auto got = co_await send(env, s, r);
    if (!got) {
      out.error = got.error();
      co_return out;
    }
    out.status = got.value().status();
    // A body that is not JSON leaves out.body null without setting an error, so a test that cares
    // about the body must check it.
    auto body = co_await read_json(got.value(), "");
    if (body) out.body = *body;
    co_return out;
  }
  // Returns at once, which lets a test move clock_ while the call waits. sync() below suits only
  // calls that never sleep on clock_: nobody would advance it, and the 30 seconds would run out.
  std::future<Sent> start(ApiRequest r) { return asio::co_spawn(io_, call(env_, scope_, std::move(r)), asio::use_future); }
  Sent sync(ApiRequest r) { return corvane_testing::get_within(start(std::move(r)), 30s); }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<base::async::BlockingPool> pool_ = std::make_shared<base::async::BlockingPool>(2);
  std::shared_ptr<desktop_fakes::StoreControls> store_ = std::make_shared<desktop_fakes::StoreControls>();
  std::shared_ptr<platform::MemoryVault> vault_ = std::make_shared<platform::MemoryVault>();
  std::shared_ptr<base::VirtualClock> clock_ = std::make_shared<base::VirtualClock>();
  // The declaration order is needed: api_ uses dir_ and token_ is issued by api_. All three are
  // ready before the constructor body runs, which takes both the origin and the token from them.
  corvane_testing::TempDir dir_{"send"};
  corvane_testing::FakeApi api_{dir_.path()};
  std::string token_ = api_.issue_token("tok_secret_value");
  std::shared_ptr<Kernel> kernel_;
  Env env_;
  std::shared_ptr<scope::AccountScope> scope_;
};

TEST_F(SendTest, GetCarriesTheClientHeadersAndAPostItsJsonBody) {
  Sent got = sync(ApiRequest::get("/api/app/views/shell"));
  ASSERT_FALSE(got.error) << got.error->to_string();
  EXPECT_EQ(got.body["me"]["id"], "u_1");
  ApiRequest post = ApiRequest::post("/api/app/me/locale");
  post.body = R"({"locale":"ja"})";
  post.workspace_id = "ws_1";
  Sent posted = sync(post);
  ASSERT_FALSE(posted.error) << posted.error->to_string();
  EXPECT_EQ(posted.body["locale"], "ja");
  auto seen = api_.requests_to("/api/app/me/locale");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer " + token_);
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen[0]["headers"]["x-workspace-id"], "ws_1");
  EXPECT_EQ(seen[0]["headers"]["x-client-version"], "1.2.3");
  // rfind with position 0 can match only at the very start, so this is a prefix test; what follows
  // `Linux` depends on the machine.
  EXPECT_EQ(seen[0]["headers"]["user-agent"].get<std::string>().rfind("Corvane/1.2.3 (Linux", 0), 0u);
  EXPECT_EQ(seen[0]["body"], R"({"locale":"ja"})");
}

TEST_F(SendTest, GetRetriesPassingFailuresWithBackoffAndAPostDoesNot) {
  // Four refusals cover the first attempt and its three retries. The POST below gets one answer
  // and must not ask again, which brings the count for the path to 5.
  api_.respond("GET", "/api/app/flaky", {{"status", 503}}, 4);
  auto f = start(ApiRequest::get("/api/app/flaky"));
  for (int wait = 0; wait < 3; ++wait) {
    // The clock may move only once the call is asleep. Moved earlier, the sleep would start from
    // the later time and would still be waiting afterwards.
    ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s)) << "retry " << wait;
    // Moves by the upper bound of backoff_delay, 1000, 2000 and 4000 ms, so the wait is over
    // whatever delay was drawn.
    clock_->advance(std::chrono::milliseconds(1000 << wait));
  }
  Sent got = corvane_testing::get_within(f, 30s);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->code, "server_error");
  EXPECT_EQ(got.error->http_status, 503);
  EXPECT_TRUE(got.error->retryable);
  EXPECT_EQ(api_.requests_to("/api/app/flaky").size(), 4u);

  api_.respond("POST", "/api/app/flaky", {{"status", 503}}, 1);
  Sent post = sync(ApiRequest::post("/api/app/flaky"));
  ASSERT_TRUE(post.error);
  EXPECT_EQ(api_.requests_to("/api/app/flaky").size(), 5u);
}

TEST_F(SendTest, TooManyRequestsWaitsForRetryAfterUpToThirtySeconds) {
  // A wait of 0 is honoured as it stands: the second request goes out without anyone moving
  // clock_, where the usual backoff would have slept at least 500 ms.
  api_.respond("GET", "/api/app/rl", {{"status", 429}, {"headers", {{"retry-after", "0"}}}}, 1);
  api_.respond("GET", "/api/app/rl", {{"status", 200}, {"body", {{"ok", true}}}}, 1);
  Sent now = sync(ApiRequest::get("/api/app/rl"));
  ASSERT_FALSE(now.error) << now.error->to_string();
  EXPECT_EQ(now.body["ok"], true);
  EXPECT_EQ(api_.requests_to("/api/app/rl").size(), 2u);
  // 31 seconds is over the limit, so the call gives up after one request instead of sleeping, and
  // hands the wait to the caller as 31000 ms.
  api_.respond("GET", "/api/app/rl2", {{"status", 429}, {"headers", {{"retry-after", "31"}}},
                                       {"body", {{"error", {{"message", "slow down"}}}}}}, 1);
  Sent later = sync(ApiRequest::get("/api/app/rl2"));
  ASSERT_TRUE(later.error);
  EXPECT_EQ(later.error->code, "rate_limited");
  EXPECT_EQ(later.error->retry_after_ms, 31000u);
  EXPECT_EQ(later.error->message, "slow down");
  EXPECT_EQ(api_.requests_to("/api/app/rl2").size(), 1u);
}

TEST_F(SendTest, TwoRefusedCallsDropTheTokenOnceAndKeepTheDrafts) {
  // The delay holds both requests open together, so both carry the same token and both are
  // refused. The second refusal finds the token already dropped and must not delete it from the
  // vault again.
  api_.respond("GET", "/api/app/gone", {{"status", 401}, {"delay_ms", 100}}, 2);
  auto a = start(ApiRequest::get("/api/app/gone"));
  auto b = start(ApiRequest::get("/api/app/gone"));
  Sent ra = corvane_testing::get_within(a, 30s);
  Sent rb = corvane_testing::get_within(b, 30s);
  ASSERT_TRUE(ra.error && rb.error);
  EXPECT_EQ(ra.error->code, "unauthorized");
  EXPECT_EQ(rb.error->category, ErrorCategory::kAuth);
  EXPECT_EQ(vault_->deletes(), 1u);
  EXPECT_EQ(store_->drafts_cleared.load(), 0);
  EXPECT_FALSE(scope_->has_token());
  // With no token left a call fails before it is sent, so the fake's request count must not move.
  size_t before = api_.requests().size();
  Sent after = sync(ApiRequest::get("/api/app/views/shell"));
  ASSERT_TRUE(after.error);
  EXPECT_EQ(after.error->code, "reauth_required");
  EXPECT_EQ(after.error->message, "account requires re-authentication");
  EXPECT_EQ(api_.requests().size(), before);
}

// Once an account's close has begun, its last request (the revocation) is the only
// one that goes out: a retry waiting out its backoff and a fresh call are refused.
TEST_F(SendTest, AClosingAccountSendsOnlyItsLastRequest) {
  api_.respond("GET", "/api/app/flaky", {{"status", 503}}, 4);
  auto retrying = start(ApiRequest::get("/api/app/flaky"));
  // The close must begin while the retry is in its backoff; otherwise the test would not cover a
  // retry that spans it.
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s));
  size_t shells_before = api_.requests_to("/api/app/views/shell").size();

  // Held by shared_ptr, because the closing coroutine writes the results and the test reads them
  // after that coroutine has ended.
  struct Last {
    Sent revoke, other;
  };
  auto last = std::make_shared<Last>();
  auto closing = [](std::shared_ptr<KernelShared> kk, Env env, std::shared_ptr<Last> out) -> asio::awaitable<void> {
    // close_account_scope takes this guard, so the switch lock has to be held before the close
    // starts.
    auto guard = co_await scope::lock_account_switch(kk);
    scope::LastRequest words = [env, out](std::shared_ptr<scope::AccountScope> s) -> asio::awaitable<void> {
      // The coroutine is a lambda without captures that gets its values as parameters. Captures
      // live in the lambda object, not in the coroutine's frame, and could be gone by the time the
      // coroutine resumes; parameters are copied into the frame.
      return [](Env e, std::shared_ptr<scope::AccountScope> sc, std::shared_ptr<Last> o) -> asio::awaitable<void> {
        ApiRequest revoke = ApiRequest::make("DELETE", "/api/app/mobile/token");
        // This flag is what lets the revocation through. The plain GET after it uses the same
        // scope at the same moment and is refused with `account_changed`.
        revoke.while_closing = true;
        o->revoke = co_await call(e, sc, revoke);
        o->other = co_await call(e, sc, ApiRequest::get("/api/app/views/shell"));
      }(env, std::move(s), out);
    };
    (void)co_await scope::close_account_scope(kk, guard, std::move(words));
  };
  corvane_testing::get_within(asio::co_spawn(io_, closing(kernel_->shared(), env_, last), asio::use_future), 30s);
  // Each backoff the call waits out is let pass, however many there are.
  for (auto end = std::chrono::steady_clock::now() + 30s;
       retrying.wait_for(20ms) != std::future_status::ready && std::chrono::steady_clock::now() < end;)
    if (clock_->wait_for_sleepers(1, 20ms)) clock_->advance(10s);
  // The loop above ends either with the future ready or with its 30 seconds spent. The short wait
  // here passes in the first case and fails in the second.
  Sent retried = corvane_testing::get_within(retrying, 1s);

  auto revokes = api_.requests_to("/api/app/mobile/token");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0]["method"], "DELETE");
  EXPECT_EQ(revokes[0]["headers"]["authorization"], "Bearer " + token_);
  ASSERT_TRUE(last->other.error);
  EXPECT_EQ(last->other.error->code, "account_changed");
  EXPECT_EQ(api_.requests_to("/api/app/views/shell").size(), shells_before);
  ASSERT_TRUE(retried.error);
  EXPECT_EQ(retried.error->code, "account_changed");
  EXPECT_EQ(api_.requests_to("/api/app/flaky").size(), 1u) << "a retry after the close began";
}

TEST_F(SendTest, ARefusedTokenLetsGoOfStagedUploadsTurnStreamsAndHooksOnce) {
  auto entered = scope_->activate_workspace("main", "ws_1");
  ASSERT_TRUE(entered.ok());
  auto ws = *entered;
  // The upload's token is a child of the staged set's own token and is registered under an id;
  // together with the claimed stream it gives the refusal something to cancel in both registries.
  auto upload = ws->staged->token().child();
  ws->staged->add("stg_1", upload);
  auto stream = ws->turn_streams->claim("s_1");
  ASSERT_TRUE(stream);
  // Atomic because the hook runs on the runtime's side, not on the test's thread.
  std::atomic<int> hooked{0};
  std::atomic<bool> token_gone_first{false};
  // The hook looks at the state on entry: the token must already be gone and the staged uploads
  // emptied, so code run from a hook never sees a half-cleared account. It captures locals by
  // reference, which works because both calls are waited for before the test reads them.
  env_.hooks->add_unauthorized([&](const std::shared_ptr<scope::AccountScope>& s) {
    token_gone_first = !s->has_token() && ws->staged->size() == 0;
    ++hooked;
  });
  api_.respond("GET", "/api/app/gone", {{"status", 401}, {"delay_ms", 100}}, 2);
  auto a = start(ApiRequest::get("/api/app/gone"));
  auto b = start(ApiRequest::get("/api/app/gone"));
  (void)corvane_testing::get_within(a, 30s);
  (void)corvane_testing::get_within(b, 30s);
  // Two calls were refused, but clearing the account is one event and the hook runs once for it.
  EXPECT_EQ(hooked.load(), 1);
  EXPECT_TRUE(token_gone_first.load());
  EXPECT_EQ(ws->staged->size(), 0u);
  EXPECT_TRUE(upload.is_cancelled());
  EXPECT_EQ(ws->turn_streams->size(), 0u);
  EXPECT_TRUE(stream->is_cancelled());
  // The workspace itself stays entered: the window still shows it.
  EXPECT_FALSE(ws->cancel_token.is_cancelled());
  EXPECT_EQ(scope_->entered_workspace("ws_1"), ws);
}

TEST_F(SendTest, EveryFinishedCallIsReportedOnceWithItsOutcome) {
  // Guards `seen`: outcomes are recorded off the test's thread.
  std::mutex m;
  std::vector<CallOutcome> seen;
  env_.hooks->set_outcome_recorder([&](const CallOutcome& o) {
    std::lock_guard lk(m);
    seen.push_back(o);
  });
  // Checks that exactly one report has come since the last look and then clears the list, so each
  // case starts from none. With nothing reported it returns an empty outcome instead of reading
  // the back of an empty vector.
  auto last = [&] {
    std::lock_guard lk(m);
    EXPECT_EQ(seen.size(), 1u);
    CallOutcome o = seen.empty() ? CallOutcome{} : seen.back();
    seen.clear();
    return o;
  };
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    json answer;
    std::optional<uint16_t> status;
    std::optional<std::string> code;
    bool timed_out;
    std::optional<std::string> request_id;  // none: the call's own
  };
  // The failing cases are POSTs, which are not retried; a failing GET could sit in its backoff
  // with nobody moving clock_. `cut` and `timed out` have no status because no answer arrived, and
  // `srv-7` shows that an id from the server's error body replaces the call's own.
  const std::vector<Case> cases = {
      {"success", "GET", "/api/app/ok?x=1", {{"status", 200}, {"body", json::object()}}, 200, std::nullopt, false,
       std::nullopt},
      {"server's id", "POST", "/api/app/nf",
       {{"status", 404}, {"body", {{"error", {{"message", "no"}, {"request_id", "srv-7"}}}}}}, 404, "not_found",
       false, "srv-7"},
      {"no message", "POST", "/api/app/plain", {{"status", 409}, {"text", "<html>"}}, 409, "conflict", false,
       std::nullopt},
      {"cut", "POST", "/api/app/cut", {{"reset", true}}, std::nullopt, "desktop_offline", false, std::nullopt},
      {"timed out", "POST", "/api/app/slow", {{"hang", true}}, std::nullopt, "request_timeout", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is scripted by the path without its query, while the outcome reports the path with
    // `?x=1` still on it.
    std::string bare = std::string(c.path).substr(0, std::string(c.path).find('?'));
    api_.respond(c.method, bare, c.answer, 1);
    ApiRequest r = std::string(c.method) == "GET" ? ApiRequest::get(c.path) : ApiRequest::post(c.path);
    r.headers = {{"x-request-id", "call-1"}};
    // This limit runs in real time: nothing here advances clock_, and the hanging request still
    // times out.
    r.timeout = 300ms;
    (void)sync(r);
    CallOutcome o = last();
    EXPECT_EQ(o.method, c.method);
    EXPECT_EQ(o.path, c.path);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.error_code, c.code);
    EXPECT_EQ(o.timed_out, c.timed_out);
    EXPECT_EQ(o.request_id, c.request_id.value_or("call-1"));
  }

  // Retries and their waits count in the time; one report for the whole call.
  api_.respond("GET", "/api/app/flaky", {{"status", 503}}, 1);
  api_.respond("GET", "/api/app/flaky", {{"status", 200}, {"body", json::object()}}, 1);
  auto f = start(ApiRequest::get("/api/app/flaky"));
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s));
  clock_->advance(1000ms);
  (void)corvane_testing::get_within(f, 30s);
  CallOutcome retried = last();
  EXPECT_EQ(retried.status, 200);
  // The duration is measured on clock_, which moved only by the 1000 ms of the advance, so the
  // figure is exact and does not depend on how fast the fake answers.
  EXPECT_EQ(retried.duration_ms, 1000u);

  // A call refused before sending, or ending after the account changed, is not a request outcome.
  (void)sync(ApiRequest::get("https://example.com/api/app/x"));
  std::lock_guard lk(m);
  EXPECT_TRUE(seen.empty());
}

TEST_F(SendTest, TransportFailuresAndPathRefusals) {
  api_.respond("POST", "/api/app/cut", {{"reset", true}}, 1);
  Sent cut = sync(ApiRequest::post("/api/app/cut"));
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.error->code, "desktop_offline");
  EXPECT_EQ(cut.error->category, ErrorCategory::kNetwork);
  // No answer arrived, so the id can only be the one the call made for itself; it lets the failure
  // be matched with the logs.
  EXPECT_TRUE(cut.error->request_id.has_value());

  api_.respond("POST", "/api/app/slow", {{"hang", true}}, 1);
  ApiRequest slow = ApiRequest::post("/api/app/slow");
  // The fake accepts the request and never answers, so only this limit ends the call. The error is
  // `request_timeout` and not `desktop_offline`, which is kept for a cut connection.
  slow.timeout = 300ms;
  Sent timed = sync(slow);
  ASSERT_TRUE(timed.error);
  EXPECT_EQ(timed.error->code, "request_timeout");

  Sent away = sync(ApiRequest::get("https://example.com/api/app/x"));
  ASSERT_TRUE(away.error);
  EXPECT_EQ(away.error->code, "cross_origin_forbidden");
}

TEST_F(SendTest, LogLinesCarryNoTokenQueryOrBody) {
  ApiRequest r = ApiRequest::post("/api/app/me/locale");
  // Each private value enters by its own way: a parameter through `query`, another as part of the
  // path, one in the body, and the token that the call adds itself. The loop below looks for all
  // four in each line.
  r.query = {{"secret_q", "qvalue"}};
  r.body = R"({"locale":"body-secret"})";
  (void)sync(r);
  api_.respond("GET", "/api/app/sessions/1234567890123456/x", {{"status", 500}}, 0);
  ApiRequest g = ApiRequest::get("/api/app/sessions/1234567890123456/x?k=v");
  (void)sync(g);
  // Without this flag the test would pass on an empty log. The expected line also shows that the
  // long number in the path is written as `:id`.
  bool saw = false;
  for (auto& line : sink_->all()) {
    EXPECT_EQ(line.find(token_), std::string::npos) << line;
    EXPECT_EQ(line.find("qvalue"), std::string::npos) << line;
    EXPECT_EQ(line.find("body-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("k=v"), std::string::npos) << line;
    saw = saw || line.find("GET /api/app/sessions/:id/x 500 server_error") != std::string::npos;
  }
  EXPECT_TRUE(saw);
}

TEST_F(SendTest, MediaComesThroughTheRedirectThenFromDiskAndRangesStream) {
  api_.put_blob("k/photo.png", std::string(1000, 'p'), "image/png");
  // The media client is separate from the API client in env_: it may follow up to three redirects
  // and refuses to leave https.
  auto ctx = std::make_shared<media_gateway::RequestContext>();
  http::ClientOptions media;
  media.extra_ca_file = api_.ca_file();
  media.max_redirects = 3;
  media.https_only = true;
  ctx->media_client = http::Client::make(io_.get_executor(), media);
  ctx->pool = pool_;
  struct Got {
    std::optional<Error> error;
    media_gateway::MediaResponse m;
    std::string streamed;
  };
  auto get = [&](std::string url, std::optional<std::string> range, std::optional<std::string> initiator) {
    // Without captures and with all arguments by value, for the coroutine must not lean on the
    // lambda object or on the caller's strings.
    auto body = [](Env env, std::shared_ptr<scope::AccountScope> s, std::shared_ptr<media_gateway::RequestContext> ctx,
                   std::string url, std::optional<std::string> range,
                   std::optional<std::string> initiator) -> asio::awaitable<std::optional<Got>> {
      Got g;
      auto r = co_await media_gateway::fetch(env, s, ctx, url, range, initiator, std::nullopt);
      if (!r) {
        g.error = r.error();
        co_return g;
      }
      g.m = std::move(*r);
      // A streamed answer is read to its end here, while still on the loop, with a limit of 1 <<
      // 20 bytes. Tests find it in `streamed`, whereas a whole answer arrives in `m.body`.
      if (g.m.stream) {
        auto all = co_await g.m.stream->read_all(1 << 20);
        if (all) g.streamed = all.value();
      }
      co_return g;
    };
    return std::move(*corvane_testing::get_within(
        asio::co_spawn(io_, body(env_, scope_, ctx, std::move(url), std::move(range), std::move(initiator)), asio::use_future), 30s));
  };
  // The initiator is compared without regard to case. This first fetch goes to the network and
  // fills the disk cache, which the next one depends on.
  Got first = get("app://corvane/_media/files/k/photo.png", std::nullopt, std::string("APP://CORVANE"));
  ASSERT_FALSE(first.error) << first.error->to_string();
  EXPECT_EQ(first.m.status, 200);
  EXPECT_FALSE(first.m.from_disk_cache);
  EXPECT_EQ(first.m.body->size(), 1000u);
  Got again = get("app://corvane/_media/files/k/photo.png", std::string("bytes=0-99"), std::nullopt);
  ASSERT_FALSE(again.error);
  EXPECT_TRUE(again.m.from_disk_cache);
  EXPECT_EQ(again.m.status, 206);
  // Both ends of a range are inclusive, so `0-99` is 100 bytes of the 1000. The count below shows
  // that this part came from disk: the API saw the path once, for the first fetch.
  EXPECT_EQ(again.m.content_range, "bytes 0-99/1000");
  EXPECT_EQ(api_.requests_to("/api/app/files/k/photo.png").size(), 1u);

  api_.put_blob("other.bin", "0123456789", "application/octet-stream");
  // This file was not fetched before, so the range has to be served from storage: bytes 2 to 4
  // inclusive are `234`, and they come as a stream.
  Got ranged = get("/_media/files/other.bin", std::string("bytes=2-4"), std::nullopt);
  ASSERT_FALSE(ranged.error) << ranged.error->to_string();
  EXPECT_EQ(ranged.m.status, 206);
  EXPECT_EQ(ranged.streamed, "234");
  // A bad range is never pasted into the API request and fails the storage fetch unsent.
  api_.put_blob("third.bin", "0123456789", "application/octet-stream");
  Got bad = get("/_media/files/third.bin", std::string("bytes=0-1\x01"), std::nullopt);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->code, "storage_fetch_failed");
  EXPECT_TRUE(api_.requests_to("/blob/third.bin", "storage").empty());
  auto api_seen = api_.requests_to("/api/app/files/third.bin");
  // The API was asked, once and without the range, so the failure comes from the step after it.
  ASSERT_EQ(api_seen.size(), 1u);
  EXPECT_FALSE(api_seen[0]["headers"].contains("range"));

  Got untrusted = get("/_media/files/other.bin", std::nullopt, std::string("https://evil.example"));
  ASSERT_TRUE(untrusted.error);
  EXPECT_EQ(untrusted.error->code, "untrusted_media_initiator");
  EXPECT_TRUE(media_gateway::is_trusted_initiator(std::string("app://corvane/x")));
  EXPECT_FALSE(media_gateway::is_trusted_initiator(std::string("null")));
  // A blank initiator is not trusted, while an absent one is accepted, as the earlier fetches with
  // nullopt show. Callers must not turn a missing value into an empty string.
  EXPECT_FALSE(media_gateway::is_trusted_initiator(std::string("   ")));
}

TEST(UploadBatches, FilesAndBytesBoundEachSlotRequest) {
  auto small = [](int n) {
    std::vector<json> v;
    for (int i = 0; i < n; ++i) v.push_back({{"name", "f" + std::to_string(i)}, {"type", "text/plain"}, {"size", 1}});
    return v;
  };
  using B = std::vector<std::pair<size_t, size_t>>;
  // Each pair is the index of the first file and the number of files: 250 files make two batches
  // of 100 and one of 50.
  EXPECT_EQ(transfer::batch_files(small(3), std::nullopt, std::nullopt), (B{{0, 3}}));
  EXPECT_EQ(transfer::batch_files(small(250), std::nullopt, std::nullopt), (B{{0, 100}, {100, 100}, {200, 50}}));
  auto files = small(3);
  // A name of 9000 bytes makes the middle file too large to share a request with either neighbour.
  // It still goes out alone, so one oversized entry neither blocks the others nor disappears.
  files[1]["name"] = std::string(9000, 'n');
  EXPECT_EQ(transfer::batch_files(files, json{{"kind", "session"}, {"id", "s"}}, std::string("attachment")),
            (B{{0, 1}, {1, 1}, {2, 1}}));
  // The outer keys keep the order files, target, purpose. Inside a file the keys are sorted, since
  // nlohmann::json objects keep them that way by default, so `size` precedes `type` whatever order
  // they were given in.
  EXPECT_EQ(transfer::upload_slots_body(small(1), json{{"id", "s"}}, std::string("attachment")),
            R"({"files":[{"name":"f0","size":1,"type":"text/plain"}],"target":{"id":"s"},"purpose":"attachment"})");
}

TEST_F(SendTest, AttachmentsUploadAndARefusedSlotIsRenewedOnce) {
  auto ctx = std::make_shared<transfer::UploadContext>();
  http::ClientOptions up;
  up.extra_ca_file = api_.ca_file();
  up.https_only = true;
  ctx->client = http::Client::make(io_.get_executor(), up);
  ctx->pool = pool_;
  auto path = dir_.write("doc.txt", "from disk");
  std::vector<transfer::FileToUpload> files(2);
  // One file comes from memory and the other from disk. The sizes match the contents, 5 for
  // `hello` and 9 for `from disk`, and the fake's stored lengths are compared with the same
  // numbers below.
  files[0].descriptor = json{{"name", "a.txt"}, {"type", "text/plain"}, {"size", 5}};
  files[0].attachment.content_type = "text/plain";
  files[0].attachment.bytes = "hello";
  files[1].descriptor = json{{"name", "doc.txt"}, {"type", "text/plain"}, {"size", 9}};
  files[1].attachment.content_type = "text/plain";
  files[1].attachment.path = path;
  // The first PUT of the second slot is refused; its renewal succeeds.
  api_.respond("PUT", "/upload/upl_2", {{"status", 403}}, 1, "storage");
  auto body = [](std::shared_ptr<transfer::UploadContext> ctx, Env env, std::shared_ptr<scope::AccountScope> s,
                 std::vector<transfer::FileToUpload> files) -> asio::awaitable<std::optional<Result<std::vector<storage::SlotResult>>>> {
    std::optional<std::string> ws = std::string("ws_1");
    std::optional<json> target = json::object();
    (*target)["kind"] = "session";
    (*target)["id"] = "s1";
    std::optional<std::string> purpose = std::string("attachment");
    auto r = co_await transfer::upload_attachments(ctx, env, s, ws, std::move(files), target, purpose);
    co_return std::optional<Result<std::vector<storage::SlotResult>>>(std::move(r));
  };
  auto fut = asio::co_spawn(io_, body(ctx, env_, scope_, std::move(files)), asio::use_future);
  // The renewal's slot request keeps its 550 ms distance from the first.
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 20s));
  clock_->advance(std::chrono::milliseconds(550));
  auto out = std::move(*corvane_testing::get_within(fut, 30s));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->size(), 2u);
  ASSERT_TRUE((*out)[0].ok());
  EXPECT_EQ((*(*out)[0])["id"], "upl_1");
  ASSERT_TRUE((*out)[1].ok()) << (*out)[1].error().to_string();
  // The first slot request used up upl_1 and upl_2, so the renewed slot is upl_3. The result stays
  // at the second file's position in the list.
  EXPECT_EQ((*(*out)[1])["id"], "upl_3");
  json state = api_.control({{"op", "state"}});
  EXPECT_EQ(state["uploads"]["upl_1"]["len"], 5);
  EXPECT_EQ(state["uploads"]["upl_3"]["len"], 9);
  auto slot_requests = api_.requests_to("/api/app/uploads");
  ASSERT_EQ(slot_requests.size(), 2u);
  // The renewal asks for the refused file alone; the one already uploaded is not sent again.
  EXPECT_EQ(json::parse(slot_requests[1]["body"].get<std::string>())["files"].size(), 1u);
  // A renewal is a new request with an id of its own, unlike the repeated attempts in the next
  // test, which share one.
  EXPECT_NE(slot_requests[0]["headers"]["x-request-id"], slot_requests[1]["headers"]["x-request-id"]);
}

TEST_F(SendTest, RateLimitedSlotRequestsAreTriedThreeTimesWithOneRequestId) {
  auto ctx = std::make_shared<transfer::UploadContext>();
  // Three refusals, one for each attempt. Only two waits lie between three attempts, so the loop
  // below moves the clock twice and the last 429 is returned at once.
  api_.respond("POST", "/api/app/uploads", {{"status", 429}}, 3);
  auto body = [](std::shared_ptr<transfer::UploadContext> ctx, Env env,
                 std::shared_ptr<scope::AccountScope> s) -> asio::awaitable<std::optional<Result<std::vector<json>>>> {
    std::string body = R"({"files":[]})";
    auto r = co_await transfer::request_upload_slots(ctx, env, s, std::nullopt, body);
    co_return std::optional<Result<std::vector<json>>>(std::move(r));
  };
  auto fut = asio::co_spawn(io_, body(ctx, env_, scope_), asio::use_future);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock_->wait_for_sleepers(1, 20s));
    clock_->advance(std::chrono::milliseconds(550));
  }
  auto out = std::move(*corvane_testing::get_within(fut, 30s));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().code, "rate_limited");
  auto seen = api_.requests_to("/api/app/uploads");
  ASSERT_EQ(seen.size(), 3u);
  // The first and third attempts carry the same id, so they can be recognised as one request.
  EXPECT_EQ(seen[0]["headers"]["x-request-id"], seen[2]["headers"]["x-request-id"]);
}

}  // namespace
}  // namespace desktop_core::net::request

namespace desktop_core::net::request {
namespace {

// One row of the gateway table. A null `script` goes with an empty `sent_as`: such a call is
// refused before it leaves, so the fake needs no answer for it.
struct GatewayCase {
  const char* method;
  const char* path;
  json script;           // the fake's answer to the path, or null: none scripted
  const char* want;      // the JSON answer's dump, or the error's "code: message"
  const char* sent_as;   // the method the fake saw, or "": no request
};

class GatewayTest : public SendTest {
 protected:
  static asio::awaitable<Result<json>> call_json(Env env, gateway::GatewayCall c) {
    co_return co_await gateway::request_json(std::move(env), std::move(c));
  }
};

// The method is trimmed and put in upper case, so ` post ` is sent as POST and even `purge` goes
// out as PURGE, but a space inside is refused. A 204 has no body and becomes JSON null, and a 304
// is an error because the caller has nothing to show for it.
TEST_F(GatewayTest, AnswersStatusesMethodsAndRefusals) {
  // Each row has a path of its own, because the fake keeps its request log for the whole test and
  // the count is taken by path.
  const GatewayCase cases[] = {
      {" post ", "/api/app/g1", {{"status", 200}, {"body", {{"ok", true}}}}, R"({"ok":true})", "POST"},
      {"purge", "/api/app/g2", {{"status", 200}, {"body", json::array()}}, "[]", "PURGE"},
      {"DELETE", "/api/app/g3", {{"status", 204}}, "null", "DELETE"},
      {"GET", "/api/app/g4", {{"status", 304}}, "unexpected_redirect: HTTP 304", "GET"},
      {"GET", "/api/app/g5", {{"status", 200}, {"text", "<html>oops</html>"}}, "invalid_json_response", "GET"},
      {"po st", "/api/app/g6", nullptr, "invalid_http_method: unsupported method `po st`", ""},
      {"GET", "/api/app/g7/", nullptr,
       "invalid_api_path: api.request path has an empty, `.` or `..` segment, or `?`, `#`, `\\` or a control character", ""},
      {"GET", "/api/other", nullptr, "invalid_api_path: api.request path must start with `/api/app/`", ""},
  };
  for (const auto& c : cases) {
    if (!c.script.is_null()) {
      // Turns the row's answer into a control message for the fake by adding the operation, the
      // path it applies to and a limit of one use.
      json op = c.script;
      op["op"] = "respond";
      op["match"] = {{"path", c.path}};
      op["times"] = 1;
      api_.control(op);
    }
    gateway::GatewayCall call;
    call.scope = scope_;
    call.method = c.method;
    call.path = c.path;
    call.trace_id = "trace-1";
    auto got = run(call_json(env_, call));
    if (got.ok()) {
      EXPECT_EQ(got->dump(), c.want) << c.path;
    } else {
      std::string text = got.error().to_string();
      // Only the start of the error text is compared, so a row may give the code alone, as
      // `invalid_json_response` does, and leave out a message that depends on the parser.
      EXPECT_EQ(text.substr(0, std::string(c.want).size()), c.want) << c.path;
    }
    auto seen = api_.requests_to(c.path);
    // Tests the first character: an empty `sent_as` means that the fake must have seen nothing on
    // this path.
    if (*c.sent_as) {
      ASSERT_EQ(seen.size(), 1u) << c.path;
      EXPECT_EQ(seen[0]["method"], c.sent_as) << c.path;
      // The trace id given by the caller is used as the request id, which ties the call to the
      // server's record of it.
      EXPECT_EQ(seen[0]["headers"]["x-request-id"], "trace-1") << c.path;
    } else {
      EXPECT_TRUE(seen.empty()) << c.path;
    }
  }
}

}  // namespace
}  // namespace desktop_core::net::request

namespace desktop_core::net::request {
namespace {

class ApiRequestTest : public SendTest {
 protected:
  // Hides the fixture's `call`, so calls in these tests pass through gateway::api_request and its
  // path rules before they reach the request layer.
  static asio::awaitable<Result<json>> call(gateway::ApiRequestDeps deps, std::shared_ptr<scope::AccountScope> s,
                                            ApiRequestParams p) {
    co_return co_await gateway::api_request(std::move(deps), std::move(s), std::move(p), std::string("trace-2"));
  }
  // Runs one call to its end on the loop. The trace id is always `trace-2`, which the bus test
  // below looks for.
  Result<json> api(const std::string& method, const std::string& path, std::optional<json> body = std::nullopt) {
    ApiRequestParams p;
    p.method = method;
    p.path = path;
    p.body = std::move(body);
    return run(call(deps_, scope_, std::move(p)));
  }
  // The listed session tokens live as long as the test, because a later revocation has to look up
  // the handles that an earlier listing gave out through the same object.
  gateway::ApiRequestDeps deps_{env_, std::make_shared<gateway::routes::ListedSessionTokens>(), nullptr, nullptr};
};

TEST_F(ApiRequestTest, PathsOwnedElsewhereAreRefusedBeforeSending) {
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  };
  // The path is named without its query in the message, and the method is trimmed before the
  // check. The billing path is refused here for GET, but the next test sends a PATCH to it, so the
  // method is part of the rule. The revocation fails because no listing has filled the table of
  // devices.
  const Case cases[] = {
      {"GET", "/api/app/views/inbox?x=1",
       "message_path_forbidden: `/api/app/views/inbox` is read and sent through inbox.* and conv.*, not api.request"},
      {"POST", "/api/app/sessions/s1/messages",
       "message_path_forbidden: `/api/app/sessions/s1/messages` is read and sent through inbox.* and conv.*, not api.request"},
      {" get ", "/api/app/billing/status",
       "module_path_forbidden: `/api/app/billing/status` belongs to a kernel module: ask the module's query, not api.request"},
      {"POST", "/api/auth/revoke-session", "unknown_device: no listed device has this number"},
  };
  for (const auto& c : cases) {
    auto got = api(c.method, c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().to_string(), c.want);
  }
  // The log of the whole test is empty, not just the refused paths, so starting the kernel and
  // entering the account send nothing either.
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(ApiRequestTest, AWriteIsAnnouncedAndMarksOnlyListsTheCoreCaches) {
  // Both subscriptions are made before the write, since the test is to see what the write itself
  // announces.
  auto ui = kernel_->shared()->subscribe_ui();
  auto listener = scope_->bus().subscribe();
  api_.control({{"op", "respond"}, {"match", {{"path", "/api/app/billing/status"}}}, {"status", 200},
                {"body", {{"ok", true}}}, {"times", 1}});
  auto got = api("PATCH", "/api/app/billing/status");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(api_.requests_to("/api/app/billing/status").size(), 1u);
  std::vector<std::string> topics;
  // This takes what is already queued and does not wait, so the announcement has to be made before
  // the call returns.
  while (auto item = ui.try_recv_or_closed()) {
    if (!item->value) break;
    topics.push_back((*item->value)->topic);
  }
  // The module's own path is skipped; its parent list is announced.
  EXPECT_EQ(topics, std::vector<std::string>{"list:/api/app/billing"});
  auto told = run(listener.recv());
  ASSERT_TRUE(told.value);
  // get_if gives null when the bus carried another kind of event, which the next check turns into
  // a plain failure.
  auto* w = std::get_if<bus::WriteSucceeded>(&(*told.value)->event);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->path, "/api/app/billing/status");
  EXPECT_EQ((*told.value)->trace_id, "trace-2");
}

// The real tokens are replaced by numbers in the order of the list, and the entry equal to the
// account's own token is marked as current. Here `other-session` becomes `device-1` and the
// signed-in one `device-2`.
TEST_F(ApiRequestTest, SessionTokensReachTheWindowAsHandles) {
  api_.control({{"op", "respond"}, {"match", {{"path", "/api/auth/list-sessions"}}}, {"status", 200},
                {"body", json::array({{{"token", "other-session"}}, {{"token", token_}}})}, {"times", 1}});
  auto listed = api("GET", "/api/auth/list-sessions");
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  // The whole answer is compared as text, so a real token left in some other field would show.
  EXPECT_EQ(listed->dump(), json::array({{{"token", "device-1"}, {"current", false}},
                                         {{"token", "device-2"}, {"current", true}}}).dump());
  api_.control({{"op", "respond"}, {"match", {{"path", "/api/auth/revoke-session"}}}, {"status", 200},
                {"body", json::object()}, {"times", 1}});
  // The handle is turned back into the real token on the way out, and the body is built anew:
  // `device-1` reaches the server as `other-session`, and `extra` does not reach it at all.
  auto revoked = api("POST", "/api/auth/revoke-session", json{{"token", "device-1"}, {"extra", 1}});
  ASSERT_TRUE(revoked.ok()) << revoked.error().to_string();
  auto seen = api_.requests_to("/api/auth/revoke-session");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>()), json({{"token", "other-session"}}));
}

}  // namespace
}  // namespace desktop_core::net::request
