/*
 * Turns each inbox change into a badge total and, when the change carries deliveries, into a
 * decision about what to announce. The watcher run handles the badge itself and spawns decide,
 * which waits for its workspace's permit, fetches the preferences and sometimes the groups, builds
 * candidates and passes them to settle. There the counters are compared with the stored marks and
 * the marks raised in one locked step. The watcher and its decisions share one NotificationState,
 * whose mutex is released before every wait.
 */
#include "desktop-core/modules/notifications.h"

#include <algorithm>
#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/messages/window_views.h"
#include "desktop-core/net/gateway.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/kernel/ui_event.h"

namespace desktop_core::modules::notifications {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "desktop_core::modules::notifications";
constexpr const char* kGroupsPath = "/api/app/groups";
constexpr const char* kPreferencesPath = "/api/app/conversation-preferences";

using Answer = std::optional<Result<nlohmann::json>>;

// Writes through a reference, so out must outlive this coroutine; decide keeps both answers in its
// own frame. A failure stays in out as a Result instead of being thrown, so one failed fetch does
// not cancel the other when both run together.
asio::awaitable<void> fetch_into(Answer& out, net::request::Env env, net::gateway::GatewayCall call) {
  out = co_await net::gateway::request_json(std::move(env), std::move(call));
}

net::gateway::GatewayCall get_call(const std::shared_ptr<scope::AccountScope>& scope, const DecideInput& in,
                                   std::string path) {
  net::gateway::GatewayCall c;
  c.scope = scope;
  c.trace_id = in.trace_id;
  c.method = "GET";
  c.path = std::move(path);
  c.workspace_id = in.workspace_id;
  return c;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Compares the candidates with the workspace's marks, records every counter and
// gives what is news (collapsed to one "many" from 4 on). Holds the state's mutex
// throughout, and waits for nothing.
std::vector<ui_events::DueNotification> settle(NotificationState& state, const std::string& workspace_id,
                                               const std::vector<Candidate>& list,
                                               const std::function<bool(const std::string&)>& shown) {
  std::vector<ui_events::DueNotification> due;
  std::lock_guard lk(state.m);
  auto found = state.seq_marks.find(workspace_id);
  // Taken before the emplace, which makes the workspace count as known from now on, even when the
  // list is empty.
  bool first = found == state.seq_marks.end();
  if (first) found = state.seq_marks.emplace(workspace_id, std::unordered_map<std::string, int64_t>{}).first;
  auto& marks = found->second;
  for (const auto& c : list) {
    bool advanced = false;
    bool mention = false;
    for (const auto& [key, seq] : c.streams) {
      auto m = marks.find(key);
      // An unseen key counts as 0, so a counter of 0 is not news. With marks room:g1 = 9 and
      // mention:g1 = 3, streams of 9 and 4 advance through the mention alone.
      if (seq > (m == marks.end() ? 0 : m->second)) {
        advanced = true;
        mention = mention || starts_with(key, "mention:");
      }
    }
    // The shown callback runs with the state's mutex held, so it must not lock that mutex itself.
    bool held = !advanced || c.quiet || first || c.muted || shown(c.key) || (c.thread && shown(*c.thread));
    // Marks rise for held candidates too, so activity seen while muted or on screen is not
    // announced later. The max keeps a mark from falling: after 5, a late 3 leaves it at 5.
    for (const auto& [key, seq] : c.streams) {
      auto& mark = marks[key];  // 0 when new
      mark = std::max(mark, seq);
    }
    if (held) continue;
    ui_events::DueNotification n;
    n.kind = mention ? "mention" : c.kind;
    n.workspaceId = workspace_id;
    n.convStreamId = mention && c.thread ? *c.thread : c.key;
    if (!c.title.empty()) n.name = c.title;
    if (!c.body.empty()) n.preview = c.body;
    due.push_back(std::move(n));
  }
  // Three due items stay separate; four become a single item with count 4 and no name or preview.
  if (due.size() >= 4) {
    ui_events::DueNotification many;
    many.kind = "many";
    many.workspaceId = workspace_id;
    many.count = static_cast<uint32_t>(due.size());
    due.clear();
    due.push_back(std::move(many));
  }
  return due;
}

}  // namespace

std::shared_ptr<KeyLock> key_lock(std::map<std::string, std::shared_ptr<KeyLock>>& locks, const std::string& id) {
  auto it = locks.find(id);
  if (it != locks.end()) return it->second;
  auto lock = std::make_shared<KeyLock>(id);
  locks.emplace(id, lock);
  return lock;
}

asio::awaitable<void> decide(net::request::Env env, std::shared_ptr<scope::AccountScope> scope,
                             std::shared_ptr<NotificationState> state, DecideInput in) {
  std::shared_ptr<KeyLock> lock;
  {
    std::lock_guard lk(state->m);
    lock = key_lock(state->locks, in.workspace_id);
  }
  // Held until the coroutine ends, across the fetches and settle, so two decisions of one
  // workspace cannot compare with the same old marks. The mutex is already released here, because
  // a std::mutex must not stay locked across a suspension.
  auto permit = co_await lock->permits.acquire(1);

  static const std::vector<nlohmann::json> kNone;
  const auto& rows = in.rows ? *in.rows : kNone;
  const auto& deliveries = in.deliveries ? *in.deliveries : kNone;

  bool need_groups = false;
  {
    // Looked up after the permit is granted, since an earlier decision may have recorded this
    // workspace meanwhile. A first look reads the groups even without a group row, so that their
    // counters become part of the silent baseline.
    std::lock_guard lk(state->m);
    need_groups = state->seq_marks.find(in.workspace_id) == state->seq_marks.end();
  }
  for (size_t i = 0; i < rows.size() && !need_groups; ++i) need_groups = text_of(rows[i], "kind") == "group";

  Answer groups_answer;
  Answer prefs_answer;
  // This only creates the coroutine; it starts when awaited, either together with the groups fetch
  // or alone.
  auto prefs_op = fetch_into(prefs_answer, env, get_call(scope, in, kPreferencesPath));
  if (need_groups) {
    auto call = get_call(scope, in, kGroupsPath);
    call.query = nlohmann::json{{"limit", "200"}};
    auto groups_op = fetch_into(groups_answer, env, std::move(call));
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(groups_op) && std::move(prefs_op));
  } else {
    co_await std::move(prefs_op);
  }

  const Error* failed = nullptr;
  if (groups_answer && !*groups_answer) failed = &groups_answer->error();
  else if (prefs_answer && !*prefs_answer) failed = &prefs_answer->error();
  // Leaving here touches no marks, so the next decision still sees the same growth, and a first
  // look stays a first look.
  if (failed || !prefs_answer) {
    std::string why = failed ? failed->message : "no answer";
    log(LogLevel::kInfo, kTarget, "notifications: no look at {}: {}", in.workspace_id, why);
    co_return;
  }

  std::unordered_set<std::string> muted = muted_set(**prefs_answer);
  std::vector<nlohmann::json> groups;
  if (groups_answer) groups = groups_of(**groups_answer);
  std::string user_id = scope->user_id();
  std::vector<Candidate> list = candidates(rows, in.n, deliveries, groups, muted, user_id);
  std::optional<std::string> focused = scope->kernel()->focused_window();

  auto shown = [&](const std::string& key) { return focused && messages::window_views(*scope).is_shown(*focused, key); };
  std::vector<ui_events::DueNotification> due = settle(*state, in.workspace_id, list, shown);
  for (auto& n : due) {
    scope->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::notification_due(rev, std::move(n)); });
  }
}

asio::awaitable<void> run(net::request::Env env, std::shared_ptr<scope::AccountScope> scope,
                          std::shared_ptr<NotificationState> state, bus::Receiver listener) {
  while (true) {
    auto got = co_await listener.recv();
    if (got.closed()) co_return;
    if (!got) continue;  // missed events are lost; the next inbox change corrects the badge
    bus::MessagePtr msg = *got.value;
    const auto* changed = std::get_if<bus::InboxChanged>(&msg->event);
    if (!changed) continue;
    {
      std::lock_guard lk(state->m);
      uint64_t count = 0;
      if (changed->rows)
        for (const auto& row : *changed->rows) count += counts_unread(row) ? 1 : 0;
      // Replaces this workspace's count and sums all of them again: with 3 and 2 stored the badge
      // is 5, and a change of the first to 1 makes it 3. Missing rows count as 0.
      state->unread[changed->workspace_id] = count;
      uint64_t sum = 0;
      for (const auto& kv : state->unread) sum += kv.second;
      auto total = static_cast<uint32_t>(sum);
      if (total != state->last_badge) {
        state->last_badge = total;
        scope->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::badge_changed(rev, total); });
      }
    }
    if (!changed->read) continue;
    DecideInput in;
    in.workspace_id = changed->workspace_id;
    in.rows = changed->rows;
    in.deliveries = changed->read;
    in.n = changed->first_page_rows;
    in.trace_id = msg->trace_id;
    // Spawned, not awaited, so a slow fetch does not hold up the badge. The input shares ownership
    // of the rows and deliveries, which therefore outlive the bus message.
    scope->spawn(scope->cancel_token(), decide(env, scope, state, std::move(in)));
  }
}

}  // namespace desktop_core::modules::notifications
