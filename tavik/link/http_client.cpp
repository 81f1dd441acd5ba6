#include "tavik/link/http_client.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/beast/http/status.hpp>

#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/http/client.h"
#include "base/json/depth.h"
#include "base/utf8.h"
#include "base/waiter.h"
#include "tavik/link/urls.h"

namespace tavik::link {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// A hub's reply larger than this is refused rather than held.
constexpr std::size_t kMaxReply = 64u << 20;

struct Exchange {
  base::http::Request request;
  std::atomic<bool> abort{false};
  std::string reply;
  // The outcome, handed from the transfer's end to the waiting POST (under `m`).
  std::mutex m;
  std::optional<base::http::Outcome> outcome;
  std::optional<base::detail::Waiter> waiter;
};

}  // namespace

// The link's transfers, driven by the strand of the task that runs the link:
// an answer is read, and the next request sent, on the thread that found the
// socket ready, with no hand-over to a transfer thread and back.
class Transfers : public std::enable_shared_from_this<Transfers> {
 public:
  static std::shared_ptr<Transfers> make(const asio::any_io_executor& ex) {
    auto t = std::make_shared<Transfers>(ex);
    if (int fd = t->multi_.fd(); fd >= 0) {
      boost::system::error_code ec;
      t->wait_.assign(::dup(fd), ec);
      if (!ec) t->arm();
    }
    return t;
  }
  explicit Transfers(const asio::any_io_executor& ex)
      : timer_(ex), wait_(ex), multi_([this](long ms) { set_timer(ms); }) {}
  base::http::Multi& multi() { return multi_; }

 private:
  void arm() {
    wait_.async_wait(asio::posix::stream_descriptor::wait_read,
                     [weak = weak_from_this()](const boost::system::error_code& ec) {
                       auto self = weak.lock();
                       if (!self || ec) return;
                       self->multi_.ready();
                       self->arm();
                     });
  }
  void set_timer(long ms) {
    if (ms < 0) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      self->multi_.timeout();
    });
  }

  asio::steady_timer timer_;
  asio::posix::stream_descriptor wait_;
  base::http::Multi multi_;  // last, so it ends first: its end may still set the timer
};

namespace {

// Ends the transfer when the waiting coroutine goes away first.
struct AbortOnExit {
  std::shared_ptr<Exchange> x;
  std::shared_ptr<Transfers> transfers;
  ~AbortOnExit() {
    x->abort.store(true);
    transfers->multi().stop_flagged();
  }
};

}  // namespace

base::Result<Http> Http::make(const std::string& hub_url, std::string machine_id, std::optional<std::string> token,
                              const link::EnvLookup& env) {
  Http h;
  BASE_ASSIGN_OR_RETURN(h.base_, http_url(hub_url));
  BASE_ASSIGN_OR_RETURN(auto t, link::target(h.base_));
  if (auto p = link::proxy_for(t, env)) {
    BASE_ASSIGN_OR_RETURN(auto url, link::client_proxy_url(*p));
    h.proxy_ = std::move(url);
  }
  h.machine_id_ = std::move(machine_id);
  h.token_ = std::move(token);
  h.connections_ = std::make_shared<base::http::Connections>();
  h.transfers_ = std::make_shared<std::shared_ptr<Transfers>>();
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
  x->request.on_data = [raw = x.get()](std::string_view piece) -> base::Result<void> {
    raw->reply.append(piece);
    return {};
  };
  // Every transfer of this link runs on the strand of its first one.
  auto& slot = *transfers_;
  if (!slot) slot = Transfers::make(co_await asio::this_coro::executor);
  std::shared_ptr<Transfers> transfers = slot;
  // `done` keeps `x` (what the transfer reads and writes) until the end. It
  // runs within the multi's calls on this strand's thread: the POST resumes
  // once that call returns (deferred), never inside it, and wakes no thread.
  transfers->multi().start(x->request, &x->abort, [x](base::http::Outcome o) {
    base::detail::Wakeups w;
    std::lock_guard lock(x->m);
    x->outcome = std::move(o);
    if (x->waiter) {
      x->waiter->wake_locked(w);
      x->waiter.reset();
    }
  });
  AbortOnExit guard{x, transfers};
  std::optional<base::detail::Waiter> waiter;
  {
    std::lock_guard lock(x->m);
    if (!x->outcome) {
      waiter.emplace(x->m, std::weak_ptr<void>(x));
      waiter->set_resume(base::detail::Resume::defer);
      x->waiter = *waiter;
      waiter->set_unlink([raw = x.get()] { raw->waiter.reset(); });
    }
  }
  if (waiter && !co_await waiter->wait()) base::detail::throw_cancelled();
  base::http::Outcome outcome;
  {
    std::lock_guard lock(x->m);
    outcome = std::move(*x->outcome);
  }
  using K = base::http::Outcome::Kind;
  if (outcome.kind != K::Done) {
    std::string why = outcome.kind == K::TooLarge   ? fmt::format("reply larger than {} bytes", kMaxReply)
                      : outcome.kind == K::Callback ? fmt::format("{:#}", outcome.error)
                                                    : outcome.explained;
    out.error = link::LinkError(base::Error(why).context(fmt::format("POST {}", path)));
    co_return out;
  }
  long st = outcome.head.status;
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

}  // namespace tavik::link
