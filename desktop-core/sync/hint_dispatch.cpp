/*
 * Turns bus messages into window and inbox actions. The loop at the end gathers a batch, passes
 * each hint or group write through the mapping functions with the streams shown at that moment,
 * and lets them fill one shared set, so equal actions merge. Only after the whole batch is read
 * does the set go to the scope. Reconnections and lost messages take another path: they bring
 * every shown conversation up to date, since no hint names what changed.
 */
#include "desktop-core/sync/hint_dispatch.h"

#include <vector>

#include "base/async/timeout.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/messages/window_views.h"

namespace desktop_core::sync {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A missing key, a value that is not a string and a hint that is not an object all read as absent;
// an empty string still counts as present.
std::optional<std::string> text(const json& hint, const char* key) {
  if (!hint.is_object()) return std::nullopt;
  auto it = hint.find(key);
  if (it == hint.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void refresh(TargetSet& out, std::string stream, bool full) {
  out.insert(messages::TouchStream{std::move(stream), static_cast<uint8_t>(full ? 1 : 0)});
}

// Group "g1" with root "m5" may refresh "group:g1" and "thread:g1:m5", each only if shown; without
// a group id the root is ignored.
void group_step(TargetSet& out, const json& h, const std::set<std::string>& shown) {
  auto g = text(h, "group_id");
  if (!g) return;
  std::string group = "group:" + *g;
  if (shown.count(group)) refresh(out, group, false);
  if (auto r = text(h, "thread_root_id")) {
    std::string thread = "thread:" + *g + ":" + *r;
    if (shown.count(thread)) refresh(out, thread, false);
  }
}

void direct_step(TargetSet& out, const json& h, const std::set<std::string>& shown, bool search_all) {
  auto d = text(h, "direct_id");
  if (!d) return;
  std::string direct = "direct:" + *d;
  if (shown.count(direct)) {
    // With `search_all`, a direct conversation that is not shown under its own key falls back to
    // refreshing every shown one.
    refresh(out, direct, false);
  } else if (search_all) {
    for (const auto& s : shown)
      if (starts_with(s, "direct:")) refresh(out, s, false);
  }
}

// Every shown conversation the scope has an entry for is brought up to date.
void catch_up_shown(const std::shared_ptr<scope::AccountScope>& s) {
  for (const auto& key : messages::window_views(*s).shown_streams()) {
    if (!messages::window_views(*s).entry(key)) continue;
    auto ws = messages::window_views(*s).workspace_of(key);
    if (!ws) continue;
    messages::touch_conversation(s, *ws, key, 1);
    messages::spawn_session_sync(s, *ws, key);
  }
}

}  // namespace

std::string hint_kind(const json& hint) {
  if (!hint.is_object()) return {};
  auto it = hint.find("type");
  if (it == hint.end()) it = hint.find("kind");
  if (it == hint.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void hint_targets(TargetSet& out, const json& h, const std::set<std::string>& shown) {
  const std::string k = hint_kind(h);
  const auto w = text(h, "workspace_id");
  // Turn hints reach the group and all its shown threads, as they need not name a thread. The
  // colon ending the prefix matters: "thread:g1:" does not match "thread:g12:m5".
  if (auto g = text(h, "group_id"); g && (k == "turn_done" || k == "group_round" || k == "turn_started")) {
    std::string group = "group:" + *g;
    std::string threads = "thread:" + *g + ":";
    for (const auto& s : shown)
      if (s == group || starts_with(s, threads)) refresh(out, s, false);
  }
  // Cleared by the read-state kinds: their session id names what was read, so it must not also
  // start a session refresh.
  bool step_c = true;
  if (k == "turn_done" || k == "turn_started" || k == "inbox_changed" || k == "session_changed" ||
      k == "entries_appended" || k == "conversation_preferences_changed") {
    out.insert(messages::RefreshInbox{w});
  } else if (k == "group_message" || k == "group_changed") {
    out.insert(messages::RefreshInbox{w});
    group_step(out, h, shown);
  } else if (k == "group_reaction") {
    group_step(out, h, shown);
  } else if (k == "group_writing") {
    auto g = text(h, "group_id");
    auto a = text(h, "agent_id");
    if (g && a) out.insert(messages::Writing{*g, *a});
  } else if (k == "direct_message") {
    out.insert(messages::RefreshInbox{w});
    // A message may fall back to every shown direct conversation; a reaction, below, touches just
    // the one it names.
    direct_step(out, h, shown, true);
  } else if (k == "direct_reaction") {
    direct_step(out, h, shown, false);
  } else if (k == "read_changed") {
    if (auto i = text(h, "session_id")) out.insert(messages::ReadChanged{"session:" + *i});
    step_c = false;
  } else if (k == "group_read_changed") {
    if (auto g = text(h, "group_id")) out.insert(messages::ReadChanged{"group:" + *g});
    step_c = false;
  } else if (k == "direct_read_changed") {
    if (auto d = text(h, "direct_id")) out.insert(messages::ReadChanged{"direct:" + *d});
    step_c = false;
  }
  if (!step_c) return;
  // Kinds no branch above knows get here too, so an unknown hint with a shown session still gives
  // it a light refresh.
  auto i = text(h, "session_id");
  if (!i) return;
  std::string session = "session:" + *i;
  if (!shown.count(session)) return;
  if (k == "turn_started") {
    out.insert(messages::TurnStarted{*i});
  } else {
    // Full for a finished turn or a changed session, light for the rest, such as
    // "entries_appended".
    refresh(out, session, k == "turn_done" || k == "session_changed");
  }
}

void group_write_targets(TargetSet& out, const std::string& path, const std::optional<std::string>& workspace_id,
                         const std::set<std::string>& shown) {
  out.insert(messages::RefreshInbox{workspace_id});
  constexpr std::string_view prefix = "/api/app/groups/";
  if (!starts_with(path, prefix)) return;
  // For "/api/app/groups/g1/messages" the rest is "g1/messages" and the id "g1"; without a further
  // slash the whole rest is the id.
  std::string_view rest = std::string_view(path).substr(prefix.size());
  std::string g(rest.substr(0, rest.find('/')));
  if (!g.empty() && shown.count("group:" + g)) refresh(out, "group:" + g, true);
}

std::optional<bus::TurnFinished> turn_finished_from_hint(const json& h) {
  if (!h.is_object()) return std::nullopt;
  auto t = text(h, "type");
  if (!t || *t != "turn_done") return std::nullopt;
  auto w = text(h, "workspace_id");
  if (!w) return std::nullopt;
  // A group id wins over a session id when the hint carries both.
  if (auto g = text(h, "group_id")) return bus::TurnFinished{*w, "group:" + *g};
  if (auto i = text(h, "session_id")) return bus::TurnFinished{*w, "session:" + *i};
  return std::nullopt;
}

asio::awaitable<void> run_hint_dispatch(std::shared_ptr<scope::AccountScope> s, bus::Receiver rx) {
  auto clock = s->kernel()->deps.clock;
  for (;;) {
    std::vector<base::async::BroadcastRecv<bus::MessagePtr>> batch;
    auto first = co_await rx.recv();
    bool closed = first.closed();
    if (!closed) batch.push_back(std::move(first));
    // Fixed once, at the first event, so a steady flow of events cannot push the batch's end back.
    const auto deadline = clock->now() + kBatchWindow;
    while (!closed && batch.size() < kBatchEvents) {
      // What is already queued is taken before the time is looked at, so a backlog fills the batch
      // up to its limit even past the deadline.
      auto next = rx.try_recv();
      if (next) {
        if (next->closed()) {
          closed = true;
        } else {
          batch.push_back(std::move(*next));
        }
        continue;
      }
      auto left = deadline - clock->now();
      if (left <= base::Clock::Duration::zero()) break;
      auto wait = rx.ready();
      // Waits for readiness alone; the message itself is taken by the next `try_recv`. With the
      // first event 100 ms ago, at most 200 ms are left.
      bool more = co_await base::async::with_timeout(*clock, left, std::move(wait));
      if (!more) break;
    }
    // Empty only when the bus closed before a first event. A close later in the batch still lets
    // the gathered events be handled, and the loop ends after them.
    if (batch.empty()) co_return;

    TargetSet targets;
    bool connected = false;
    for (const auto& item : batch) {
      // Messages were missed and their content is unknown, so this counts as a new connection.
      if (item.lagged() > 0) {
        connected = true;
        continue;
      }
      if (!item.value || !*item.value) continue;
      const bus::BusMessage& msg = **item.value;
      if (std::holds_alternative<bus::HintsConnected>(msg.event)) {
        connected = true;
      } else if (auto* h = std::get_if<bus::HintReceived>(&msg.event)) {
        // Published for each finished turn as it is read, under the hint's own trace id, not
        // merged in the set or held for the batch's end.
        if (auto done = turn_finished_from_hint(h->hint)) s->bus().publish(msg.trace_id, std::move(*done));
        hint_targets(targets, h->hint, messages::window_views(*s).shown_streams());
      } else if (auto* w = std::get_if<bus::WriteSucceeded>(&msg.event)) {
        if (w->path == "/api/app/groups" || starts_with(w->path, "/api/app/groups/")) {
          group_write_targets(targets, w->path, w->workspace_id, messages::window_views(*s).shown_streams());
        } else if (w->path == "/api/app/activity/read") {
          targets.insert(messages::RefreshInbox{w->workspace_id});
        }
      }
    }
    // One catch-up per batch, however many connections or gaps it held.
    if (connected) catch_up_shown(s);
    messages::apply_hint_actions(s, std::vector<SyncTarget>(targets.begin(), targets.end()));
    if (closed) co_return;
  }
}

}  // namespace desktop_core::sync
