// One HTTP long-poll attempt of a hub link: pair by one POST, or announce the
// machine with `hello` and then run the poll loop and the send loop together.
#include "runner/hub_link/http_transport.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/channel.h"
#include "base/async/doorbell.h"
#include "base/async/task.h"
#include "base/async/timeout.h"
#include "runner/daemon/machine_info.h"
#include "runner/hub_link/http_client.h"
#include "runner/hub_link/http_state.h"
#include "runner/protocol/wire.h"

namespace runner::hub_link {

namespace asio = boost::asio;
using asio::awaitable;
using json = nlohmann::json;
using protocol::WireMsg;
using namespace std::chrono_literals;

std::shared_ptr<State> make_state() { return std::make_shared<State>(); }

namespace {

constexpr auto kPairTimeout = 15000ms;
constexpr auto kSendTimeout = 30000ms;
constexpr auto kPollTimeout = 40000ms;
constexpr auto kBatchWindow = 50ms;
constexpr std::uint64_t kHelloBody = 6144;
constexpr int kReplyTurns = 8;

void err_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

std::optional<std::uint64_t> size_member(const json& v, const char* key) {
  if (!v.is_object() || !v.contains(key)) return std::nullopt;
  const json& m = v[key];
  if (m.is_number_unsigned()) return m.get<std::uint64_t>();
  if (m.is_number_integer() && m.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m.get<std::int64_t>());
  return std::nullopt;
}

bool is_urgent(const WireMsg& m) {
  if (m.is<WireMsg::Response>()) return true;
  if (const auto* e = m.get<WireMsg::Event>()) {
    auto k = e->event.kind_name();
    return k == "turn_ended" || k == "permission_request" || k == "question_request";
  }
  return false;
}

// Events taken from the feed as they come, so that those a slow hub has not
// taken yet are held here, within kMaxHeldEventBytes, rather than in the feed's
// ring for as long as the hub takes. On the attempt's strand.
struct HeldEvents : std::enable_shared_from_this<HeldEvents> {
  std::shared_ptr<daemon::EventFeed> feed;
  asio::any_io_executor strand;
  std::shared_ptr<base::async::Doorbell> bell;
  std::string url;
  std::shared_ptr<daemon::EventFeed::Cursor> cursor;
  std::deque<std::shared_ptr<const daemon::FeedItem>> items;
  std::size_t bytes = 0;
  bool letting_go = false;  // since the hub last took all
  std::vector<std::shared_ptr<const daemon::FeedItem>> drained;

  void subscribe() {
    std::weak_ptr<HeldEvents> weak = weak_from_this();
    // The feed's news may come from a publisher holding its session's locks: posted.
    cursor = feed->subscribe([weak, ex = strand] {
      asio::post(ex, [weak] {
        if (auto h = weak.lock()) {
          h->gather();
          h->bell->ring();
        }
      });
    });
  }

  void gather() {
    if (!cursor) return;
    drained.clear();
    bool kept = cursor->drain(drained);
    for (auto& item : drained) {
      bytes += item->frame().size();
      items.push_back(std::move(item));
    }
    drained.clear();
    if (!kept) {
      err_line(fmt::format("hub link {}: dropped events\n", url));
      subscribe();
    }
    std::size_t let_go = 0;
    while (bytes > kMaxHeldEventBytes && !items.empty()) {
      bytes -= items.front()->frame().size();
      items.pop_front();
      ++let_go;
    }
    if (let_go && !std::exchange(letting_go, true))
      err_line(fmt::format("hub link {}: dropped events the hub did not take in time\n", url));
  }

  // The oldest event held; nothing when none is.
  std::shared_ptr<const daemon::FeedItem> take() {
    if (items.empty()) {
      letting_go = false;
      return nullptr;
    }
    auto item = std::move(items.front());
    items.pop_front();
    bytes -= item->frame().size();
    return item;
  }

  void close() {
    if (cursor) cursor->close();
    cursor.reset();
  }
};

// One hub request; it belongs to no attempt, so it holds what it needs itself.
awaitable<void> request_task(std::shared_ptr<daemon::Daemon> d, std::shared_ptr<base::async::Semaphore> slots,
                             std::shared_ptr<State> state, daemon::Origin origin, WireMsg::Request req) {
  // Counted from the poll answer that brought it until its reply is queued.
  struct Answered {
    State& s;
    ~Answered() { --s.unanswered; }
  } answered{*state};
  auto permit = co_await hub_link::take_request_slot(*slots);
  std::string id = req.id;
  WireMsg reply = hub_link::busy_reply(id);
  if (permit) reply = co_await hub_link::serve_request(d, origin, req.id, std::move(req.method), std::move(req.params));
  // Held until its frames are sent; one that finds no room says the link is behind.
  std::size_t size = reply.to_json().size();
  auto room = state->room.take(size);
  if (!room) {
    WireMsg::Response r;
    r.id = id;
    r.error = behind_error(size, state->room.held(), state->room.limit());
    reply = WireMsg(std::move(r));
    size = reply.to_json().size();
    room = state->room.take(size);
  }
  {
    std::lock_guard lock(state->held_mu);
    state->held[id] = std::move(*room);
  }
  {
    // A large reply is kept for a request the hub may bring again within the
    // link's bound, the oldest kept ones letting go for it: a window of them
    // would hold gigabytes.
    std::lock_guard lock(state->seen_mu);
    if (!permit) {
      state->seen.forget(id);
    } else if (size <= kSmallReply) {
      state->seen.finish(id, reply);
    } else {
      auto keep = state->room.take_kept(size);
      while (!keep && state->seen.let_go_oldest_kept()) keep = state->room.take_kept(size);
      if (keep) state->seen.finish(id, reply, std::move(*keep));
      else state->seen.finish(id, hub_link::answered_already(id));
    }
  }
  (void)state->outgoing_tx.send(std::move(reply));
}

struct Attempt {
  hub_link::AttemptContext& ctx;
  State& s;
  Http http;
  std::string url;
  daemon::Origin origin;
  std::shared_ptr<std::atomic<std::uint64_t>> body_size = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The send loop waits on the replies, the feed's news and its batch window at
  // once: one wake-up, not a task per source started and cancelled on every wait.
  std::shared_ptr<base::async::Doorbell> bell = std::make_shared<base::async::Doorbell>();
  std::shared_ptr<HeldEvents> events = std::make_shared<HeldEvents>();
  base::Clock::TimePoint far = ctx.daemon->clock->now() + std::chrono::hours(24 * 365);

  std::uint64_t preferred(std::uint64_t fallback) const {
    if (s.hub_max_body) return *s.hub_max_body;
    if (ctx.link.max_body) return *ctx.link.max_body;
    return fallback;
  }
  void set_body(std::uint64_t fallback) { body_size->store(clamp_body(std::min(s.max_body_cap.load(), preferred(fallback)))); }

  // The next reply or visible event; nothing when `deadline` passes first.
  awaitable<base::Result<std::optional<WireMsg>>> pump(std::optional<base::Clock::TimePoint> deadline) {
    auto& clock = *ctx.daemon->clock;
    for (;;) {
      if (auto m = s.outgoing_rx.try_recv()) co_return std::optional<WireMsg>(std::move(*m));
      if (s.outgoing_rx.is_finished()) co_return base::make_error("link closed");
      events->gather();
      while (auto item = events->take()) {
        if (!ctx.daemon->manager->resolve_for(std::string(item->session_id()), origin)) continue;
        auto msg = protocol::parse_wire_msg(item->frame());
        if (msg) co_return std::optional<WireMsg>(std::move(*msg));
      }
      if (deadline && clock.now() >= *deadline) co_return std::optional<WireMsg>();
      // Fixed when there is no window, so the bell's alarm is armed once.
      co_await bell->wait_until(clock, deadline ? *deadline : far);
    }
  }

  awaitable<hub_link::LinkError> poll_loop() {
    auto strand = co_await asio::this_coro::executor;
    for (;;) {
      // A hub behind on its replies gets no new requests until it has taken them.
      if (s.room.behind()) {
        HeldBack counted;
        co_await s.room.caught_up();
      }
      json body = {{"ack", s.cursor ? json(*s.cursor) : json()}, {"wait_ms", 25000}};
      auto r = co_await http.post_json("/machine/poll", body, kPollTimeout);
      if (!r.ok()) co_return r.error;
      json& v = *r.value;
      s.hub_max_body.reset();
      if (auto m = size_member(v, "max_body")) s.hub_max_body = clamp_body(*m);
      set_body(kBodyCeiling);
      bool started = false;
      if (v.is_object() && v.contains("messages") && v["messages"].is_array()) {
        // Each message read from the parsed value, not written out and read again.
        for (auto& el : v["messages"]) {
          auto msg = protocol::read_wire_msg_from_value(std::move(el));
          if (!msg) continue;
          auto* req = msg->get<WireMsg::Request>();
          if (!req) continue;
          Seen::Begin b;
          {
            std::lock_guard lock(s.seen_mu);
            b = s.seen.begin(req->id);
          }
          if (std::holds_alternative<Seen::New>(b)) {
            // On this strand, as the WebSocket link's requests run.
            ++s.unanswered;
            asio::co_spawn(strand, request_task(ctx.daemon, ctx.requests, ctx.http, origin, *req), asio::detached);
            started = true;
          } else if (auto* known = std::get_if<WireMsg>(&b)) {
            (void)s.outgoing_tx.send(*known);
          }
        }
      }
      if (auto c = size_member(v, "cursor")) s.cursor = *c;
      // The requests start first, and a quick one's reply leaves before the next
      // poll does: the hub then takes the reply first too. A request that waits
      // holds the poll back only these few turns.
      for (int turn = 0; started && turn < kReplyTurns; ++turn) {
        co_await asio::post(strand, asio::use_awaitable);
        if (s.unanswered == 0 && s.outgoing_rx.size() == 0) break;
      }
    }
  }

  bool any_urgent() const {
    for (const auto& f : s.pending)
      if (is_urgent(*f.message)) return true;
    return false;
  }
  std::size_t queued_bytes() const {
    std::size_t n = 0;
    for (const auto& f : s.pending) n += f.text.size();
    return n;
  }

  awaitable<hub_link::LinkError> send_loop() {
    auto& clock = *ctx.daemon->clock;
    for (;;) {
      std::uint64_t max_body = body_size->load();
      if (s.pending.empty()) {
        auto m = co_await pump(std::nullopt);
        if (!m) co_return hub_link::LinkError(std::move(m).error());
        if (auto p = push_pending(s, std::move(**m), max_body); !p) co_return hub_link::LinkError(std::move(p).error());
      }
      if (!s.single_frame && !any_urgent()) {
        auto deadline = clock.now() + kBatchWindow;
        for (;;) {
          if (s.pending.size() >= kFramesPerBatch || queued_bytes() >= max_body) break;
          auto m = co_await pump(deadline);
          if (!m) co_return hub_link::LinkError(std::move(m).error());
          if (!*m) break;
          if (auto p = push_pending(s, std::move(**m), max_body); !p) co_return hub_link::LinkError(std::move(p).error());
          if (any_urgent()) break;
        }
      }
      Batch b = peek_batch(s.pending, max_body, s.single_frame ? 1 : kFramesPerBatch);
      int attempt = 1;
      for (;;) {
        auto r = co_await http.post_body("/machine/send", b.body, kSendTimeout);
        if (r.ok()) {
          std::vector<std::string> sent;
          for (std::size_t i = 0; i < b.frames && !s.pending.empty(); ++i) {
            if (s.pending.front().reply_to) sent.push_back(*s.pending.front().reply_to);
            s.pending.pop_front();
          }
          for (const auto& id : sent) s.release_sent(id);
          s.single_frame = false;
          break;
        }
        hub_link::LinkError e = r.error;
        int st = e.http_status;
        bool retryable = st == 0 || st < 400 || st > 499 || st == 408 || st == 429;
        if (e.unauthorized || st == 409) co_return e;
        if (st >= 400 && st <= 499 && !retryable && b.frames > 1) {
          s.single_frame = true;
          break;
        }
        if (st == 413) {
          std::uint64_t now_size = body_size->load();
          if (now_size > kBodyFloor && b.body.size() > kBodyFloor) {
            std::uint64_t smaller = std::max<std::uint64_t>(std::min<std::uint64_t>(b.body.size(), now_size) / 2,
                                                            kBodyFloor);
            s.lower_cap(smaller);
            body_size->store(smaller);
            if (auto re = reencode_front_group(s, smaller); !re) co_return hub_link::LinkError(std::move(re).error());
            s.single_frame = true;
            break;
          }
          auto rej = reject(fmt::format("response rejected by hub (HTTP {})", st), kBodyFloor, e);
          if (rej) co_return *rej;
          break;
        }
        if (retryable) {
          if (attempt < 3) {
            co_await clock.sleep(std::chrono::seconds(attempt));
            ++attempt;
            continue;
          }
          if (b.frames > 1) {
            s.single_frame = true;
            co_return e;
          }
          if (st == 500 && !s.pending.empty()) {
            bool give_up = false;
            auto g = s.pending.front().group;
            for (auto& f : s.pending)
              if (f.group == g) {
                if (f.failures_500 < 255) ++f.failures_500;
                give_up = give_up || f.failures_500 >= 3;
              }
            if (!give_up) co_return e;
            auto rej = reject("response failed on hub (HTTP 500)", max_body, e);
            if (rej) co_return *rej;
            break;
          }
          co_return e;
        }
        if (attempt < 2) {
          co_await clock.sleep(1s);
          ++attempt;
          continue;
        }
        auto rej = reject(fmt::format("response rejected by hub (HTTP {})", st), max_body, e);
        if (rej) co_return *rej;
        break;
      }
    }
  }

  // Nothing: go on sending; otherwise the error that ends the run.
  std::optional<hub_link::LinkError> reject(const std::string& reason, std::uint64_t size, const hub_link::LinkError& cause) {
    auto r = reject_front_group(s, url, reason, size);
    if (!r) return hub_link::LinkError(std::move(r).error());
    if (!*r) return cause;
    s.single_frame = !s.pending.empty();
    return std::nullopt;
  }
};

awaitable<hub_link::Attempt> pair(hub_link::AttemptContext& ctx) {
  auto cfg = ctx.daemon->cfg();
  auto http = Http::make(ctx.link.url, cfg->machine_id, std::nullopt);
  if (!http) co_return hub_link::LinkError(std::move(http).error());
  json body = {{"code", ctx.value}, {"machine_id", cfg->machine_id}};
  auto r = co_await http->post_json("/machine/pair", body, kPairTimeout);
  if (!r.ok()) co_return r.error;
  const json& v = *r.value;
  if (!v.is_object() || !v.contains("token") || !v["token"].is_string())
    co_return hub_link::LinkError(base::make_error("unexpected pairing reply"));
  std::optional<std::uint64_t> max_body;
  if (auto m = size_member(v, "max_body")) max_body = clamp_body(*m);
  auto stored = hub_link::store_token(*ctx.daemon, ctx.link.url, v["token"].get<std::string>(), max_body);
  if (!stored) co_return hub_link::LinkError(std::move(stored).error());
  co_return std::nullopt;
}

awaitable<hub_link::Attempt> linked(hub_link::AttemptContext ctx) {
  auto d = ctx.daemon;
  auto cfg = d->cfg();
  auto http = Http::make(ctx.link.url, cfg->machine_id, ctx.value);
  if (!http) co_return hub_link::LinkError(std::move(http).error());
  Attempt a{ctx, *ctx.http, std::move(*http), ctx.link.url, daemon::Origin::hub(ctx.link.url, ctx.link.share_local)};
  // Replies come from tasks on this strand holding no lock: the send loop goes on in them.
  a.s.outgoing_rx.ring_on_send(a.bell, base::async::Doorbell::Resume::dispatch);
  a.set_body(kHelloBody);
  a.events->feed = d->manager->feed();
  a.events->strand = co_await asio::this_coro::executor;
  a.events->bell = a.bell;
  a.events->url = ctx.link.url;
  a.events->subscribe();

  json info = co_await daemon::machine_info(*cfg, a.origin, *d->machine);
  auto hello = protocol::parse_wire_msg("{\"type\":\"hello\",\"machine\":" + info.dump() + "}");
  if (!hello) co_return hub_link::LinkError(base::Error(fmt::format("{}", hello.error())).context("hello"));
  std::uint64_t size = a.body_size->load();
  auto frames = encode(*hello, size);
  if (!frames) co_return hub_link::LinkError(std::move(frames).error());
  // A hello opens a new outbox on the hub, numbered from 1 again: an old cursor
  // sent as `ack` would delete its first messages unseen.
  a.s.cursor.reset();
  for (const auto& body : batches(*frames, size)) {
    auto r = co_await a.http.post_body("/machine/send", body, kSendTimeout);
    if (r.ok()) continue;
    if (r.error.http_status == 413 && size > kBodyFloor && body.size() > kBodyFloor)
      a.s.lower_cap(std::max<std::uint64_t>(std::min<std::uint64_t>(body.size(), size) / 2, kBodyFloor));
    co_return r.error;
  }
  hub_link::set_status(*d, ctx.link.url, "connected");
  err_line(fmt::format("hub link {}: connected (http)\n", ctx.link.url));
  using namespace asio::experimental::awaitable_operators;
  // The bell's alarm ends here, on the strand it waits on, however the loops end.
  struct StopBell {
    base::async::Doorbell& b;
    ~StopBell() { b.stop(); }
  } stop_bell{*a.bell};
  auto ended = co_await (a.poll_loop() || a.send_loop());
  a.events->close();
  hub_link::LinkError why = std::visit([](auto& e) { return std::move(e); }, ended);
  co_return why;
}

awaitable<hub_link::Attempt> attempt(hub_link::AttemptContext ctx) {
  if (ctx.kind == "code") co_return co_await pair(ctx);
  co_return co_await linked(std::move(ctx));
}

}  // namespace

awaitable<hub_link::Attempt> run(hub_link::AttemptContext ctx) {
  // Typed on the daemon's io_context: the link's handlers then copy and query
  // their executor without allocating (see `strand_of`).
  auto strand = base::async::strand_of(ctx.daemon->ex);
  co_return co_await base::async::run_on(strand, attempt(std::move(ctx)));
}

}  // namespace runner::hub_link
