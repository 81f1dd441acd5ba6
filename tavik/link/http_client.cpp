#include "tavik/link/http_client.h"

#include <atomic>
#include <memory>

#include <boost/beast/http/status.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include "base/files/unique_fd.h"
#include "base/http/client.h"
#include "base/json/depth.h"
#include "base/utf8.h"
#include "tavik/link/urls.h"

namespace tavik::link_http {

using json = nlohmann::json;

namespace {

// A hub's reply larger than this is refused rather than held.
constexpr std::size_t kMaxReply = 64u << 20;

struct Exchange {
  base::http::Request request;
  std::atomic<bool> abort{false};
  // Filled by the runner's thread.
  base::http::Outcome outcome;
  std::string reply;
  // Written once by the runner's thread when it is done. The waiting side
  // watches a copy of it, so neither side outlives what it touches.
  base::files::UniqueFd done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

// Aborts the transfer when the waiting coroutine goes away first.
struct AbortOnExit {
  std::shared_ptr<Exchange> x;
  std::shared_ptr<base::http::Runner> runner;
  ~AbortOnExit() {
    x->abort.store(true);
    runner->wake();
  }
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
  h.connections_ = std::make_shared<base::http::Connections>();
  h.runner_ = std::make_shared<base::http::Runner>();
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
  base::http::Request& req = x->request;
  req.method = "POST";
  req.url = base_ + path;
  req.body = std::move(body);
  req.headers = {{"x-tavik-machine-id", machine_id_}, {"content-type", "application/json"}};
  if (token_) req.headers.emplace_back("Authorization", "Bearer " + *token_);
  // The proxy is ours to choose: none turns the environment's off.
  req.proxy = proxy_ ? *proxy_ : std::string();
  req.connect_timeout_ms = 15000;
  req.total_timeout_ms = static_cast<long>(timeout.count());
  req.max_body = kMaxReply;
  req.connections = connections_;
  if (!x->done) {
    out.error = link::LinkError(base::sys_error(errno, "POST {}: eventfd", path));
    co_return out;
  }
  x->request.on_data = [raw = x.get()](std::string_view piece) -> base::Result<void> {
    raw->reply.append(piece);
    return {};
  };
  // The runner's thread touches nothing but `x`, so a transfer that outlives an
  // abandoned wait (or the runtime) harms nothing; the wait wakes on its word.
  boost::asio::posix::stream_descriptor wake(co_await boost::asio::this_coro::executor, ::dup(x->done.get()));
  runner_->start(x->request, &x->abort, [x](base::http::Outcome o) {
    x->outcome = std::move(o);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(x->done.get(), &one, sizeof one);
  });
  AbortOnExit guard{x, runner_};
  co_await wake.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
  using K = base::http::Outcome::Kind;
  if (x->outcome.kind != K::Done) {
    std::string why = x->outcome.kind == K::TooLarge   ? fmt::format("reply larger than {} bytes", kMaxReply)
                      : x->outcome.kind == K::Callback ? fmt::format("{:#}", x->outcome.error)
                                                       : x->outcome.explained;
    out.error = link::LinkError(base::Error(why).context(fmt::format("POST {}", path)));
    co_return out;
  }
  long st = x->outcome.head.status;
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
