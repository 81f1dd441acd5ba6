/*
 * Carries out batches of server hints by starting background work on the account scope.
 * apply_hint_actions dispatches on the action type; touches and turn starts go ahead only when the
 * window views know the stream's workspace. The work itself sits behind the kernel's conversation
 * and sync ports, and a helper that finds its port missing starts none of that port's work. Turn
 * streams also share per-workspace state, turn_streams and live_streams, which a Registration
 * object cleans up when the stream's coroutine goes away.
 */
#include "desktop-core/messages/hint_actions.h"
#include "desktop-core/messages/inbox_state.h"
#include "desktop-core/messages/window_views.h"

#include "desktop-core/kernel/conversation_tasks.h"
#include "desktop-core/kernel/ports/conversation_work.h"
#include "desktop-core/storage/inbox_row.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/messages/inbox_tasks.h"

namespace desktop_core::messages {

namespace asio = boost::asio;
using scope::AccountScope;
using scope::EnteredWorkspace;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The seq of the last message in the window, or 0 when the window is empty or that message has no
// usable integer seq.
int64_t newest_seq(const conversations::MessageWindow& w) {
  if (w.messages.empty()) return 0;
  const auto& last = w.messages.back();
  if (!last.is_object()) return 0;
  auto it = last.find("seq");
  if (it == last.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    // A value above INT64_MAX would turn negative in the cast, so it counts as no seq.
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  return it->get<int64_t>();
}

bool row_is_unread(const nlohmann::json& row) {
  if (!row.is_object()) return false;
  auto it = row.find("unread");
  return it != row.end() && it->is_boolean() && it->get<bool>();
}

// A selector names either the session_id or, for any other field name, the row_key to compare. A
// row that does not parse matches nothing.
bool row_matches(const nlohmann::json& row, const std::pair<std::string, std::string>& selector) {
  auto rec = storage::inbox::row_from_json(row);
  if (!rec) return false;
  if (selector.first == "session_id") return rec->session_id == selector.second;
  return rec->row_key == selector.second;
}

asio::awaitable<void> unread_check(std::shared_ptr<AccountScope> s, std::vector<std::string> workspaces,
                                   std::string stream_key) {
  auto selector = storage::inbox::row_selector_for_stream(stream_key);
  if (!selector) co_return;
  // Looks for the stream's row in the stored inbox of each given workspace and refreshes that
  // inbox if the row is still marked unread. A failed read skips just that workspace, and the
  // break ends the row search, not the outer loop.
  for (const auto& ws : workspaces) {
    auto rows = co_await s->store()->inbox_rows(ws);
    if (!rows) continue;
    for (const auto& row : *rows) {
      if (!row_matches(row, *selector)) continue;
      if (row_is_unread(row)) messages::spawn_inbox_refresh(s, ws);
      break;
    }
  }
}

}  // namespace

void start_conversation_tasks(const std::shared_ptr<AccountScope>& s,
                              std::shared_ptr<conversations::ConversationEntry> entry, uint8_t level, bool immediate) {
  auto ws = s->entered_workspace(entry->workspace_id);
  auto port = s->kernel()->deps.conversations;
  if (!ws || !port) return;
  conversations::FollowUpWork work;
  // Both callbacks capture shared pointers by copy, so port, scope and entry live as long as the
  // work does. They must be built before entry is moved into the spawn call below.
  work.follow_up = [port, s, entry](conversations::FollowUpFlags flags) { return port->follow_up(s, entry, flags); };
  work.store_publish = [port, s, entry]() { return port->publish_from_store(s, entry); };
  conversations::spawn_conversation_tasks(s, std::move(entry), ws->cancel_token, level, immediate, work);
}

void touch_conversation(const std::shared_ptr<AccountScope>& s, const std::string& workspace_id,
                        const std::string& stream_key, uint8_t level) {
  auto entry = window_views(*s).get_or_create(stream_key, workspace_id);
  entry->stamp_refresh();
  start_conversation_tasks(s, std::move(entry), level, false);
}

void note_writing(const std::shared_ptr<AccountScope>& s, const std::string& group_id, const std::string& agent_id) {
  auto port = s->kernel()->deps.conversations;
  // Marks the agent as writing in the group's shown windows, together with the newest seq seen at
  // that moment. A repeated hint for the same agent replaces its earlier mark. The mark is set
  // even without a port; only the publish needs one.
  for (auto& entry : window_views(*s).shown_group_entries(group_id)) {
    entry->with_window([&](conversations::MessageWindow& w, bool) {
      w.writers[agent_id] = conversations::Writer{newest_seq(w), entry->now()};
    });
    if (port) s->spawn(s->cancel_token(), port->publish_from_store(s, entry));
  }
}

void spawn_session_sync(const std::shared_ptr<AccountScope>& s, const std::string& workspace_id,
                        const std::string& stream_key) {
  if (stream_key.size() < 8 || !starts_with(stream_key, "session:")) return;
  auto port = s->kernel()->deps.sync;
  if (!port) return;
  // The prefix "session:" is 8 characters long, so "session:abc" passes "abc".
  s->spawn(s->cancel_token(), port->session_sync(s, workspace_id, stream_key, stream_key.substr(8)));
}

void spawn_turn_stream(const std::shared_ptr<AccountScope>& s, const std::string& workspace_id, std::string session_id,
                       std::optional<std::chrono::steady_clock::time_point> sent_at) {
  auto port = s->kernel()->deps.sync;
  auto ws = s->entered_workspace(workspace_id);
  if (!port || !ws) return;
  // Claimed after the port and workspace checks, since an early return past this point would leave
  // the session claimed with no stream to release it.
  auto token = ws->turn_streams->claim(session_id);
  if (!token) return;  // the session has its stream in this space
  std::string key = "session:" + session_id;
  {
    std::lock_guard lk(ws->live_streams->m);
    ws->live_streams->keys.insert(key);
  }
  // However the stream ends (done, cancelled, its space left), the next start may run a new one.
  struct Registration {
    std::shared_ptr<EnteredWorkspace> ws;
    std::string session_id;
    std::string key;
    base::async::CancellationToken token;
    Registration(std::shared_ptr<EnteredWorkspace> w, std::string sid, std::string k, base::async::CancellationToken t)
        : ws(std::move(w)), session_id(std::move(sid)), key(std::move(k)), token(std::move(t)) {}
    // Moving a shared_ptr leaves the source null, so the destructor of a moved-from Registration
    // returns at its ws check. Without that, handing it into the coroutine would release the claim
    // at once.
    Registration(Registration&& o) noexcept = default;
    ~Registration() {
      if (!ws) return;
      // Release comes before the contains test; in the other order the session's own claim would
      // still be found and its key would stay in live_streams.
      ws->turn_streams->release(session_id, token);
      // A stream claimed for the session since (after a cancel_all) keeps its mark.
      std::lock_guard lk(ws->live_streams->m);
      if (!ws->turn_streams->contains(session_id)) ws->live_streams->keys.erase(key);
    }
  };
  // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns them
  // after this function returns. held lives in that frame too, and its destructor runs when the
  // frame is destroyed, even if the body never started.
  auto task = [](std::shared_ptr<AccountScope> sc, std::shared_ptr<ports::SyncWork> p, std::string wid,
                 std::string sid, std::optional<std::chrono::steady_clock::time_point> at,
                 base::async::CancellationToken stream_token, Registration held) -> asio::awaitable<void> {
    co_await p->turn_stream(sc, wid, sid, at, stream_token);
    (void)held;
  };
  auto ws_token = ws->cancel_token;
  // Copied on its own line because the call below moves *token, and the order in which arguments
  // are evaluated is not fixed.
  auto own = *token;
  s->spawn(ws_token, task(s, port, workspace_id, session_id, sent_at, std::move(*token),
                          Registration(ws, session_id, std::move(key), std::move(own))));
}

// Actions are taken by value, so their strings can be moved into the spawned work.
void apply_hint_actions(const std::shared_ptr<AccountScope>& s, std::vector<HintAction> actions) {
  for (auto& action : actions) {
    if (auto* a = std::get_if<RefreshInbox>(&action)) {
      if (a->workspace_id) {
        messages::spawn_inbox_refresh(s, *a->workspace_id);
      } else {
        for (const auto& ws : inbox_workspaces(*s)) messages::spawn_inbox_refresh(s, ws);
      }
    } else if (auto* t = std::get_if<TouchStream>(&action)) {
      if (auto ws = window_views(*s).workspace_of(t->stream_key)) touch_conversation(s, *ws, t->stream_key, t->level);
    } else if (auto* r = std::get_if<ReadChanged>(&action)) {
      s->spawn(s->cancel_token(), unread_check(s, all_workspace_ids(*s), std::move(r->stream_key)));
    } else if (auto* ts = std::get_if<TurnStarted>(&action)) {
      if (auto ws = window_views(*s).workspace_of("session:" + ts->session_id))
        spawn_turn_stream(s, *ws, std::move(ts->session_id), std::nullopt);
    } else if (auto* w = std::get_if<Writing>(&action)) {
      note_writing(s, w->group_id, w->agent_id);
    }
  }
}

}  // namespace desktop_core::messages
