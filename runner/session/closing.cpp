// Closing sessions: one at a time, the idle collection, and all at a stop.
#include <boost/asio/co_spawn.hpp>

#include "base/async/blocking.h"
#include "base/async/timeout.h"
#include "base/files/env.h"
#include "runner/config/status.h"
#include "runner/session/manager.h"
#include "runner/session/saturate.h"

namespace runner::session {

namespace fs = std::filesystem;
using base::Error;
using base::make_error;
using base::Result;

// ---- close and collection ----

boost::asio::awaitable<Result<void>> Manager::close(const std::string& ref) {
  co_return co_await close_impl(ref, std::nullopt);
}

boost::asio::awaitable<Result<void>> Manager::close_impl(const std::string& ref, std::optional<uint64_t> expect_active,
                                                         bool store) {
  auto f = find(ref);
  if (!f) co_return f.error();
  std::string id = f->first;
  Result<void> stored = base::ok();
  if (close_stored(id, expect_active, stored)) {
    if (!stored) co_return stored.error();
  } else {
    auto h = handle(id);
    if (!h) co_return h.error();
    // No structured bindings in coroutines: this compiler miscompiles them.
    auto chan = base::async::oneshot<Result<void>>();
    auto rrx = std::move(chan.second);
    auto reply = std::make_shared<Reply>(std::move(chan.first));
    if (h->second.tx.send(Cmd::Close{reply, false, expect_active})) {
      reply.reset();
      auto r = co_await base::async::with_timeout(*opts_.clock, opts_.close_bound * 2, rrx.wait());
      if (!r) {
        abort_runner(id);
        co_await save_off_runtime(h->second.shared, false);
      } else if (*r && !**r) {
        co_return (**r).error();  // the runner kept the session (it became busy)
      }
    }
    std::lock_guard lk(table_m_);
    table_.erase(id);
  }
  // A caller that stores once for many removes their history files then too.
  if (store) co_await store_threads().run([&] {
    (void)base::files::remove_path(history_path(id));
    persist();
  });
  co_return base::ok();
}

bool Manager::close_stored(const std::string& id, std::optional<uint64_t> expect_active, Result<void>& out) {
  std::shared_ptr<Shared> s;
  {
    std::lock_guard lk(table_m_);
    auto it = table_.find(id);
    if (it == table_.end()) {
      out = make_error("no session `{}`", id);
      return true;
    }
    if (it->second.awake) return false;
    s = it->second.shared;
    if (expect_active) {
      std::lock_guard mk(s->meta_m);
      if (s->meta.last_active_at != *expect_active || !is_idle(s->meta)) {
        out = Error("session is busy");
        return true;
      }
    }
    // Out of the table first: nothing can start its runner any more.
    table_.erase(it);
  }
  {
    std::lock_guard lk(s->meta_m);
    s->meta.status = config::status_word(config::SessionStatus::Closed);
  }
  // Its watchers see it closed; its history, about to be removed, is not read for that.
  std::lock_guard lk(s->history_m);
  if (!s->history) s->history = std::make_unique<std::deque<EventEnvelope>>();
  emit_locked(s, AgentEvent::Status{std::string(config::status_word(config::SessionStatus::Closed))}, false);
  out = base::ok();
  return true;
}

boost::asio::awaitable<nlohmann::json> Manager::gc(bool idle) {
  Config c = cfg();
  uint64_t now = opts_.clock->epoch_ms();
  if (persist_dirty_) persist();
  const uint64_t ttl = secs_to_ms(c.session_ttl_secs), idle_after = secs_to_ms(c.idle_timeout_secs);
  // Looked at in place: no copy of every record at each pass.
  std::vector<std::pair<std::string, uint64_t>> expired;
  std::vector<std::string> to_suspend;
  each_record([&](const std::string& id, const SessionMeta& m) {
    if (!is_idle(m)) return;
    uint64_t age = now > m.last_active_at ? now - m.last_active_at : 0;
    if (age > ttl)
      expired.emplace_back(id, m.last_active_at);
    else if (m.live && (idle || age > idle_after))
      to_suspend.push_back(id);
  });
  nlohmann::json removed = nlohmann::json::array(), suspended = nlohmann::json::array();
  for (const auto& e : expired) {
    auto r = co_await close_impl(e.first, e.second, false);
    if (r || r.error().message() != "session is busy") removed.push_back(e.first);
  }
  for (const auto& id : to_suspend) {
    suspend(id);
    suspended.push_back(id);
  }
  // One store for every record removed: each store writes the whole file.
  if (!removed.empty()) co_await store_threads().run([&] {
    for (const auto& id : removed) (void)base::files::remove_path(history_path(id.get<std::string>()));
    persist();
  });
  co_return nlohmann::json{{"removed", removed}, {"suspended", suspended}};
}

boost::asio::awaitable<void> Manager::shutdown_all() {
  // Only sessions with a runner have anything to stop: the stored ones are saved as they are.
  std::vector<std::pair<std::string, Handle>> all;
  std::vector<std::shared_ptr<Shared>> every, stored;
  {
    std::lock_guard lk(table_m_);
    every.reserve(table_.size());
    for (auto& [id, h] : table_) {
      every.push_back(h.shared);
      if (h.awake)
        all.emplace_back(id, h);
      else
        stored.push_back(h.shared);
    }
  }
  std::vector<base::async::OneshotReceiver<Result<void>>> waits;
  std::vector<size_t> index;
  for (size_t i = 0; i < all.size(); ++i) {
    // No structured bindings in coroutines: this compiler miscompiles them.
    auto chan = base::async::oneshot<Result<void>>();
    auto rrx = std::move(chan.second);
    auto reply = std::make_shared<Reply>(std::move(chan.first));
    if (all[i].second.tx.send(Cmd::Close{reply, true, std::nullopt})) {
      waits.push_back(std::move(rrx));
      index.push_back(i);
    }
  }
  // Every runner got its Close at once; each wait is bounded so a hung agent
  // cannot hold the daemon's exit.
  auto deadline = opts_.clock->now() + opts_.close_bound * 2;
  for (size_t k = 0; k < waits.size(); ++k) {
    auto left = deadline - opts_.clock->now();
    if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
    auto r = co_await base::async::with_timeout(*opts_.clock, left, waits[k].wait());
    if (!r) {
      abort_runner(all[index[k]].first);
      save_history(all[index[k]].second.shared);
    }
  }
  // A clean stop stores the exact last number of each session, so that the
  // next start numbers on from it with no gap; the block reserved ahead is for
  // a crash. The marks come down under the emit mutex: an event after this
  // (an aborted runner's last word) finds its number unstored and stores a
  // block again before it goes out.
  for (auto& sp : every) {
    Shared& s = *sp;
    if (s.seq_mark == s.seq && s.seq_reserve == s.seq) continue;  // untouched since it was read
    std::lock_guard lk(s.history_m);
    s.seq_mark = s.seq.load();
    s.seq_reserve = s.seq.load();
  }
  // A stored session's history read since the start may hold the end of a turn
  // its file left open: saved now (a runner's session saved its own).
  for (auto& sp : stored) save_history(sp);
  persist();
}

}  // namespace runner::session
