#include "tavik/link/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <thread>

#include <boost/beast/http/status.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include "base/json/depth.h"
#include "base/utf8.h"
#include "tavik/link/urls.h"

namespace tavik::link_http {

using json = nlohmann::json;

namespace {

// A hub's reply larger than this is refused rather than held.
constexpr std::size_t kMaxReply = 64u << 20;

struct Exchange {
  std::string url, body, machine_id;
  std::optional<std::string> token, proxy;
  long timeout_ms = 0;
  std::atomic<bool> abort{false};
  std::atomic<bool> done{false};
  // Filled by the transfer thread.
  CURLcode code = CURLE_OK;
  std::string curl_error;
  long status = 0;
  std::string reply;
  bool too_large = false;
};

size_t on_data(char* p, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (x->reply.size() + size * n > kMaxReply) {
    x->too_large = true;
    return 0;
  }
  x->reply.append(p, size * n);
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->abort.load() ? 1 : 0;
}

void transfer(Exchange& x) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) {
    x.code = CURLE_FAILED_INIT;
    x.curl_error = "could not start an HTTP request";
    return;
  }
  char err[CURL_ERROR_SIZE] = {0};
  struct curl_slist* headers = nullptr;
  std::string id_header = "x-tavik-machine-id: " + x.machine_id;
  headers = curl_slist_append(headers, id_header.c_str());
  headers = curl_slist_append(headers, "content-type: application/json");
  std::string auth;
  if (x.token) {
    auth = "Authorization: Bearer " + *x.token;
    headers = curl_slist_append(headers, auth.c_str());
  }
  curl_easy_setopt(c, CURLOPT_URL, x.url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, x.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, x.timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The proxy is ours to choose: an empty one turns libcurl's variables off.
  curl_easy_setopt(c, CURLOPT_PROXY, x.proxy ? x.proxy->c_str() : "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  x.code = curl_easy_perform(c);
  if (x.code != CURLE_OK) x.curl_error = err[0] ? err : curl_easy_strerror(x.code);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &x.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
}

// Aborts the transfer when the waiting coroutine goes away first.
struct AbortOnExit {
  std::shared_ptr<Exchange> x;
  ~AbortOnExit() { x->abort.store(true); }
};

}  // namespace

base::Result<Http> Http::make(const std::string& hub_url, std::string machine_id, std::optional<std::string> token,
                              const proxy::EnvLookup& env) {
  Http h;
  BASE_ASSIGN_OR_RETURN(h.base_, http_url(hub_url));
  BASE_ASSIGN_OR_RETURN(auto t, proxy::target(h.base_));
  if (auto p = proxy::proxy_for(t, env)) {
    BASE_ASSIGN_OR_RETURN(auto url, proxy::client_proxy_url(*p));
    h.proxy_ = std::move(url);
  }
  h.machine_id_ = std::move(machine_id);
  h.token_ = std::move(token);
  return h;
}

boost::asio::awaitable<PostResult> Http::post_body(std::string path, std::string body,
                                                   std::chrono::milliseconds timeout) const {
  PostResult out;
  for (unsigned char ch : machine_id_) {
    if ((ch < 32 && ch != '\t') || ch == 127) {
      out.error = link::LinkError(base::make_error("machine id is not a valid header value").context(
          fmt::format("POST {}", path)));
      co_return out;
    }
  }
  auto x = std::make_shared<Exchange>();
  x->url = base_ + path;
  x->body = std::move(body);
  x->machine_id = machine_id_;
  x->token = token_;
  x->proxy = proxy_;
  x->timeout_ms = static_cast<long>(timeout.count());
  // The transfer thread touches nothing but `x`: the waiting side polls its flag,
  // so a thread that outlives an abandoned wait (or the runtime) harms nothing.
  std::thread([x] {
    transfer(*x);
    x->done.store(true);
  }).detach();
  AbortOnExit guard{x};
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto step = std::chrono::milliseconds(1);
  while (!x->done.load()) {
    timer.expires_after(step);
    co_await timer.async_wait(boost::asio::use_awaitable);
    step = std::min<std::chrono::milliseconds>(step * 2, std::chrono::milliseconds(50));
  }
  if (x->code != CURLE_OK) {
    std::string why = x->too_large ? fmt::format("reply larger than {} bytes", kMaxReply) : x->curl_error;
    out.error = link::LinkError(base::Error(why).context(fmt::format("POST {}", path)));
    co_return out;
  }
  long st = x->status;
  if (st == 401 || (st == 403 && !token_)) {
    out.error = link::LinkError(base::Error("unauthorized").context(fmt::format("POST {}", path)));
    out.error.unauthorized = true;
    out.error.http_status = static_cast<int>(st);
    co_return out;
  }
  if (st < 200 || st > 299) {
    auto phrase = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(st)));
    out.error = link::LinkError(base::make_error("POST {}: HTTP {} {}", path, st, std::string(phrase)));
    out.error.http_status = static_cast<int>(st);
    co_return out;
  }
  std::string text = base::utf8::decode_lossy(x->reply);
  if (base::utf8::is_blank(text)) {
    out.value = json();
    co_return out;
  }
  if (!base::json::nesting_within(text, base::json::max_nesting)) {
    out.error = link::LinkError(base::Error("nested too deeply").context(fmt::format("POST {}: invalid JSON", path)));
    co_return out;
  }
  try {
    out.value = json::parse(text);
  } catch (const std::exception& e) {
    out.error = link::LinkError(base::Error(e.what()).context(fmt::format("POST {}: invalid JSON", path)));
  }
  co_return out;
}

boost::asio::awaitable<PostResult> Http::post_json(std::string path, const json& body,
                                                   std::chrono::milliseconds timeout) const {
  co_return co_await post_body(std::move(path), body.dump(), timeout);
}

}  // namespace tavik::link_http
