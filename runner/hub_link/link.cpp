#include "runner/hub_link/link.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>

#include <boost/asio.hpp>

#include "base/async/task.h"
#include "runner/brand/brand.h"
#include "runner/config/config_lock.h"
#include "runner/brand/hub_url.h"
#include "runner/hub_link/http_transport.h"
#include "runner/protocol/wire.h"

namespace runner::hub_link {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {
void err_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}
}  // namespace

bool is_unauthorized(const LinkError& e, bool pairing) {
  if (e.unauthorized) return true;
  return e.handshake_status == 401 || (pairing && e.handshake_status == 403);
}

void set_status(daemon::Daemon& d, const std::string& url, std::string status) {
  d.set_link_status(url, std::move(status));
}

base::Result<void> store_token(daemon::Daemon& d, const std::string& url, const std::string& token,
                               std::optional<std::uint64_t> max_body) {
  auto saved = config::update_config([&](config::Config& cfg) -> base::Result<bool> {
    for (auto& h : cfg.hubs) {
      if (h.url != url) continue;
      h.token = token;
      h.pair_code.reset();
      h.max_body = max_body;
      return true;
    }
    return base::make_error("hub was removed while pairing");
  });
  if (!saved) return std::move(saved).error();
  d.manager->set_cfg(*saved);
  d.set_cfg(std::move(*saved));
  err_line(fmt::format("hub link {}: paired\n", url));
  d.reload.bump();
  return base::ok();
}

awaitable<protocol::WireMsg> serve_request(std::shared_ptr<daemon::Daemon> d, daemon::Origin origin, std::string id,
                                     std::string method, json params) {
  daemon::AfterReply after;
  auto r = co_await daemon::handle_request(d, std::move(method), std::move(params), std::move(origin), after);
  protocol::WireMsg::Response resp;
  resp.id = std::move(id);
  if (r)
    resp.result = std::move(*r);
  else
    resp.error = fmt::format("{:#}", r.error());
  // The deferred step of a request runs once its reply is on its way.
  if (after) after();
  co_return protocol::WireMsg(std::move(resp));
}

namespace {
std::atomic<std::size_t> waiting_for_a_slot{0};
}

awaitable<std::optional<base::async::Permit>> take_request_slot(base::async::Semaphore& slots) {
  if (auto permit = slots.try_acquire()) co_return std::move(permit);
  if (slots.waiters() >= kMaxRequestsWaitingPerLink) co_return std::nullopt;
  ++waiting_for_a_slot;
  struct Counted {
    ~Counted() { --waiting_for_a_slot; }
  } counted;
  co_return co_await slots.acquire();
}

protocol::WireMsg busy_reply(std::string id) {
  protocol::WireMsg::Response r;
  r.id = std::move(id);
  r.error = fmt::format("the machine is busy: {} requests of this hub are running and {} more wait; try again later",
                        kMaxRequestsPerLink, kMaxRequestsWaitingPerLink);
  return protocol::WireMsg(std::move(r));
}

std::size_t requests_waiting_for_a_slot() { return waiting_for_a_slot.load(); }


awaitable<void> run_link(std::shared_ptr<daemon::Daemon> d, std::string url) {
  std::uint64_t delay = 1;
  AttemptContext ctx;
  ctx.daemon = d;
  ctx.requests = std::make_shared<base::async::Semaphore>(kMaxRequestsPerLink);
  ctx.http = hub_link::make_state();
  for (;;) {
    auto cfg = d->cfg();
    const config::HubLink* found = nullptr;
    std::string want = brand::normalize_url(url);
    for (const auto& h : cfg->hubs)
      if (h.url == want) {
        found = &h;
        break;
      }
    if (!found) co_return;
    ctx.link = *found;
    if (found->token) {
      ctx.kind = "token";
      ctx.value = *found->token;
    } else if (found->pair_code) {
      ctx.kind = "code";
      ctx.value = *found->pair_code;
    } else {
      set_status(*d, url, fmt::format("unauthorized: no token; run `{} connect` again", brand::command()));
      co_return;
    }
    set_status(*d, url, "connecting");
    Attempt result;
    if (ctx.link.transport == "http")
      result = co_await hub_link::run(ctx);
    else
      result = co_await ws_transport(ctx);
    // Stopped by the supervisor while the attempt wound down: no status, no line.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    auto st = d->link_status();
    if (auto it = st.find(url); it != st.end() && it->second == "connected") delay = 1;
    if (!result) co_return;
    bool pairing = ctx.kind == "code";
    if (is_unauthorized(*result, pairing)) {
      std::string reason = pairing ? "pairing code is invalid or expired" : "this machine was revoked";
      set_status(*d, url, fmt::format("unauthorized: {}; run `{} connect` again", reason, brand::command()));
      err_line(fmt::format("hub link {}: unauthorized ({})\n", url, reason));
      co_return;
    }
    set_status(*d, url, fmt::format("error: {:#} (retry in {}s)", result->error, delay));
    err_line(fmt::format("hub link {}: {:#}\n", url, result->error));
    co_await d->clock->sleep(std::chrono::seconds(delay));
    delay = std::min<std::uint64_t>(delay * 2, 30);
  }
}

namespace {
struct Running {
  config::HubLink record;
  base::async::Task task;
};

// How long the supervisor's end waits for all its links to end.
constexpr auto kLinkEnd = 3s;

// Stops every link it still holds when the supervisor ends, however it ends.
struct RunningTable {
  std::shared_ptr<daemon::Daemon> d;
  std::map<std::string, Running> links;
  void stop(const std::string& url) {
    auto it = links.find(url);
    if (it == links.end()) return;
    it->second.task.abort();
    d->erase_link_status(url);
    links.erase(it);
  }
  // Stops them all and waits (within a bound) until they have ended.
  awaitable<void> end_all() {
    auto ending = std::move(links);
    links.clear();
    for (auto& [url, r] : ending) {
      r.task.abort();
      d->erase_link_status(url);
    }
    const auto deadline = d->clock->now() + kLinkEnd;
    for (auto& [url, r] : ending) {
      auto left = std::max<base::Clock::Duration>(deadline - d->clock->now(), base::Clock::Duration::zero());
      if (!co_await r.task.join_for(*d->clock, left)) err_line(fmt::format("hub link {}: did not end\n", url));
    }
  }
  ~RunningTable() {
    for (auto& [url, r] : links) {
      r.task.abort();
      d->erase_link_status(url);
    }
  }
};

awaitable<void> watch_links(std::shared_ptr<daemon::Daemon> d, RunningTable& table);
}  // namespace

awaitable<void> supervise(std::shared_ptr<daemon::Daemon> d) {
  RunningTable table{d, {}};
  try {
    co_await watch_links(d, table);
  } catch (const boost::system::system_error&) {
    // aborted with the daemon
  }
  // The supervisor ends once its links have: whoever waits for it finds them ended.
  // Deaf to aborts from here: the daemon's end stops the counter and then aborts,
  // and an abort that came after the counter's stop would otherwise cut this
  // wait short and end the supervisor while its links still wind down.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await table.end_all();
}

namespace {
awaitable<void> watch_links(std::shared_ptr<daemon::Daemon> d, RunningTable& table) {
  const auto& brand = runner::brand::get();
  std::set<std::string> refused;
  auto reloads = d->reload.subscribe();
  std::uint64_t seen = reloads.get_and_mark_seen();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (seen == daemon::ReloadCounter::kStop) co_return;
    auto cfg = d->cfg();
    std::vector<config::HubLink> kept;
    for (const auto& h : cfg->hubs) {
      if (cfg->hub_admitted(h.url)) {
        kept.push_back(h);
        continue;
      }
      set_status(*d, h.url, "refused: not a hub this build links to");
      if (refused.insert(h.url).second)
        err_line(fmt::format("hub link {}: not linked ({} links only to its own service)\n", h.url,
                             brand.display_name));
    }
    std::vector<std::string> gone;
    for (const auto& entry : table.links) {
      bool same = false;
      for (const auto& h : kept) same = same || h == entry.second.record;
      if (!same) gone.push_back(entry.first);
    }
    for (const auto& url : gone) table.stop(url);
    for (const auto& h : kept) {
      if (table.links.count(h.url)) continue;
      Running r{h, base::async::spawn(ex, run_link(d, h.url))};
      table.links.emplace(h.url, std::move(r));
    }
    // False once the daemon's counter is gone: nothing is left to follow.
    if (!co_await reloads.changed()) co_return;
    seen = reloads.get_and_mark_seen();
  }
}
}  // namespace

}  // namespace runner::hub_link
