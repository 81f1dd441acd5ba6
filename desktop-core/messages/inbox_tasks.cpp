#include "desktop-core/messages/inbox_tasks.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/messages/inbox_state.h"

namespace desktop_core::messages {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool inbox_refresh_due(scope::AccountScope& s, const std::string& key) {
  auto now = s.kernel()->deps.clock->now();
  auto& st = inbox_state(s);
  std::lock_guard lk(st.stamps_m);
  auto it = st.refresh_stamps.find(key);
  if (it != st.refresh_stamps.end() &&
      std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < kDueEvery)
    return false;
  st.refresh_stamps[key] = now;
  return true;
}

void spawn_inbox_refresh(const std::shared_ptr<scope::AccountScope>& s, const std::string& workspace_id) {
  if (!s->entered_workspace(workspace_id) && !is_known_workspace(*s, workspace_id)) return;
  if (!s->has_token()) return;
  auto work = s->kernel()->deps.sync;
  if (!work) return;
  auto& st = inbox_state(*s);
  {
    std::lock_guard lk(st.stamps_m);
    st.refresh_stamps["inbox:" + workspace_id] = s->kernel()->deps.clock->now();
  }
  std::lock_guard lk(st.signals_m);  // held until the task is started: never two per space
  auto it = st.refresh_signals.find(workspace_id);
  if (it != st.refresh_signals.end() && it->second->receiver_count() > 0) {
    it->second->modify([](uint64_t& v) {
      ++v;
      return true;
    });
    return;
  }
  auto signal = std::make_shared<base::async::Watch<uint64_t>>(0);
  auto rx = signal->subscribe();
  st.refresh_signals[workspace_id] = signal;  // an old sender goes: its receivers see it closed
  auto task = [](std::shared_ptr<scope::AccountScope> sc, std::shared_ptr<ports::SyncWork> w, std::string ws,
                 base::async::WatchReceiver<uint64_t> wake) -> asio::awaitable<void> {
    for (;;) {
      wake.mark_seen();
      co_await w->refresh_inbox(sc, ws);
      bool more = co_await wake.changed();
      if (!more) co_return;
    }
  };
  s->spawn(s->cancel_token(), task(s, work, workspace_id, std::move(rx)));
}

bool spawn_hint_stream(const std::shared_ptr<scope::AccountScope>& s) {
  auto work = s->kernel()->deps.sync;
  if (!work) return false;
  auto claim = scope::claim_key(inbox_state(*s).running_keys, "events");
  if (!claim) return false;
  auto listener = s->bus().subscribe();
  auto token = s->identity_token();
  auto stream = [](std::shared_ptr<scope::AccountScope> sc, std::shared_ptr<ports::SyncWork> w,
                   scope::KeyClaim held, bus::Receiver rx) -> asio::awaitable<void> {
    co_await w->hint_stream(sc, std::move(rx));
    (void)held;  // the claim goes with the task, however it ends
  };
  if (!s->spawn(token, stream(s, work, std::move(*claim), std::move(listener)))) return false;
  if (inbox_state(*s).warm_up_started.exchange(true)) return true;
  auto warm_up = [](std::shared_ptr<scope::AccountScope> sc) -> asio::awaitable<void> {
    auto clock = sc->kernel()->deps.clock;
    co_await clock->sleep(2s);
    std::vector<std::string> ids = sc->known_workspaces();
    int started = 0;
    for (const auto& id : ids) {
      if (started == 8) break;
      if (sc->entered_workspace(id)) continue;
      if (inbox_state(*sc).has_pages(id) || !inbox_refresh_due(*sc, "inbox:" + id)) continue;
      spawn_inbox_refresh(sc, id);
      ++started;
      co_await clock->sleep(250ms);
    }
  };
  s->spawn(s->identity_token(), warm_up(s));
  return true;
}

void open_inbox(const std::shared_ptr<scope::AccountScope>& s, const std::string& workspace_id) {
  if (!s->has_token()) return;
  bool started = spawn_hint_stream(s);
  bool live = false;
  {
    auto& st = inbox_state(*s);
    std::lock_guard lk(st.signals_m);
    auto it = st.refresh_signals.find(workspace_id);
    live = it != st.refresh_signals.end() && it->second->receiver_count() > 0;
  }
  if (live && !started) return;
  if (inbox_refresh_due(*s, "inbox:" + workspace_id)) spawn_inbox_refresh(s, workspace_id);
}

void catch_up(const std::shared_ptr<scope::AccountScope>& s) {
  for (const auto& id : inbox_workspaces(*s))
    if (inbox_refresh_due(*s, "inbox:" + id)) spawn_inbox_refresh(s, id);
}

}  // namespace desktop_core::messages
