#include "desktop-core/computer/worker.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/timeout.h"
#include "base/home.h"
#include "base/utf8.h"
#include "desktop-core/host_control/home.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/request.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/kernel/ui_event.h"

namespace desktop_core::computer {

namespace asio = boost::asio;
using boost::asio::awaitable;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kTarget = "desktop_core::computer::poller";
}

std::string device_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string name(base::utf8::trim(base::utf8::decode_lossy(buf)));
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  return name;
}

ComputerState::ComputerState(std::string id, std::string version, std::filesystem::path home, bool on)
    : install_id(std::move(id)), app_version(std::move(version)), host_home(std::move(home)), enabled(on) {
  status_.connecting = enabled;
  status_.install_id = install_id;
  status_.machine_id = host_control::read_machine_id(host_home);
  status_.name = device_name();
}

MyComputerStatus ComputerState::status() const {
  std::shared_lock lock(m_);
  return status_;
}

MyComputerStatus status(const ComputerState& state) { return state.status(); }

void publish(const std::shared_ptr<scope::AccountScope>& scope, const MyComputerStatus& s) {
  scope->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::computer_status_changed(rev, s); });
}

MyComputerStatus set_paused(const std::shared_ptr<scope::AccountScope>& scope, ComputerState& state, bool paused) {
  state.paused.exchange(paused);
  // Emitted before the kick: the poll the kick starts may go online at once,
  // and its notice must come after this one.
  MyComputerStatus after = state.update_and_publish(
      scope,
      [paused](MyComputerStatus& s) {
        s.paused = paused;
        if (paused) {
          s.online = false;
          s.connecting = false;
        } else {
          s.connecting = !s.online;
        }
      },
      true);
  state.kick.notify_all();
  return after;
}

namespace poller {

namespace {

void go_offline(const std::shared_ptr<scope::AccountScope>& scope, ComputerState& state) {
  state.update_and_publish(scope, [](MyComputerStatus& s) {
    s.online = false;
    s.connecting = false;
  });
}

// The wait of an idle or failed cycle: ended by the time, a kick since the
// cycle began (`seen`) or a change of the connectivity (the scope's
// cancellation ends the whole task).
awaitable<void> quiet_wait_inner(base::Clock& clock, base::Clock::Duration d, std::shared_ptr<ComputerState> state,
                                 uint64_t seen, base::async::WatchReceiver<Connectivity> conn) {
  using namespace asio::experimental::awaitable_operators;
  auto kicked = state->kick.notified_since(seen);
  auto changed = conn.changed();
  auto either = std::move(kicked) || std::move(changed);
  auto r = co_await base::async::with_timeout(clock, d, std::move(either));
  (void)r;
}
// The races run on strands of their own, through `base::async::run_on`: a
// plain co_spawn forwards the task's cancellation to a signal freed as the race
// ends, and the scope closing as a poll or a wait ended crashed the app.
awaitable<void> quiet_wait(base::Clock& clock, base::Clock::Duration d, std::shared_ptr<ComputerState> state,
                           uint64_t seen, base::async::WatchReceiver<Connectivity> conn) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await base::async::run_on(std::move(strand),
                                         quiet_wait_inner(clock, d, std::move(state), seen, std::move(conn)));
}

struct PollOutcome {
  bool kicked = false;
  std::optional<Result<std::string>> body;  // the raw answer, or the request's failure
};

awaitable<Result<std::string>> send_poll(net::request::Env env, std::shared_ptr<scope::AccountScope> scope,
                                         ApiRequest req) {
  auto sent = co_await net::request::send(env, scope, req);
  if (!sent) co_return std::move(sent).error();
  auto text = co_await sent.value().read_all(kPollAnswerBound);
  if (!text)
    co_return Error::with_category(ErrorCategory::kNetwork, "response_read_failed", text.failure().message, true);
  co_return std::move(text.value());
}

awaitable<PollOutcome> poll_or_kick_inner(net::request::Env env, std::shared_ptr<scope::AccountScope> scope,
                                          ApiRequest req, std::shared_ptr<ComputerState> state, uint64_t seen) {
  using namespace asio::experimental::awaitable_operators;
  auto sent = send_poll(std::move(env), std::move(scope), std::move(req));
  auto kicked = state->kick.notified_since(seen);
  auto r = co_await (std::move(sent) || std::move(kicked));
  PollOutcome out;
  if (r.index() == 1) {
    out.kicked = true;
  } else {
    out.body = std::move(std::get<0>(r));
  }
  co_return out;
}
awaitable<PollOutcome> poll_or_kick(net::request::Env env, std::shared_ptr<scope::AccountScope> scope, ApiRequest req,
                                    std::shared_ptr<ComputerState> state, uint64_t seen) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await base::async::run_on(
      std::move(strand), poll_or_kick_inner(std::move(env), std::move(scope), std::move(req), std::move(state), seen));
}

std::optional<std::string> home_dir_text() {
  auto h = base::user_home();
  if (!h) return std::nullopt;
  return base::utf8::decode_lossy(h->string());
}

}  // namespace

awaitable<void> answer_call(std::shared_ptr<scope::AccountScope> scope, std::shared_ptr<ComputerState> state,
                            WorkerEnv env, QueuedCall call, bool screen_enabled) {
  auto permit = co_await state->gate.enter();
  CallContext ctx;
  ctx.host_home = state->host_home;
  ctx.screen_enabled = screen_enabled;
  ctx.dispatch = env.dispatch;
  ctx.rules = env.rules;
  ToolResult result = co_await run_tool(call.tool, call.args, std::move(ctx));
  auto path = call_answer_path(call.id);
  if (!path.ok()) {
    warn(kTarget, "computer call answer failed ({}): {}", call.id, path.error().message);
    co_return;
  }
  ApiRequest req = ApiRequest::post(*path);
  req.body = answer_body(result).dump();
  auto layer = scope->kernel()->deps.requests;
  if (!layer) co_return;
  auto r = co_await layer->send(scope, req);
  if (!r.ok()) warn(kTarget, "computer call answer failed ({}): {}", call.id, r.error().message);
}

awaitable<void> run(std::shared_ptr<scope::AccountScope> scope, std::shared_ptr<ComputerState> state, WorkerEnv env) {
  auto kernel = scope->kernel();
  base::Clock& clock = *kernel->deps.clock;
  Backoff backoff;
  for (;;) {
    if (scope->cancel_token().is_cancelled()) co_return;
    // Read before the switch and the network: a kick from here on ends this cycle's wait.
    const uint64_t seen = state->kick.generation();
    auto conn = kernel->connectivity.subscribe();
    Connectivity now = conn.get();
    if (state->paused.load() || !now.online || !scope->has_token()) {
      go_offline(scope, *state);
      co_await quiet_wait(clock, env.idle_wait, state, seen, std::move(conn));
      continue;
    }
    MyComputerStatus before = state->status();
    bool immediate = !(before.online && before.client_id);
    if (immediate)
      state->update_and_publish(scope, [](MyComputerStatus& s) {
        if (!s.online && !s.paused) s.connecting = true;
      });
    poller::PollFacts facts;
    facts.install_id = state->install_id;
    facts.machine_id = host_control::read_machine_id(state->host_home);
    facts.name = device_name();
    facts.home_dir = home_dir_text();
    facts.app_version = state->app_version;
    facts.daemon_json = host_control::daemon_json_exists(state->host_home);
    facts.screen_allowed = facts.daemon_json &&
                           host_control::origin_computer_use_allowed(state->host_home, scope->identity().origin);
    facts.immediate = immediate;
    ApiRequest req = ApiRequest::post("/api/app/computer/poll");
    req.timeout = env.poll_timeout;
    req.held_open = true;
    req.body = poll_body(facts).dump();
    PollOutcome out = co_await poll_or_kick(env.requests, scope, std::move(req), state, seen);
    if (out.kicked) continue;
    if (!out.body->ok()) {
      go_offline(scope, *state);
      base::Clock::Duration wait = backoff.current();
      if (out.body->error().code == "incompatible") wait = 300s;
      co_await quiet_wait(clock, wait, state, seen, kernel->connectivity.subscribe());
      backoff.grow();
      continue;
    }
    backoff.reset();
    auto decoded = decode_poll(**out.body);
    if (!decoded) {
      go_offline(scope, *state);
      warn(kTarget, "computer poll decode failed: {}", decoded.error().message());
      co_await clock.sleep(backoff.current());
      backoff.grow();
      continue;
    }
    PollResponse answer = std::move(*decoded);
    // The record's own switch, read under its lock: a pause that comes while
    // the answer is read is never undone by it.
    state->update_and_publish(scope, [&](MyComputerStatus& s) {
      s.online = !s.paused;
      s.connecting = false;
      s.client_id = answer.client_id;
      s.machine_id = facts.machine_id;
      s.name = facts.name;
      s.auto_allow_read = answer.auto_allow_read;
      s.auto_allow_all = answer.auto_allow_all;
      s.screen_enabled = answer.screen_enabled;
    });
    for (auto& call : answer.calls)
      scope->spawn(scope->cancel_token().child(),
                   answer_call(scope, state, env, std::move(call), answer.screen_enabled));
  }
}

awaitable<void> kick_on_resume(std::shared_ptr<ComputerState> state, bus::Receiver listener) {
  for (;;) {
    auto r = co_await listener.recv();
    if (r.closed()) co_return;
    if (r.lagged()) {
      state->kick.notify_all();
      continue;
    }
    if (r.value && *r.value && std::holds_alternative<bus::Resumed>((*r.value)->event)) state->kick.notify_all();
  }
}

}  // namespace poller

}  // namespace desktop_core::computer
