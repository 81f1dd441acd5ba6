// The session runner: one task per session that alone drives its agent.
#include <deque>
#include <map>
#include <random>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/async/doorbell.h"
#include "base/async/task.h"
#include "base/async/timeout.h"
#include "base/utf8.h"
#include "runner/agents/processes.h"
#include "runner/config/access.h"
#include "runner/config/daemon_log.h"
#include "runner/config/status.h"
#include "runner/protocol/wire.h"
#include "runner/session/manager.h"
#include "runner/session/saturate.h"

namespace runner::session {

namespace {

using namespace std::chrono_literals;
using drivers::Decision;
using config::SessionStatus;
using drivers::DriverMsg;
using Clock = base::Clock;
using base::Result;

constexpr auto kTick = 5s;
constexpr auto kInterruptGrace = 10s;
constexpr auto kStalledAfter = 60s;
constexpr auto kPermitWait = 30s;

struct QueuedPrompt {
  std::string turn_id, text;
  TurnLimit limit;
};

struct ActiveTurn {
  std::optional<uint64_t> first_event_ms, first_text_ms, launch_ms;
  std::string turn_id, text, collected;
  TurnLimit limit;
  Clock::TimePoint started, last_output;
  std::optional<Clock::TimePoint> interrupted_at;
  bool warm = false, retrying = false, had_output = false;
};

struct Pending {
  std::string driver_id;
  Clock::TimePoint deadline;
};

uint64_t ms_between(Clock::TimePoint a, Clock::TimePoint b) {
  if (b <= a) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

nlohmann::json answers_value(const std::optional<drivers::Answers>& a) {
  nlohmann::json j = nlohmann::json::object();
  if (a)
    for (const auto& [k, v] : *a) j[k] = v;
  return j;
}

class Runner {
 public:
  Runner(std::shared_ptr<Manager> m, std::shared_ptr<Shared> s, CmdReceiver rx)
      : m_(std::move(m)), s_(std::move(s)), rx_(std::move(rx)), clock_(m_->clock()) {
    auto [tx, rx2] = drivers::driver_channel();
    dtx_ = std::move(tx);
    drx_ = std::move(rx2);
    rx_.ring_on_send(bell_);
    // The agent's reader, on this runner's strand, holds no lock when it sends: the
    // runner takes the line there and then, and the event reaches the connections
    // before the reader looks for the next line (an empty read and a pass of the
    // reactor that came first otherwise).
    drx_.ring_on_send(bell_, base::async::Doorbell::Resume::dispatch);
    cfg_generation_ = m_->cfg_generation();
    cfg_ = m_->cfg();
    next_tick_ = clock_.now();
    rng_.seed(std::random_device{}());
  }

  ~Runner() {
    link_->runner = nullptr;
    drx_.take_directly({});
    bell_->stop();
  }

  boost::asio::awaitable<void> run() {
    link_->ex = co_await boost::asio::this_coro::executor;
    link_->runner = this;
    // The runner is touched only on its strand: the hook looks at that first.
    drx_.take_directly([link = link_](drivers::DriverItem& item) {
      return base::async::running_in(link->ex) && link->runner && link->runner->take_handed(item);
    });
    for (;;) {
      warm_requested_ = false;
      // The command channel's news in one lock: nearly always none, which also
      // says it has not finished. A command taken is held until its turn comes.
      if (!held_cmd_ && rx_.has_news()) {
        held_cmd_ = rx_.try_recv();
        if (!held_cmd_) co_return;  // news but no command: every sender gone, stop silently
      }
      // Poll the three sources from a random start so none starves.
      // (No locals inside switch cases here: coroutine frames of this compiler
      // mishandle them.)
      int first = static_cast<int>(rng_() % 3);
      int picked = -1;
      std::optional<Cmd> cmd;
      std::optional<drivers::DriverItem> item;
      for (int k = 0; k < 3 && picked < 0; ++k) {
        int src = (first + k) % 3;
        if (src == 0) {
          if (held_cmd_) {
            cmd = std::move(held_cmd_);
            held_cmd_.reset();
            picked = 0;
          }
        } else if (src == 1) {
          item = drx_.try_recv();
          if (item) picked = 1;
        } else if (clock_.now() >= next_tick_) {
          picked = 2;
        }
      }
      // Nothing: one parked wait for both channels and the tick, which a ring from
      // either channel or the tick's alarm ends. Both were looked at since the last
      // wait ended, and whatever is sent later rings, so nothing is missed; a ring
      // kept from a message already read ends it with nothing to do: look again.
      if (picked < 0) {
        {
          struct Unpark {
            bool& parked;
            ~Unpark() { parked = false; }
          };
          parked_ = true;
          Unpark unpark{parked_};
          co_await bell_->wait_until(clock_, next_tick_);
        }
        continue;
      }
      if (picked == 0) {
        bool stop = co_await on_cmd(*cmd);
        if (stop) co_return;
      } else if (picked == 1) {
        if (!take_driver_item(*item)) co_await on_driver_wait(*item);
      } else if (picked == 2) {
        co_await on_tick();
        next_tick_ = clock_.now() + kTick;
      }
      // A configuration change that came during a turn applies once it ended.
      if (restart_pending_ && !active_ && driver_) {
        restart_pending_ = false;
        co_await stop_agent();
        m_->set_status(s_, SessionStatus::Suspended);
      }
      // The next turn needs an agent started for its own limit.
      if (!active_ && driver_ && !queue_.empty() && !fits_driver(queue_.front().limit)) {
        co_await stop_agent();
        m_->set_status(s_, SessionStatus::Suspended);
      }
      if (!driver_ && ((!queue_.empty() && !active_) || warm_requested_)) co_await start_agent();
      if (!active_ && driver_) {
        if (!queue_.empty()) {
          co_await start_turn();
        } else if (perms_.empty() && questions_.empty()) {
          m_->set_status(s_, SessionStatus::Idle);
        }
      }
      store_queued();
    }
  }

 private:
  // ---- helpers ----
  void emit(AgentEvent ev) { m_->emit(s_, std::move(ev)); }
  // The access a turn under `limit` runs with: the session's, at most the limit's.
  config::Access level_for(const TurnLimit& limit) {
    auto level = s_->with_meta([](SessionMeta& m) { return config::parse_access(m.access); })
                     .value_or(config::Access::Ask);
    return limit.most ? std::min(level, *limit.most) : level;
  }
  // Whether the live agent may run a turn under `limit`: started at the turn's
  // level, and holding no allowance for the session when the turn may not use one.
  bool fits_driver(const TurnLimit& limit) {
    return level_for(limit) == driver_level_ && (limit.session_grants || !driver_granted_) &&
           confined(limit) == driver_confined_;
  }
  // What a hub's turn on this session of its own is limited to: an agent warmed
  // for it starts as the turn would.
  TurnLimit hub_limit(const Config& snap) {
    TurnLimit l;
    const std::string origin = s_->with_meta([](SessionMeta& m) { return m.origin; });
    if (origin == config::Origin::local().tag()) return l;
    const auto link = config::link_access(snap, config::Origin::hub(origin, false));
    if (link == config::Access::Full) return l;
    l.hub = true;
    l.most = link;
    return l;
  }
  // Whether a turn under `limit` needs its agent in the sandbox: a hub's below "full".
  bool confined(const TurnLimit& limit) {
    return limit.hub && limit.most && level_for(limit) < config::Access::Full;
  }
  // Run after every message: the record's lock is taken only when the count moved
  // (this runner alone writes it), not once for every line of the agent's output.
  void store_queued() {
    if (queue_.size() == stored_queued_) return;
    std::lock_guard lk(s_->meta_m);
    s_->meta.queued = stored_queued_ = queue_.size();
  }
  void store_pending() {
    std::lock_guard lk(s_->meta_m);
    s_->meta.pending_approvals = perms_.size() + questions_.size();
  }
  std::optional<SessionStatus> status() {
    std::lock_guard lk(s_->meta_m);
    return config::parse_session_status(s_->meta.status);
  }
  uint64_t wall() { return clock_.epoch_ms(); }
  nlohmann::json timing(const ActiveTurn& t) {
    auto opt = [](const std::optional<uint64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    return nlohmann::json{{"first_event_ms", opt(t.first_event_ms)},
                          {"first_text_ms", opt(t.first_text_ms)},
                          {"launch_ms", opt(t.launch_ms)},
                          {"total_ms", ms_between(t.started, clock_.now())},
                          {"warm", t.warm}};
  }
  // The turn's id and timing, the turn given up; none without a turn.
  std::optional<std::pair<std::string, nlohmann::json>> record_turn_timing(std::optional<ActiveTurn>& turn) {
    if (!turn) return std::nullopt;
    ActiveTurn t = std::move(*turn);
    turn.reset();
    nlohmann::json tm = timing(t);
    return std::make_pair(std::move(t.turn_id), std::move(tm));
  }
  void turn_ended(std::string turn_id, std::string outcome, std::optional<std::string> error,
                  std::optional<nlohmann::json> usage = std::nullopt, std::optional<nlohmann::json> timing = std::nullopt,
                  std::optional<std::string> text = std::nullopt) {
    emit(AgentEvent::TurnEnded{std::move(turn_id), std::move(outcome), std::move(error), std::move(usage),
                               std::move(timing), std::move(text)});
  }

  void release_permit() { permit_.reset(); }

  // After a confined agent's turn, what its sandbox cannot refuse is undone off the runtime, and said.
  boost::asio::awaitable<void> undo_after_turn(std::function<std::vector<std::string>()> undo) {
    if (!undo) co_return;
    auto lines = co_await m_->off_runtime(std::move(undo));
    for (auto& line : lines) emit(AgentEvent::Error{std::move(line)});
  }

  // Marks the agent gone: permit back, not live, running tasks stopped.
  void agent_gone() {
    release_permit();
    confined_by_ = {};
    std::optional<std::vector<protocol::BackgroundTask>> changed;
    {
      std::lock_guard lk(s_->meta_m);
      s_->meta.live = false;
      changed = config::tasks_stopped(s_->meta, wall());
      if (changed) s_->meta.tasks = *changed;
    }
    if (changed) emit(AgentEvent::Tasks{*changed});
  }

  // Stops the agent; bounded, so a hung agent cannot hold the session (the
  // driver is then dropped, which kills its process).
  boost::asio::awaitable<void> stop_agent() {
    if (driver_) {
      drivers::Driver d = std::move(driver_);
      driver_ = drivers::Driver();
      auto* impl = d.impl();
      (void)impl;
      co_await base::async::with_timeout(clock_, m_->options().close_bound, d.close());
    }
    agent_gone();
  }

  void cancel_approvals() {
    for (auto& [id, p] : perms_) emit(AgentEvent::PermissionResolved{id, std::string(config::decision_word(Decision::Deny)), "cancelled"});
    perms_.clear();
    for (auto& [id, p] : questions_)
      emit(AgentEvent::QuestionResolved{id, nlohmann::json::object(), "cancelled"});
    questions_.clear();
    store_pending();
  }

  // ---- agent start ----
  boost::asio::awaitable<void> start_agent() {
    bool wants_turn = !queue_.empty();
    if (!permit_) {
      if (auto p = m_->live_slots().try_acquire()) permit_ = std::move(*p);
    }
    if (!permit_ && wants_turn) {
      std::string id = s_->with_meta([](SessionMeta& m) { return m.id; });
      m_->set_status(s_, SessionStatus::Waiting);
      m_->evict_one(id);
      auto p = co_await base::async::with_timeout(clock_, kPermitWait, m_->live_slots().acquire());
      if (p) {
        permit_ = std::move(*p);
      } else if (!queue_.empty() && queue_.front().limit.hub) {
        // Starting anyway is the person's right: a hub would start as many agents as it makes sessions.
        auto q = queue_.front();
        queue_.pop_front();
        const uint64_t most = std::max<uint64_t>(m_->cfg().max_live, 1);
        turn_ended(q.turn_id, "failed",
                   fmt::format("{} agent{} on this computer, the most it runs at once: a hub's turn does not start "
                               "past that; try again when one is free",
                               most, most == 1 ? " runs" : "s run"));
        co_await m_->save_off_runtime(s_, false);
        m_->set_status(s_, SessionStatus::Suspended);
        co_return;
      } else {
        emit(AgentEvent::Error{"process budget exhausted; starting anyway"});
      }
    }
    if (!permit_ && !wants_turn) co_return;
    uint64_t gen = m_->next_generation();
    Config snap = m_->cfg();
    agents::LaunchSpec spec;
    std::optional<agents::AgentDef> def;
    bool ephemeral_with_id = false;
    std::string session_id, agent_id;
    // The first waiting turn's limit decides what the agent is started with;
    // with none, the limit of the session's hub.
    const TurnLimit first = queue_.empty() ? hub_limit(snap) : queue_.front().limit;
    std::optional<config::Access> capped;
    if (first.most) capped = level_for(first);
    const bool confine = confined(first);
    {
      std::lock_guard lk(s_->meta_m);
      const auto& m = s_->meta;
      session_id = m.id;
      spec.session_id = m.id;
      agent_id = m.agent;
      def = find_def(m_->options().catalog, snap, m.agent);
      if (def) spec.def = *def;
      spec.cwd = m.cwd;
      spec.access = capped ? std::string(config::access_word(*capped)) : m.access;
      spec.extra_args = m.extra_args;
      spec.model = m.model;
      spec.effort = m.effort;
      if (!m.ephemeral) spec.resume = m.native_id;
      spec.instructions = m.instructions;
      spec.app_name = m.app_name;
      spec.agent_home = m.agent_home;
      spec.tool_output_limit = snap.tool_output_limit;
      spec.generation = gen;
      spec.use_login = m.use_login || (def && def->protocol == agents::Protocol::Claude && m_->claude_use_login());
      spec.ephemeral = m.ephemeral;
      spec.no_browser = false;
      ephemeral_with_id = m.ephemeral && m.native_id.has_value();
    }
    const bool held = confine && m_->options().catalog.confine && m_->options().catalog.confine(spec, *capped);
    if (ephemeral_with_id) emit(AgentEvent::Error{"ephemeral session: the agent restarted without its earlier context"});
    m_->set_status(s_, SessionStatus::Starting);
    auto launch_start = clock_.now();
    const std::string spec_access = spec.access;
    confined_by_ = {spec.confine, spec.after_turn};
    Result<drivers::Driver> started = base::Error("agent is no longer configured");
    if (confine && !held) {
      started = base::Error("a hub's turn below `full` runs its agent in the sandbox, and bubblewrap cannot run here");
    } else if (def) {
      if (m_->options().start) {
        try {
          started = co_await m_->options().start(std::move(spec), dtx_);
        } catch (const boost::system::system_error& e) {
          if (e.code() == boost::asio::error::operation_aborted) throw;
          started = base::Error::from_current_exception();
        } catch (...) {
          started = base::Error::from_current_exception();
        }
      } else {
        started = base::Error("no agent driver is available");
      }
    }
    if (started) {
      driver_ = std::move(*started);
      agent_started_ = true;
      gen_ = gen;
      driver_level_ = config::parse_access(spec_access).value_or(config::Access::Ask);
      driver_granted_ = false;
      driver_confined_ = confine;
      {
        std::lock_guard lk(s_->meta_m);
        s_->meta.live = true;
      }
      next_launch_ms_ = wants_turn ? std::optional<uint64_t>(ms_between(launch_start, clock_.now())) : std::nullopt;
      m_->set_status(s_, SessionStatus::Idle);
      co_return;
    }
    release_permit();
    confined_by_ = {};
    std::string err = started.error().chain();
    if (!queue_.empty()) {
      auto q = queue_.front();
      queue_.pop_front();
      turn_ended(q.turn_id, "failed", err);
    } else {
      config::daemon_log::write("ERROR", "session",
                                fmt::format("start failed: session={} agent={} error={}", session_id, agent_id, err));
      emit(AgentEvent::Error{fmt::format("warm-up failed: {}", err)});
    }
    // Off the runtime, like every save of the runner: an fsync there holds up
    // every other session's events meanwhile.
    co_await m_->save_off_runtime(s_, false);
    m_->set_status(s_, SessionStatus::Suspended);
  }

  // ---- turns ----
  boost::asio::awaitable<void> start_turn() {
    auto q = queue_.front();
    queue_.pop_front();
    emit(AgentEvent::TurnStarted{q.turn_id});
    // The disk is waited for off the runtime: a thread of it held in an fsync
    // would hold up every other session's events meanwhile.
    co_await m_->save_off_runtime(s_, false);
    m_->set_status(s_, SessionStatus::Running);
    auto started = clock_.now();
    auto launch_ms = next_launch_ms_;
    next_launch_ms_.reset();
    auto r = co_await driver_.turn(q.text);
    if (!r) {
      turn_ended(q.turn_id, "failed", r.error().chain());
      co_await m_->save_off_runtime(s_, false);
      co_return;
    }
    ActiveTurn t;
    t.turn_id = q.turn_id;
    t.text = q.text;
    t.limit = q.limit;
    t.launch_ms = launch_ms;
    t.warm = !launch_ms;
    t.started = t.last_output = started;
    active_ = std::move(t);
  }

  boost::asio::awaitable<void> prompt(Cmd::Prompt& p) {
    if (p.limit.hub && queue_.size() >= m_->options().hub_queued) {
      turn_ended(p.turn_id, "failed",
                 fmt::format("{} prompts wait on this session, the most a hub's prompt joins; try again when they ran",
                             queue_.size()));
      co_return;
    }
    if (!active_) {
      queue_.push_back({p.turn_id, p.text, p.limit});
      co_return;
    }
    if (!driver_ || p.mode == "queue") {
      queue_.push_back({p.turn_id, p.text, p.limit});
      store_queued();
      emit(AgentEvent::Queued{p.turn_id, queue_.size()});
      co_return;
    }
    if (p.mode == "steer") {
      // A prompt joins the running turn only where it may do all the agent may.
      bool within = level_for(p.limit) >= driver_level_ &&
                    (p.limit.session_grants || (!driver_granted_ && !active_->limit.session_grants)) &&
                    (driver_confined_ || !confined(p.limit));
      // An agent that cannot steer refuses, and the prompt waits its turn like a queued one.
      if (within) {
        auto r = co_await driver_.steer(p.text);
        if (r && active_) {
          emit(AgentEvent::Steered{p.turn_id, active_->turn_id});
          co_return;
        }
      }
      queue_.push_back({p.turn_id, p.text, p.limit});
      store_queued();
      emit(AgentEvent::Queued{p.turn_id, queue_.size()});
      co_return;
    }
    // interrupt: runs next
    queue_.push_front({p.turn_id, p.text, p.limit});
    if (!active_->interrupted_at) {
      active_->interrupted_at = clock_.now();
      (void)co_await driver_.interrupt();
    }
  }

  boost::asio::awaitable<void> abort() {
    while (!queue_.empty()) {
      auto q = queue_.front();
      queue_.pop_front();
      turn_ended(q.turn_id, "aborted", "cancelled before start");
    }
    if (active_ && !active_->interrupted_at) {
      active_->interrupted_at = clock_.now();
      if (driver_) {
        auto r = co_await driver_.interrupt();
        if (!r) emit(AgentEvent::Error{fmt::format("interrupt failed: {}", r.error().chain())});
      }
    }
  }

  // ---- commands ----
  // True when the runner must return.
  boost::asio::awaitable<bool> on_cmd(Cmd& c) {
    if (auto* p = std::get_if<Cmd::Prompt>(&c.v)) {
      co_await prompt(*p);
    } else if (std::get_if<Cmd::Abort>(&c.v)) {
      co_await abort();
    } else if (std::get_if<Cmd::Suspend>(&c.v)) {
      if (!active_ && queue_.empty() && driver_) {
        co_await stop_agent();
        m_->set_status(s_, SessionStatus::Suspended);
      }
    } else if (std::get_if<Cmd::Warm>(&c.v)) {
      warm_requested_ = true;
    } else if (auto* a = std::get_if<Cmd::Approve>(&c.v)) {
      co_await approve(*a);
    } else if (auto* a = std::get_if<Cmd::Answer>(&c.v)) {
      co_await answer(*a);
    } else if (std::get_if<Cmd::Restart>(&c.v)) {
      if (driver_) {
        if (active_) {
          restart_pending_ = true;
        } else {
          co_await stop_agent();
          m_->set_status(s_, SessionStatus::Suspended);
        }
      }
    } else if (auto* cl = std::get_if<Cmd::Close>(&c.v)) {
      co_return co_await close(*cl);
    }
    co_return false;
  }

  boost::asio::awaitable<bool> close(Cmd::Close& c) {
    if (c.expect_last_active) {
      SessionMeta m = s_->snapshot();
      m.queued = queue_.size();
      if (active_ || !queue_.empty() || m.last_active_at != *c.expect_last_active || !is_idle(m)) {
        if (c.reply) c.reply->send(base::Error("session is busy"));
        co_return false;
      }
    }
    std::string reason = c.daemon_stop ? fmt::format("the {} daemon stopped", m_->options().brand_name)
                                       : std::string("the session was closed");
    if (auto rec = record_turn_timing(active_)) turn_ended(rec->first, "aborted", reason, std::nullopt, rec->second);
    while (!queue_.empty()) {
      auto q = queue_.front();
      queue_.pop_front();
      turn_ended(q.turn_id, "aborted", reason);
    }
    store_queued();
    if (c.daemon_stop) co_await m_->save_off_runtime(s_, false);
    co_await stop_agent();
    // What the agent left running after it had gone ends with the session (at a
    // daemon's stop, everything adopted ends at once, after every session).
    if (!c.daemon_stop && agent_started_) agents::end_left_behind(s_->with_meta([](SessionMeta& m) { return m.id; }));
    perms_.clear();
    questions_.clear();
    store_pending();
    m_->set_status(s_, SessionStatus::Closed);
    if (c.reply) c.reply->send(base::ok());
    co_return true;
  }

  // ---- approvals ----
  boost::asio::awaitable<void> approve(Cmd::Approve& a) {
    auto it = perms_.find(a.request_id);
    if (it == perms_.end() || !driver_) {
      if (it != perms_.end()) perms_.erase(it);
      if (a.reply) a.reply->send(base::make_error("no pending permission request `{}`", a.request_id));
      store_pending();
      co_return;
    }
    auto p = it->second;
    perms_.erase(it);
    auto r = co_await driver_.approve(p.driver_id, a.decision);
    if (!r && driver_) {
      // The agent refused this decision (an "allow" it offers only as a standing
      // grant): the request stays open for another one.
      perms_.emplace(a.request_id, p);
      if (a.reply) a.reply->send(std::move(r));
      co_return;
    }
    emit(AgentEvent::PermissionResolved{a.request_id, std::string(config::decision_word(a.decision)), "client"});
    if (a.decision == Decision::AllowSession && r) {
      driver_granted_ = true;
      bool was;
      {
        std::lock_guard lk(s_->meta_m);
        was = s_->meta.allow_session;
        s_->meta.allow_session = true;
      }
      if (!was) co_await m_->persist_off_runtime();
    }
    store_pending();
    if (a.reply) a.reply->send(std::move(r));
  }

  boost::asio::awaitable<void> answer(Cmd::Answer& a) {
    auto it = questions_.find(a.request_id);
    if (it == questions_.end() || !driver_) {
      if (it != questions_.end()) questions_.erase(it);
      if (a.reply) a.reply->send(base::make_error("no pending question request `{}`", a.request_id));
      store_pending();
      co_return;
    }
    auto p = it->second;
    questions_.erase(it);
    auto r = co_await driver_.answer_question(p.driver_id, a.answers);
    emit(AgentEvent::QuestionResolved{a.request_id, answers_value(a.answers), a.answers ? "client" : "cancelled"});
    store_pending();
    if (perms_.empty() && questions_.empty() && status() == SessionStatus::Waiting) m_->set_status(s_, SessionStatus::Running);
    if (a.reply) a.reply->send(std::move(r));
  }

  boost::asio::awaitable<void> on_permission(DriverMsg::Permission& p) {
    std::string rid = protocol::short_id();
    uint64_t timeout = cfg_now().approval_timeout_secs;
    std::optional<Decision> decision;
    std::optional<std::string> by, refusal;
    // What the sandbox keeps from a confined agent no answer can give it: the
    // agent is told so at once, rather than failing after someone allowed it.
    if (driver_confined_ && m_->options().catalog.refuse_confined)
      if ((refusal = m_->options().catalog.refuse_confined(p.tool, p.input))) decision = Decision::Deny, by = "policy";
    if (!decision) {
      // The running turn's limit decides, and a session-wide allowance counts
      // only for turns that may use it.
      TurnLimit limit = active_ ? active_->limit : TurnLimit{};
      auto level = level_for(limit);
      std::lock_guard lk(s_->meta_m);
      if (level == config::Access::Full) decision = Decision::Allow, by = "policy";
      else if (level == config::Access::ReadOnly) decision = Decision::Deny, by = "policy";
      else if (s_->meta.allow_session && limit.session_grants) decision = Decision::AllowSession, by = "session";
    }
    emit(AgentEvent::PermissionRequest{rid, p.tool, p.title, p.input, p.options, add_ms(wall(), secs_to_ms(timeout)), by});
    if (decision) {
      if (driver_ && refusal) (void)co_await driver_.deny(p.id, *refusal);
      else if (driver_) (void)co_await driver_.approve(p.id, *decision);
      if (*decision == Decision::AllowSession) driver_granted_ = true;
      emit(AgentEvent::PermissionResolved{rid, std::string(config::decision_word(*decision)), *by});
    } else {
      perms_[rid] = Pending{p.id, after_secs(clock_.now(), timeout)};
      // The count is stored before "waiting" goes out, so a client that reacts to
      // the status already sees the open request in the session record.
      store_pending();
      m_->set_status(s_, SessionStatus::Waiting);
    }
    store_pending();
  }

  void on_question(DriverMsg::Question q) {
    std::string rid = protocol::short_id();
    uint64_t timeout = std::max<uint64_t>(cfg_now().approval_timeout_secs, 1800);
    emit(AgentEvent::QuestionRequest{rid, q.questions, add_ms(wall(), secs_to_ms(timeout))});
    questions_[rid] = Pending{q.id, after_secs(clock_.now(), timeout)};
    store_pending();
    m_->set_status(s_, SessionStatus::Waiting);
    store_pending();
  }

  Config cfg_now() { return m_->cfg(); }

  // ---- driver messages ----
  // Most messages, the agent's events above all, need no wait: they are taken
  // here, with no coroutine started for each. False for those that wait (on
  // the agent or on the disk), which `on_driver_wait` takes.
  bool take_driver_item(drivers::DriverItem& item) {
    if (item.generation != gen_ || !driver_) return true;
    auto& msg = item.msg;
    if (msg.get<DriverMsg::Permission>() || msg.get<DriverMsg::TurnDone>() || msg.get<DriverMsg::NativeId>() ||
        msg.get<DriverMsg::Exited>())
      return false;
    note_output(msg);
    if (auto* e = msg.get<DriverMsg::Event>()) {
      on_event(std::move(e->event));
    } else if (auto* pc = msg.get<DriverMsg::PermissionCancelled>()) {
      for (auto it = perms_.begin(); it != perms_.end();) {
        if (it->second.driver_id == pc->id) {
          emit(AgentEvent::PermissionResolved{it->first, std::string(config::decision_word(Decision::Deny)), "cancelled"});
          it = perms_.erase(it);
        } else {
          ++it;
        }
      }
      store_pending();
    } else if (auto* q = msg.get<DriverMsg::Question>()) {
      on_question(std::move(*q));
    } else if (auto* qc = msg.get<DriverMsg::QuestionCancelled>()) {
      for (auto it = questions_.begin(); it != questions_.end();) {
        if (it->second.driver_id == qc->id) {
          emit(AgentEvent::QuestionResolved{it->first, nlohmann::json::object(), "cancelled"});
          it = questions_.erase(it);
        } else {
          ++it;
        }
      }
      store_pending();
    }
    return true;
  }

  // An agent's event sent on this runner's strand while the runner is parked with
  // nothing else to do (no command, no ring, no tick due, nothing in the channel):
  // taken within the send, as the loop would take it, but with no wake-up of the
  // runner and no trip through the channel. False leaves it to the channel.
  bool take_handed(drivers::DriverItem& item) {
    if (!parked_ || !active_ || !driver_ || item.generation != gen_ || !item.msg.get<DriverMsg::Event>()) return false;
    if (drx_.has_news() || rx_.has_news() || !bell_->parked() || clock_.now() >= next_tick_) return false;
    parked_ = false;  // an event it emits that comes back here waits its turn
    take_driver_item(item);
    parked_ = true;
    return true;
  }

  // A permission request or the end of a turn, which wait for the agent; the
  // agent's own id and its end, which wait for the disk.
  boost::asio::awaitable<void> on_driver_wait(drivers::DriverItem& item) {
    auto& msg = item.msg;
    note_output(msg);
    if (auto* p = msg.get<DriverMsg::Permission>()) {
      co_await on_permission(*p);
    } else if (auto* d = msg.get<DriverMsg::TurnDone>()) {
      co_await on_turn_done(*d);
    } else if (auto* n = msg.get<DriverMsg::NativeId>()) {
      co_await on_native_id(std::move(n->native_id));
    } else if (auto* x = msg.get<DriverMsg::Exited>()) {
      co_await on_exited(std::move(*x));
    }
  }

  // Stored before the agent's next message is taken, so a restart resumes the
  // conversation; an agent resumed under the id it had writes nothing.
  boost::asio::awaitable<void> on_native_id(std::string id) {
    bool changed = false;
    {
      std::lock_guard lk(s_->meta_m);
      changed = s_->meta.native_id != id;
      if (changed) s_->meta.native_id = std::move(id);
    }
    if (changed) co_await m_->persist_off_runtime();
  }

  // The running turn's last output, and its first event's time.
  void note_output(const DriverMsg& msg) {
    if (!active_) return;
    active_->last_output = clock_.now();
    bool first_kind = false;
    if (auto* e = msg.get<DriverMsg::Event>()) {
      first_kind = e->event.is<AgentEvent::TextDelta>() || e->event.is<AgentEvent::Reasoning>() ||
                   e->event.is<AgentEvent::ToolStart>();
    } else {
      first_kind = msg.get<DriverMsg::Permission>() || msg.get<DriverMsg::Question>();
    }
    if (first_kind && !active_->first_event_ms) active_->first_event_ms = ms_between(active_->started, clock_.now());
  }

  void on_event(AgentEvent ev) {
    if (auto* t = ev.get<AgentEvent::TextDelta>()) {
      if (active_) {
        active_->retrying = false;
        active_->had_output = true;
        if (!t->text.empty() && !active_->first_text_ms)
          active_->first_text_ms = ms_between(active_->started, clock_.now());
        if (!t->phase) collect_answer(active_->collected, t->text);
      }
    } else if (ev.is<AgentEvent::Reasoning>()) {
      if (active_) active_->retrying = false, active_->had_output = true;
    } else if (ev.is<AgentEvent::ToolStart>()) {
      if (active_) active_->retrying = false, active_->had_output = true, active_->collected.clear();
    } else if (ev.is<AgentEvent::Retrying>()) {
      if (active_) active_->retrying = true;
    } else if (auto* i = ev.get<AgentEvent::Info>()) {
      if (i->model) {
        std::lock_guard lk(s_->meta_m);
        s_->meta.current_model = i->model;
      }
    } else if (auto* tk = ev.get<AgentEvent::Tasks>()) {
      std::lock_guard lk(s_->meta_m);
      s_->meta.tasks = tk->tasks;
      s_->meta.last_active_at = wall();
    }
    emit(std::move(ev));
  }

  // Puts the turn back first in the queue after stopping the agent.
  boost::asio::awaitable<void> rerun(const ActiveTurn& t) {
    co_await stop_agent();
    queue_.push_front({t.turn_id, t.text, t.limit});
  }

  boost::asio::awaitable<void> on_turn_done(DriverMsg::TurnDone& d) {
    if (!active_) co_return;
    ActiveTurn t = std::move(*active_);
    active_.reset();
    cancel_approvals();
    std::string err = d.error.value_or("");
    if (d.outcome == "failed" && !t.had_output) {
      Config snap = m_->cfg();
      bool claude = false, use_login = false;
      std::string agent;
      bool has_native = false;
      {
        std::lock_guard lk(s_->meta_m);
        agent = s_->meta.agent;
        use_login = s_->meta.use_login;
        has_native = s_->meta.native_id.has_value();
      }
      auto def = find_def(m_->options().catalog, snap, agent);
      claude = def && def->protocol == agents::Protocol::Claude;
      auto& has_var = m_->options().catalog.has_var;
      bool any_var = false;
      for (const char* v : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_BASE_URL"})
        if (has_var && has_var(v)) {
          any_var = true;
          break;
        }
      if (claude && !use_login && is_credential_conflict(err) && any_var) {
        {
          std::lock_guard lk(s_->meta_m);
          s_->meta.use_login = true;
        }
        co_await m_->set_claude_use_login();
        emit(AgentEvent::Retrying{"API key rejected; retrying with the CLI's own login"});
        co_await rerun(t);
        co_return;
      }
      if (!fallback_used_ && has_native && err.find("No conversation found with session ID") != std::string::npos) {
        fallback_used_ = true;
        {
          std::lock_guard lk(s_->meta_m);
          s_->meta.native_id.reset();
        }
        emit(AgentEvent::Error{"the previous conversation was not found; starting a new one"});
        co_await rerun(t);
        co_return;
      }
    }
    std::string outcome = d.outcome;
    std::optional<std::string> error = d.error;
    if (t.interrupted_at) outcome = "aborted", error.reset();
    if (outcome == "completed") error.reset();
    {
      std::lock_guard lk(s_->meta_m);
      s_->meta.turns += 1;
      s_->meta.last_active_at = wall();
      if (queue_.empty()) s_->meta.status = config::status_word(SessionStatus::Idle);
    }
    co_await undo_after_turn(confined_by_.after_turn);
    auto tm = timing(t);
    auto text = final_text(outcome, d.text, t.collected);
    turn_ended(t.turn_id, outcome, error, d.usage, tm, text);
    if (queue_.empty()) emit(AgentEvent::Status{std::string(config::status_word(SessionStatus::Idle))});
    co_await m_->save_off_runtime(s_, true);
  }

  boost::asio::awaitable<void> on_exited(DriverMsg::Exited x) {
    driver_ = drivers::Driver();  // the process is gone
    auto undo = std::move(confined_by_.after_turn);
    agent_gone();
    cancel_approvals();
    if (active_) {
      ActiveTurn t = std::move(*active_);
      active_.reset();
      std::string outcome = "failed";
      std::optional<std::string> error;
      if (t.interrupted_at) {
        outcome = "aborted";
      } else {
        auto d = base::utf8::trim(x.detail);
        error = d.empty() ? std::string("agent process exited") : fmt::format("agent process exited: {}", d);
      }
      co_await undo_after_turn(std::move(undo));
      turn_ended(t.turn_id, outcome, error, std::nullopt, timing(t));
      co_await m_->save_off_runtime(s_, false);
    }
    m_->set_status(s_, SessionStatus::Suspended);
  }

  // ---- tick ----
  boost::asio::awaitable<void> on_tick() {
    ++ticks_;
    // Copied again only after a change: every few seconds of a turn, a copy of
    // the whole configuration on the runtime for nothing.
    if (uint64_t g = m_->cfg_generation(); g != cfg_generation_) {
      cfg_generation_ = g;
      cfg_ = m_->cfg();
    }
    auto now = clock_.now();
    for (auto it = perms_.begin(); it != perms_.end();) {
      if (now >= it->second.deadline) {
        if (driver_) (void)co_await driver_.approve(it->second.driver_id, Decision::Deny);
        emit(AgentEvent::PermissionResolved{it->first, std::string(config::decision_word(Decision::Deny)), "timeout"});
        it = perms_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = questions_.begin(); it != questions_.end();) {
      if (now >= it->second.deadline) {
        if (driver_) (void)co_await driver_.answer_question(it->second.driver_id, std::nullopt);
        emit(AgentEvent::QuestionResolved{it->first, nlohmann::json::object(), "timeout"});
        it = questions_.erase(it);
      } else {
        ++it;
      }
    }
    store_pending();
    if (perms_.empty() && questions_.empty() && status() == SessionStatus::Waiting) m_->set_status(s_, SessionStatus::Running);
    if (!active_) co_return;
    now = clock_.now();
    auto idle = now - active_->last_output;
    bool open = !perms_.empty() || !questions_.empty();
    if (ticks_ % 3 == 0)
      emit(AgentEvent::Heartbeat{active_->turn_id, ms_between(active_->started, now), ms_between(active_->last_output, now),
                                 idle > kStalledAfter && !open});
    std::optional<std::string> reason;
    if (active_->interrupted_at && now - *active_->interrupted_at > kInterruptGrace) {
      reason = "";
    } else if (active_->retrying && cfg_.stall_timeout_secs != 0 &&
               idle > secs_duration(cfg_.stall_timeout_secs) && !open) {
      reason = fmt::format("stalled: no output for {}s after a model retry",
                           std::chrono::duration_cast<std::chrono::seconds>(idle).count());
    } else if (cfg_.turn_timeout_secs != 0 && now - active_->started > secs_duration(cfg_.turn_timeout_secs)) {
      reason = fmt::format("turn exceeded {}s", cfg_.turn_timeout_secs);
    }
    if (!reason) co_return;
    auto undo = confined_by_.after_turn;
    co_await stop_agent();
    co_await undo_after_turn(std::move(undo));
    cancel_approvals();
    ActiveTurn t = std::move(*active_);
    active_.reset();
    if (reason->empty()) turn_ended(t.turn_id, "aborted", std::nullopt, std::nullopt, timing(t));
    else turn_ended(t.turn_id, "failed", *reason, std::nullopt, timing(t));
    co_await m_->save_off_runtime(s_, false);
    m_->set_status(s_, SessionStatus::Suspended);
  }

  std::shared_ptr<Manager> m_;
  std::shared_ptr<Shared> s_;
  CmdReceiver rx_;
  Clock& clock_;
  drivers::DriverSender dtx_;
  drivers::DriverReceiver drx_;
  // Deferred for commands: whoever rings it on a runtime thread then runs this runner
  // itself once its handler is done, so no other thread is woken for it (on a busy
  // machine each such wake-up may wait for a CPU). The agent's output rings it to
  // dispatch (above).
  std::shared_ptr<base::async::Doorbell> bell_ = std::make_shared<base::async::Doorbell>(base::async::Doorbell::Resume::defer);
  // What the driver channel's hook reaches this runner by: its strand, and the
  // runner while it lives (both set and cleared on that strand).
  struct Link {
    boost::asio::any_io_executor ex;
    Runner* runner = nullptr;
  };
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
  bool parked_ = false;  // in the loop's wait on `bell_`
  // What confined the live agent, and the room it holds with it: kept until
  // the agent is gone (declared before the driver, so it goes after it).
  struct Confinement {
    agents::Confine confine;
    std::function<std::vector<std::string>()> after_turn;  // undoes what its sandbox cannot refuse
  } confined_by_;
  drivers::Driver driver_;
  // An agent ran in this daemon's life: only then can it have left anything.
  bool agent_started_ = false;
  uint64_t gen_ = 0;
  // The access the live agent was started with, and whether it was given an
  // allowance for the whole session (an agent may keep one in its own memory).
  config::Access driver_level_ = config::Access::Ask;
  bool driver_granted_ = false;
  bool driver_confined_ = false;  // started in the sandbox
  std::deque<QueuedPrompt> queue_;
  std::optional<ActiveTurn> active_;
  std::map<std::string, Pending> perms_, questions_;
  std::optional<base::async::Permit> permit_;
  std::optional<uint64_t> next_launch_ms_;
  bool warm_requested_ = false, fallback_used_ = false, restart_pending_ = false;
  uint64_t ticks_ = 0;
  size_t stored_queued_ = static_cast<size_t>(-1);  // what store_queued last wrote
  std::optional<Cmd> held_cmd_;  // taken from `rx_`, not yet run
  Clock::TimePoint next_tick_;
  Config cfg_;
  uint64_t cfg_generation_ = 0;  // `m_->cfg_generation()` when `cfg_` was copied
  // Picks where each poll starts: eight bytes of state, where a Mersenne twister
  // walks 5 KB of it, a few more cache lines for every message.
  std::minstd_rand rng_;
};

}  // namespace

boost::asio::awaitable<void> run_session(std::shared_ptr<Manager> m, std::shared_ptr<Shared> s, CmdReceiver rx) {
  Runner r(std::move(m), std::move(s), std::move(rx));
  co_await r.run();
}

}  // namespace runner::session
