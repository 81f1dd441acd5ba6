// The fake API checked with bare libcurl: protocols, scripted faults, sign-in
// routes, storage ranges and the CONNECT proxy.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "testing/fake_api/fake_api.h"
#include "testing/support/support.h"

namespace corvane_testing {
namespace {

using nlohmann::json;

// `code` tells whether the transfer itself worked and `status` what the server said. The two are
// independent: a 416 comes with CURLE_OK, while a cut-off body can leave a failed `code` beside
// the bytes that did arrive.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;
  std::string body;
  std::string headers;
  // The absolute redirect target as libcurl resolved it; empty when the reply was no redirect.
  std::string location;
};

// Serves both the body and the header callback. libcurl aborts the transfer when the returned
// count differs from what it handed over, so the full `s * n` is reported. The data has no
// terminating NUL, hence the explicit length.
size_t collect(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}

// Filled with designated initializers, which must follow the declaration order, so moving a field
// breaks the calls below.
struct Call {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  bool http1 = false;
  std::string proxy;
  // Limits the whole transfer, not just connecting; a stream that never ends fails after this
  // long.
  long timeout_ms = 5000;
};

// Each call uses a new easy handle, so no connection is carried over from one request to the next.
// Redirects are not followed, which is what lets a test look at a 302 itself.
Reply perform(const FakeApi& api, const Call& c) {
  Reply r;
  CURL* h = curl_easy_init();
  curl_slist* hs = nullptr;
  for (auto& x : c.headers) {
    // An empty string means "no header", so a table of cases can leave its header out.
    if (!x.empty()) hs = curl_slist_append(hs, x.c_str());
  }
  curl_easy_setopt(h, CURLOPT_URL, c.url.c_str());
  // Replaces only the method word. Whether a body is sent depends on the POSTFIELDS option below,
  // which also serves PUT.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  if (!c.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.c_str());
    // libcurl keeps the pointer instead of copying the body, so `c` must outlive the transfer. The
    // explicit size keeps it from measuring the body with strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(c.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(h, CURLOPT_CAINFO, api.ca_file().c_str());
  // 2TLS offers HTTP/2 during the TLS handshake and still accepts HTTP/1.1, so a test that cares
  // must check `version`.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, c.http1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, c.timeout_ms);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(h, CURLOPT_PROXY, c.proxy.c_str());
  // An empty proxy string together with "*" keeps proxy settings in the environment out of direct
  // calls. With a proxy set, the empty list overrides any no_proxy variable that would exempt the
  // loopback address.
  curl_easy_setopt(h, CURLOPT_NOPROXY, c.proxy.empty() ? "*" : "");
  r.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &r.version);
  char* loc = nullptr;
  // The string belongs to the handle, so it is copied before the cleanup; it stays null when there
  // is no redirect.
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
  if (loc) r.location = loc;
  curl_easy_cleanup(h);
  curl_slist_free_all(hs);
  return r;
}

std::string b64url(const unsigned char* p, size_t n) {
  // EVP_EncodeBlock writes four characters per started group of three bytes, plus a NUL. A 32-byte
  // digest needs 4 * 11 + 1 = 45 bytes; the returned length is 44, and dropping the one "=" leaves
  // 43.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  for (auto& ch : out) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Returns the value as it stands in the URL, without percent-decoding, and "" when the key is
// missing. For key "code" in "code=ab&state=st1" the "&" is at 7, so the length is 7 - 0 - 4 - 1 =
// 2.
std::string query_value(const std::string& url, const std::string& key) {
  auto at = url.find(key + "=");
  if (at == std::string::npos) return "";
  auto end = url.find('&', at);
  return url.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

class FakeApiTest : public ::testing::Test {
 protected:
  // Members are built in this order and each needs the one before: the API takes the directory,
  // the token comes from the API, the header from the token. Destruction runs backwards, so the
  // directory outlives the API. GoogleTest builds a new fixture for each test.
  TempDir dir_{"fake-api"};
  FakeApi api_{dir_.path()};
  std::string token_ = api_.issue_token("tok_test");
  std::string auth_ = "authorization: Bearer " + token_;
};

TEST_F(FakeApiTest, OffersBothProtocolsAndLogsEachRequestWithItsConnection) {
  Reply h2 = perform(api_, {.url = api_.origin() + "/api/app/views/shell", .headers = {auth_}});
  Reply h1 = perform(api_, {.url = api_.origin() + "/api/app/views/shell", .headers = {auth_}, .http1 = true});
  ASSERT_EQ(h2.code, CURLE_OK);
  EXPECT_EQ(h2.status, 200);
  EXPECT_EQ(h2.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(h1.version, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(json::parse(h2.body)["me"]["id"], "u_1");
  auto log = api_.requests_to("/api/app/views/shell");
  // Stops here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["alpn"], "h2");
  EXPECT_EQ(log[1]["alpn"], "http/1.1");
  // Follows from `perform` using a separate handle for each call.
  EXPECT_NE(log[0]["conn"], log[1]["conn"]);
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer " + token_);
}

TEST_F(FakeApiTest, RefusesApiCallsWithoutAnIssuedToken) {
  // The header is well formed; only the token was never issued.
  Reply r = perform(api_, {.url = api_.origin() + "/api/app/views/shell", .headers = {"authorization: Bearer nope"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(json::parse(r.body)["error"]["code"], "unauthorized");
}

TEST_F(FakeApiTest, ScriptedAnswersApplyTheirTimesThenTheBuiltInRouteReturns) {
  // An empty `header` or `body_has` means that part is not checked.
  struct Case {
    json answer;
    long status;
    std::string header;
    std::string body_has;
  };
  std::vector<Case> cases = {
      {{{"status", 429}, {"headers", {{"retry-after", "7"}}}}, 429, "retry-after: 7", ""},
      {{{"status", 403}, {"body", {{"error", {{"code", "budget_exceeded"}, {"message", "m"}}}}}}, 403, "", "budget_exceeded"},
      {{{"status", 502}, {"text", "<html>bad gateway</html>"}, {"headers", {{"content-type", "text/html"}}}}, 502, "", "<html>"},
      {{{"status", 503}}, 503, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    // The final 1 limits the answer to one request, so the second call in this round must get the
    // built-in 200 again.
    api_.respond("GET", "/api/app/views/shell", c.answer, 1);
    Reply r = perform(api_, {.url = api_.origin() + "/api/app/views/shell", .headers = {auth_}});
    EXPECT_EQ(r.status, c.status);
    if (!c.header.empty()) {
      // The search is case-sensitive over the raw header block, so the expected names are in lower
      // case.
      EXPECT_NE(r.headers.find(c.header), std::string::npos) << r.headers;
    }
    if (!c.body_has.empty()) {
      EXPECT_NE(r.body.find(c.body_has), std::string::npos) << r.body;
    }
    Reply after = perform(api_, {.url = api_.origin() + "/api/app/views/shell", .headers = {auth_}});
    EXPECT_EQ(after.status, 200);
  }
}

TEST_F(FakeApiTest, TransportFaultsReachTheClientAsSuch) {
  // The requests to these scripted paths carry no token, yet get their scripted answers.
  api_.respond("GET", "/api/app/hang", {{"hang", true}});
  api_.respond("GET", "/api/app/reset", {{"reset", true}});
  api_.respond("GET", "/api/app/drop", {{"status", 200}, {"text", std::string(1000, 'x')}, {"drop_after", 10}});
  api_.respond("GET", "/api/app/slow", {{"status", 200}, {"text", std::string(40, 'y')}, {"slow_bps", 100}});
  api_.respond("GET", "/api/app/late", {{"status", 204}, {"delay_ms", 300}});
  for (bool http1 : {false, true}) {
    SCOPED_TRACE(http1 ? "http/1.1" : "h2");
    // The short timeout replaces the default five seconds, as the hang would otherwise use them
    // up.
    EXPECT_EQ(perform(api_, {.url = api_.origin() + "/api/app/hang", .http1 = http1, .timeout_ms = 300}).code,
              CURLE_OPERATION_TIMEDOUT);
    EXPECT_NE(perform(api_, {.url = api_.origin() + "/api/app/reset", .http1 = http1}).code, CURLE_OK);
    Reply drop = perform(api_, {.url = api_.origin() + "/api/app/drop", .http1 = http1});
    EXPECT_NE(drop.code, CURLE_OK);
    // Ten of the 1000 bytes arrive and are kept although the transfer fails.
    EXPECT_EQ(drop.body, std::string(10, 'x'));
    // The h2 pass has used these answers, so they are scripted again for the HTTP/1.1 pass. The
    // slow and late answers are requested once, after the loop.
    if (!http1) {
      api_.respond("GET", "/api/app/hang", {{"hang", true}});
      api_.respond("GET", "/api/app/reset", {{"reset", true}});
      api_.respond("GET", "/api/app/drop", {{"status", 200}, {"text", std::string(1000, 'x')}, {"drop_after", 10}});
    }
  }
  auto start = std::chrono::steady_clock::now();
  Reply slow = perform(api_, {.url = api_.origin() + "/api/app/slow"});
  EXPECT_EQ(slow.body, std::string(40, 'y'));
  // Taken as bytes per second, 40 bytes at 100 last about 400 ms; the lower bound leaves slack.
  // There is no upper bound, so a busy machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(perform(api_, {.url = api_.origin() + "/api/app/late"}).status, 204);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(FakeApiTest, AuthorizeRedirectsToTheCallbackAndTheExchangeChecksTheVerifier) {
  std::string verifier = "verifier-text-of-some-length-abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // The S256 challenge is the unpadded base64url form of the verifier's SHA-256.
  std::string challenge = b64url(digest, sizeof digest);
  // Each call fetches a new code. The checks are EXPECT because ASSERT cannot be used in a lambda
  // that returns a value.
  auto authorize = [&] {
    Reply r = perform(api_, {.url = api_.origin() + "/app/desktop/authorize?code_challenge=" + challenge +
                                    "&code_challenge_method=S256&state=st1&redirect_uri=corvane-desktop-dev%3A%2F%2Fauth%2Fcallback"});
    EXPECT_EQ(r.status, 302);
    // `rfind` from position 0 yields 0 only when the text is a prefix.
    EXPECT_EQ(r.location.rfind("corvane-desktop-dev://auth/callback?", 0), 0u) << r.location;
    EXPECT_EQ(query_value(r.location, "state"), "st1");
    return query_value(r.location, "code");
  };
  // The failed exchange gets a code of its own, so the successful one below does not depend on
  // what a wrong verifier does to a code.
  std::string wrong_code = authorize();
  Reply wrong = perform(api_, {.method = "POST", .url = api_.origin() + "/api/app/mobile/token",
                               .headers = {"content-type: application/json"},
                               .body = json{{"code", wrong_code}, {"code_verifier", "other"}}.dump()});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(json::parse(wrong.body)["error"]["code"], "invalid_grant");

  std::string code = authorize();
  Reply ok = perform(api_, {.method = "POST", .url = api_.origin() + "/api/app/mobile/token",
                            .headers = {"content-type: application/json"},
                            .body = json{{"code", code}, {"code_verifier", verifier}}.dump()});
  ASSERT_EQ(ok.status, 200) << ok.body;
  json reply = json::parse(ok.body);
  std::string token = reply["token"];
  // Shows the exchanged token is accepted by the API, not merely well formed.
  EXPECT_EQ(perform(api_, {.url = api_.origin() + "/api/app/views/shell", .headers = {"authorization: Bearer " + token}}).status, 200);
  // A code is good once.
  Reply again = perform(api_, {.method = "POST", .url = api_.origin() + "/api/app/mobile/token",
                               .body = json{{"code", code}, {"code_verifier", verifier}}.dump()});
  EXPECT_EQ(again.status, 400);
}

TEST_F(FakeApiTest, FilesRedirectToStorageWhichServesRanges) {
  api_.put_blob("k/photo.png", "0123456789", "image/png");
  Reply redirect = perform(api_, {.url = api_.origin() + "/api/app/files/k/photo.png", .headers = {auth_}});
  EXPECT_EQ(redirect.status, 302);
  // The loop below requests this URL, so a wrong one ends the test.
  ASSERT_EQ(redirect.location, api_.storage_origin() + "/blob/k/photo.png");
  struct Case {
    std::string range;
    long status;
    std::string body;
  };
  // Both ends of a range count, so 2-4 is three bytes; -3 means the last three; 20- starts beyond
  // the ten stored bytes.
  for (auto& c : std::vector<Case>{{"", 200, "0123456789"}, {"range: bytes=2-4", 206, "234"},
                                   {"range: bytes=-3", 206, "789"}, {"range: bytes=20-", 416, ""}}) {
    SCOPED_TRACE(c.range);
    Reply r = perform(api_, {.url = redirect.location, .headers = {c.range}});
    EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(FakeApiTest, UploadSlotsNameStorageWhichRecordsThePut) {
  Reply slots = perform(api_, {.method = "POST", .url = api_.origin() + "/api/app/uploads",
                               .headers = {auth_, "content-type: application/json"},
                               .body = R"({"files":[{"name":"a.txt","type":"text/plain","size":5}]})"});
  ASSERT_EQ(slots.status, 200) << slots.body;
  // One file was asked for, so its slot is the first.
  json slot = json::parse(slots.body)["uploads"][0];
  Reply put = perform(api_, {.method = "PUT", .url = slot["upload_url"], .headers = {"content-type: text/plain"}, .body = "hello"});
  EXPECT_EQ(put.status, 200);
  json state = api_.control({{"op", "state"}});
  // "hello" is five bytes, matching the size announced for the slot.
  EXPECT_EQ(state["uploads"][slot["id"].get<std::string>()]["len"], 5);
  EXPECT_EQ(state["uploads"][slot["id"].get<std::string>()]["content_type"], "text/plain");
}

TEST_F(FakeApiTest, ProxyTunnelsToLoopbackOnlyAndLogsTheTarget) {
  Reply via = perform(api_, {.url = api_.origin() + "/api/app/views/shell", .headers = {auth_}, .proxy = api_.proxy_url()});
  EXPECT_EQ(via.status, 200);
  auto log = api_.requests();
  bool tunnelled = false;
  // Scans the whole log, since the tunnelled request is logged there as well.
  for (auto& r : log) tunnelled = tunnelled || (r["origin"] == "proxy" && r["method"] == "CONNECT");
  EXPECT_TRUE(tunnelled);
  // The .invalid domain is reserved and never resolves, so no outside host is contacted. libcurl
  // reports a refused CONNECT as a failed transfer.
  Reply away = perform(api_, {.url = "https://example.invalid:443/", .proxy = api_.proxy_url(), .timeout_ms = 2000});
  EXPECT_NE(away.code, CURLE_OK);
}

TEST_F(FakeApiTest, EventStreamsCarryPushedEvents) {
  // `perform` blocks until the stream ends, so the events must come from a second thread. An
  // ASSERT in here leaves only this lambda; the request would then run into its timeout.
  std::thread pusher([&] {
    ASSERT_TRUE(eventually([&] { return api_.requests_to("/api/app/events").size() == 1; }));
    // The stream is registered once its head is written; give the push a few tries.
    ASSERT_TRUE(eventually([&] { return api_.control({{"op", "sse"}, {"path", "/api/app/events"}, {"event", "hint"}, {"data", "{\"a\":1}"}})["delivered"] == 1; }));
    // Ending the stream is what lets `perform` return with CURLE_OK.
    api_.control({{"op", "sse_end"}, {"path", "/api/app/events"}});
  });
  Reply r = perform(api_, {.url = api_.origin() + "/api/app/events", .headers = {auth_, "accept: text/event-stream"}});
  // Joined before the checks, because destroying a thread that is still joinable terminates the
  // program.
  pusher.join();
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_NE(r.body.find("event: hint\ndata: {\"a\":1}\n\n"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace corvane_testing
