/*
 * Keeps the cached shell answer and its per-space unread flags in step with bus messages, hints
 * and reloads over the network. Two pump coroutines and at most one reload coroutine send Input
 * values into a single channel, and Loop takes them one by one, so its sets, counters and pending
 * refresh need no lock. Handling an input either edits the cached flag at once or merges a request
 * into the pending refresh. When that deadline passes, no reload runs and no read mark is being
 * written, the loop starts a reload, whose answer returns through the same channel to be stored or
 * thrown away.
 */
#include "desktop-core/auth/shell_task.h"

#include <algorithm>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "base/async/channel.h"
#include "base/async/doorbell.h"
#include "base/async/task.h"
#include "base/json/depth.h"
#include "desktop-core/auth/shell.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/request.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/kernel/time.h"
#include "desktop-core/kernel/ui_event.h"
#include "desktop-core/kernel/model/stream_id.h"
#include "base/json/member.h"

namespace desktop_core::auth::shell {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kTarget = "desktop_core::auth::shell";
constexpr auto kSoon = 300ms;
// Longer than kSoon, so a burst of activity hints has time to join one check before it turns into
// a reload.
constexpr auto kUnreadWait = 1500ms;
// Smallest distance between a check that led to a reload and the deadline asked for by the next
// check. Requests with priority kReload are not held to it.
constexpr auto kCheckSpacing = 15s;
constexpr int64_t kStaleAfterMs = 60'000;
constexpr size_t kMaxShellBytes = 8u << 20;
// Nesting is measured on the raw text before parsing, both for network answers and for the cached
// body, so deeper input is turned away before a tree is built from it.
constexpr int kMaxDepth = 64;

// With equal priorities the first trace id stays and the earlier deadline wins. A dropped lower
// request loses its deadline too, even if it was earlier. Example: a pending kCheckUnread due in
// 1500 ms merged with a kReload due in 300 ms becomes a kReload due in 300 ms under the new trace
// id. Had the kReload been due in 2000 ms, it would have kept the 1500 ms deadline.
void PendingRefresh::merge(std::optional<PendingRefresh>& pending, PendingRefresh request) {
  if (!pending) {
    pending = std::move(request);
    return;
  }
  if (request.priority < pending->priority) return;
  if (request.priority > pending->priority) {
    pending->priority = request.priority;
    pending->trace_id = std::move(request.trace_id);
  }
  pending->deadline = std::min(pending->deadline, request.deadline);
}

// The kind picks the member that must hold the rest of the id: for kind "group" and rest "42" the
// row needs kind "group" and group_id "42". Both must be JSON strings, so a row with the number 42
// does not match, and kinds other than these three match nothing.
bool row_matches_stream(const json& row, std::string_view stream_id) {
  auto parsed = StreamId::parse(stream_id);
  if (!parsed || !row.is_object()) return false;
  std::string_view prefix = parsed->kind;
  std::string_view rest = parsed->rest;
  auto kind = row.find("kind");
  if (kind == row.end() || !kind->is_string() || kind->get_ref<const std::string&>() != prefix) return false;
  const char* member = prefix == "group" ? "group_id" : prefix == "direct" ? "direct_id"
                       : prefix == "session" ? "session_id" : nullptr;
  if (!member) return false;
  auto id = row.find(member);
  return id != row.end() && id->is_string() && id->get_ref<const std::string&>() == rest;
}

namespace {

}  // namespace

// "type" wins over "kind" whenever it is present, even if its value is not a string, in which case
// the hint means nothing. A hint that lacks the id its kind calls for also comes back as the empty
// variant. Example: type "group_read_changed" with group_id "g1" gives HintRead "group:g1".
HintMeaning classify_hint(const json& hint) {
  if (!hint.is_object()) return {};
  auto kind_it = hint.find("type");
  if (kind_it == hint.end()) kind_it = hint.find("kind");
  if (kind_it == hint.end()) return {};
  std::string kind = kind_it->is_string() ? kind_it->get<std::string>() : std::string();
  auto read = [&](const char* prefix, const char* member) -> HintMeaning {
    auto id = base::json::text_copy(hint, member);
    if (!id) return {};
    return HintRead{std::string(prefix) + ":" + *id};
  };
  if (kind == "read_changed") return read("session", "session_id");
  if (kind == "group_read_changed") return read("group", "group_id");
  if (kind == "direct_read_changed") return read("direct", "direct_id");
  bool activity = kind == "inbox_changed" || kind == "direct_message" || kind == "entries_appended";
  // A group message counts as activity only outside a thread: thread_root_id has to be missing or
  // null.
  if (kind == "group_message") {
    auto root = hint.find("thread_root_id");
    activity = root == hint.end() || root->is_null();
  }
  if (!activity) return {};
  auto ws = base::json::text_copy(hint, "workspace_id");
  if (!ws) return {};
  return HintActivity{*ws};
}

// The parameters are taken by value because the coroutine outlives its caller's statement.
// change_count is not used for the request; it travels with the answer so that reload_finished can
// tell whether the inbox changed in between.
asio::awaitable<std::optional<FetchedAnswer>> fetch_shell_answer(net::request::Env env,
                                                                 std::shared_ptr<scope::AccountScope> s,
                                                                 std::string trace_id, uint64_t change_count) {
  ApiRequest r = ApiRequest::get(std::string(kShellPath));
  r.header("x-request-id", std::move(trace_id));
  auto sent = co_await net::request::send(env, s, r);
  if (!sent) {
    log(LogLevel::kDebug, kTarget, "shell unread refresh skipped: {} {}", sent.error().code, sent.error().message);
    co_return std::nullopt;
  }
  auto text = co_await sent.value().read_all(kMaxShellBytes);
  if (!text) co_return std::nullopt;
  std::string body = std::move(text).value();
  if (!base::json::nesting_within(body, kMaxDepth)) co_return std::nullopt;
  // With exceptions switched off, broken JSON yields a discarded value, which must be tested
  // before use.
  auto v = json::parse(body, nullptr, false);
  if (v.is_discarded()) co_return std::nullopt;
  FetchedAnswer out;
  out.change_count = change_count;
  out.answer = std::move(v);
  co_return out;
}

namespace {

// One item of the loop's queue. message is set for kBus, gate_count for kGate, and answer for
// kReloadDone when the fetch worked; an empty answer there means that it failed.
struct Input {
  enum class Kind { kBus, kLagged, kBusClosed, kGate, kGateGone, kReloadDone };
  Kind kind = Kind::kBus;
  bus::MessagePtr message;
  std::optional<FetchedAnswer> answer;
  uint64_t gate_count = 0;
};

// Built outside the coroutines: g++ 12 mishandles braced temporaries in them.
Input input_of(Input::Kind kind, bus::MessagePtr message = nullptr, std::optional<FetchedAnswer> answer = std::nullopt) {
  Input in;
  in.kind = kind;
  in.message = std::move(message);
  in.answer = std::move(answer);
  return in;
}

// An empty except_stream leaves no row out. A row whose unread member is missing or not a boolean
// counts as read. Example: if only "group:a" is unread, the result is true, but false with
// "group:a" as the exception.
bool any_unread_row(const std::vector<json>& rows, std::string_view except_stream = {}) {
  for (const auto& row : rows) {
    if (!except_stream.empty() && row_matches_stream(row, except_stream)) continue;
    if (row.is_object()) {
      auto u = row.find("unread");
      if (u != row.end() && u->is_boolean() && u->get<bool>()) return true;
    }
  }
  return false;
}

// Lag is passed on as an input of its own and the pump keeps going; only a closed bus ends it,
// after telling the loop.
asio::awaitable<void> pump_bus(bus::Receiver listener, base::async::Sender<Input> tx) {
  for (;;) {
    auto got = co_await listener.recv();
    if (got.closed()) {
      tx.send(input_of(Input::Kind::kBusClosed));
      co_return;
    }
    if (got.lagged()) {
      tx.send(input_of(Input::Kind::kLagged));
      continue;
    }
    if (got.value) tx.send(input_of(Input::Kind::kBus, *got.value));
  }
}

asio::awaitable<void> pump_gate(base::async::WatchReceiver<uint64_t> gate, base::async::Sender<Input> tx) {
  for (;;) {
    bool alive = co_await gate.changed();
    if (!alive) {
      tx.send(input_of(Input::Kind::kGateGone));
      co_return;
    }
    Input in = input_of(Input::Kind::kGate);
    // The count is read after the wake-up, so several quick changes can arrive as one input with
    // the newest value. The loop needs the current count, not each step.
    in.gate_count = gate.get_and_mark_seen();
    tx.send(std::move(in));
  }
}

// Sends kReloadDone on failure as well. reloading_ is cleared only when that input is handled, so
// without it no later reload could start.
asio::awaitable<void> reload_into(net::request::Env env, std::shared_ptr<scope::AccountScope> s, std::string trace_id,
                                  uint64_t change_count, base::async::Sender<Input> tx) {
  auto got = co_await fetch_shell_answer(std::move(env), std::move(s), std::move(trace_id), change_count);
  tx.send(input_of(Input::Kind::kReloadDone, nullptr, std::move(got)));
}

class Loop {
 public:
  // clock_ is read through s_, which works because members are initialised in declaration order
  // and s_ is declared before clock_. Keep that order.
  Loop(TaskDeps deps, std::shared_ptr<scope::AccountScope> s, base::async::WatchReceiver<uint64_t> gate)
      : deps_(std::move(deps)), s_(std::move(s)), clock_(s_->kernel()->deps.clock), gate_(std::move(gate)) {}
  // The three tasks are aborted before the bell is stopped, since they feed the channel that rings
  // it.
  ~Loop() {
    for (auto* t : {&bus_pump_, &gate_pump_, &reload_})
      if (*t) t->abort();
    if (bell_) bell_->stop();
  }

  asio::awaitable<void> run(bus::Receiver listener) {
    auto ex = co_await asio::this_coro::executor;
    auto ch = base::async::channel<Input>();
    tx_ = ch.first;
    base::async::Receiver<Input> rx = std::move(ch.second);
    bell_ = std::make_shared<base::async::Doorbell>();
    // The bell is tied to the channel before either pump starts, so their first send already wakes
    // the loop.
    rx.ring_on_send(bell_);
    bus_pump_ = base::async::spawn(ex, pump_bus(std::move(listener), tx_));
    // The pump reports changes only, so the starting count has to be read here, before the pump
    // gets its copy of the receiver.
    gate_count_ = gate_.get_and_mark_seen();
    gate_pump_ = base::async::spawn(ex, pump_gate(gate_, tx_));
    for (;;) {
      // While a reload runs or a read mark is being written, the pending refresh is kept but its
      // deadline is ignored; the loop then sleeps until an input arrives.
      bool deadline_waited = pending_ && !reloading_ && gate_count_ == 0;
      if (deadline_waited && clock_->now() >= pending_->deadline) {
        co_await deadline_reached(ex);
        continue;
      }
      auto in = rx.try_recv();
      if (!in) {
        // Without a deadline to honour, the 24 hours are just a far limit for the sleep. Waking up
        // early or late does no harm, as each round tests the conditions again.
        auto until = deadline_waited ? pending_->deadline : clock_->now() + 24h;
        co_await bell_->wait_until(*clock_, until);
        continue;
      }
      bool go_on = co_await handle(*in);
      if (!go_on) break;
    }
  }

 private:
  void merge(base::Clock::Duration wait, Priority p, std::string trace_id) {
    PendingRefresh::merge(pending_, PendingRefresh{clock_->now() + wait, p, std::move(trace_id)});
  }
  // Example: if the last check started at 100 s and a hint at 105 s asks for 1.5 s, the deadline
  // is the later of 106.5 s and 115 s, so 115 s. Merging can still keep an earlier deadline that
  // was already pending.
  void merge_spaced(base::Clock::Duration wait, Priority p, std::string trace_id) {
    auto deadline = clock_->now() + wait;
    if (last_check_start_) deadline = std::max(deadline, *last_check_start_ + kCheckSpacing);
    PendingRefresh::merge(pending_, PendingRefresh{deadline, p, std::move(trace_id)});
  }
  // The one place where a deadline moves later: one due in 100 ms goes to 300 ms from now, one due
  // in 900 ms stays.
  void delay_pending() {
    if (pending_) pending_->deadline = std::max(pending_->deadline, clock_->now() + kSoon);
  }

  // The cached shell answer, parsed; none when absent, unreadable or damaged.
  asio::awaitable<std::optional<json>> cached_answer() {
    auto got = co_await s_->store()->list_cache_get("", std::string(kShellPath));
    if (!got || !got.value().row) co_return std::nullopt;
    const std::string& body = got.value().row->body_json;
    if (!base::json::nesting_within(body, kMaxDepth)) co_return std::nullopt;
    auto v = json::parse(body, nullptr, false);
    if (v.is_discarded()) co_return std::nullopt;
    co_return v;
  }
  // The result points into answer, so it is valid only while that object lives and its workspaces
  // array is not resized. Answers of an unexpected shape give null, and an entry without an id
  // never matches.
  static json* workspace_in(json& answer, const std::string& id) {
    if (!answer.is_object()) return nullptr;
    auto ws = answer.find("workspaces");
    if (ws == answer.end() || !ws->is_array()) return nullptr;
    for (auto& w : *ws) {
      if (w.is_object() && base::json::text_copy(w, "id") == id) return &w;
    }
    return nullptr;
  }
  // The cached flag of the space: none when the space or its flag is not there.
  asio::awaitable<std::optional<bool>> cached_unread(const std::string& id) {
    auto answer = co_await cached_answer();
    if (!answer) co_return std::nullopt;
    json* w = workspace_in(*answer, id);
    if (!w) co_return std::nullopt;
    auto u = w->find("unread");
    if (u == w->end() || !u->is_boolean()) co_return std::nullopt;
    co_return u->get<bool>();
  }
  asio::awaitable<bool> any_cached_unread() {
    auto answer = co_await cached_answer();
    if (!answer || !answer->is_object()) co_return false;
    auto ws = answer->find("workspaces");
    if (ws == answer->end() || !ws->is_array()) co_return false;
    for (auto& w : *ws) {
      if (!w.is_object()) continue;
      auto u = w.find("unread");
      if (u != w.end() && u->is_boolean() && u->get<bool>()) co_return true;
    }
    co_return false;
  }
  // Sets the cached flag; publishes the snapshot when it changed. True when it changed.
  asio::awaitable<bool> set_cached_unread(const std::string& id, bool unread) {
    auto answer = co_await cached_answer();
    if (!answer) co_return false;
    json* w = workspace_in(*answer, id);
    if (!w) co_return false;
    auto u = w->find("unread");
    // A flag that is missing or not a boolean is not equal to either value, so it is written and
    // counts as a change.
    if (u != w->end() && u->is_boolean() && u->get<bool>() == unread) co_return false;
    (*w)["unread"] = unread;
    auto put = co_await s_->store()->list_cache_put("", std::string(kShellPath), answer->dump());
    if (!put) co_return false;
    // The snapshot is built from the store after the write, so listeners get what was saved. If it
    // cannot be built nothing is emitted, yet the result is still true because the flag did
    // change.
    auto v = co_await cached_snapshot(s_);
    if (v) s_->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::shell_updated(rev, *v); });
    co_return true;
  }
  // None means that the rows could not be read, which is not the same as an empty list: callers
  // must not take a failed read for an inbox with nothing unread.
  asio::awaitable<std::optional<std::vector<json>>> inbox_rows(const std::string& ws) {
    auto rows = co_await s_->store()->inbox_rows(ws);
    if (!rows) co_return std::nullopt;
    co_return std::move(rows).value();
  }
  bool is_read_marked(const std::string& ws) const { return read_marked_.count(ws) != 0; }

  // False when the task ends. (No switch, no co_await inside a condition: g++ 12
  // miscompiles both in coroutines.)
  asio::awaitable<bool> handle(Input& in) {
    bool go_on = true;
    if (in.kind == Input::Kind::kBusClosed || in.kind == Input::Kind::kGateGone) {
      go_on = false;
    } else if (in.kind == Input::Kind::kLagged) {
      // Messages were lost, so the flags can no longer be followed step by step and a full reload
      // replaces them. This is skipped when no shell answer has been cached.
      bool exists = co_await cached_row_exists();
      if (exists) merge(kSoon, Priority::kReload, new_uuid_string());
    } else if (in.kind == Input::Kind::kGate) {
      gate_count_ = in.gate_count;
      // The count has just dropped to zero, so the refresh that was held back gets at least kSoon
      // more before it starts.
      if (gate_count_ == 0 && pending_ && !reloading_) delay_pending();
    } else if (in.kind == Input::Kind::kReloadDone) {
      go_on = co_await reload_finished(std::move(in.answer));
    } else {
      co_await on_event(*in.message);
    }
    co_return go_on;
  }
  // Whether this task marked the space read, or its cached flag is `unread`.
  asio::awaitable<bool> marked_or_flag(const std::string& ws, bool unread) {
    // Asked first because this task has itself set the flag of such a space to false, so the
    // cached flag alone would not show that it was unread before.
    if (is_read_marked(ws)) co_return true;
    bool flag = co_await cached_flag_is(ws, unread);
    co_return flag;
  }
  asio::awaitable<bool> marked_or_any_unread() {
    if (!read_marked_.empty()) co_return true;
    bool any = co_await any_cached_unread();
    co_return any;
  }
  asio::awaitable<bool> cached_row_exists() {
    auto got = co_await s_->store()->list_cache_get("", std::string(kShellPath));
    co_return got && got.value().row.has_value();
  }
  // An unknown flag equals neither value, so the result is false for both true and false.
  asio::awaitable<bool> cached_flag_is(const std::string& ws, bool unread) {
    auto flag = co_await cached_unread(ws);
    co_return flag && *flag == unread;
  }

  asio::awaitable<void> on_event(const bus::BusMessage& m) {
    const std::string& trace = m.trace_id;
    if (std::holds_alternative<bus::Resumed>(m.event)) {
      auto got = co_await s_->store()->list_cache_get("", std::string(kShellPath));
      if (!got || !got.value().row) co_return;
      int64_t now = std::max<int64_t>(now_ms(*clock_), 0);
      int64_t fetched = got.value().row->fetched_at;
      // A fetch time ahead of the clock counts as age 0 rather than as a negative age. Example:
      // with now at 100000 and the fetch at 30000 the age is 70000, which reaches the limit of
      // 60000 and asks for a reload.
      int64_t age = fetched > now ? 0 : now - fetched;
      if (age >= kStaleAfterMs) merge(kSoon, Priority::kReload, trace);
    } else if (std::holds_alternative<bus::HintsConnected>(m.event)) {
      auto got = co_await s_->store()->list_cache_get("", std::string(kShellPath));
      // The first connection reloads only if the row has fetch time 0 or the token is missing or
      // unverified. Any later connection reloads whenever a row is cached, since hints may have
      // been missed in between.
      bool seen = hints_seen_;
      hints_seen_ = true;
      if (!got || !got.value().row) co_return;
      if (got.value().row->fetched_at == 0 || seen) {
        merge(kSoon, Priority::kReload, trace);
        co_return;
      }
      if (!(s_->has_token() && !s_->has_unverified_token())) merge(kSoon, Priority::kReload, trace);
    } else if (auto* h = std::get_if<bus::HintReceived>(&m.event)) {
      co_await on_hint(h->hint, trace);
    } else if (auto* w = std::get_if<bus::WriteSucceeded>(&m.event)) {
      if (!w->workspace_id) co_return;
      const std::string& ws = *w->workspace_id;
      // Tested before the general "/read" suffix, which this path also has. Here unread rows in
      // the local inbox do not hold back the reload, while in the suffix case they do.
      if (w->path == "/api/app/activity/read") {
        bool hit = co_await marked_or_flag(ws, true);
        if (hit) merge(kSoon, Priority::kReload, trace);
      } else if (w->path.size() >= 5 && w->path.compare(w->path.size() - 5, 5, "/read") == 0) {
        auto rows = co_await inbox_rows(ws);
        if (rows && any_unread_row(*rows)) co_return;
        bool hit = co_await marked_or_flag(ws, true);
        if (hit) merge(kSoon, Priority::kReload, trace);
      }
    } else if (auto* ic = std::get_if<bus::InboxChanged>(&m.event)) {
      if (!ic->rows || !any_unread_row(*ic->rows)) co_return;
      // Raised before the first suspension, so an answer requested before this change is
      // recognised as older. The space leaves both sets because its flag is now known to be true
      // from local rows.
      ++change_count_;
      read_marked_.erase(ic->workspace_id);
      unread_candidates_.erase(ic->workspace_id);
      co_await set_cached_unread(ic->workspace_id, true);
    } else if (auto* rm = std::get_if<bus::ConversationReadMarked>(&m.event)) {
      ++change_count_;
      // Only a full reload is pushed back, to give the read mark time to reach the server; the
      // spaced checks keep their deadline.
      if (pending_ && pending_->priority == Priority::kReload) delay_pending();
      auto rows = co_await inbox_rows(rm->workspace_id);
      if (!rows || any_unread_row(*rows)) co_return;
      bool changed = co_await set_cached_unread(rm->workspace_id, false);
      // Recorded only if this task really turned the flag off, so that a failed write can later be
      // answered with a reload that corrects it.
      if (changed) read_marked_.insert(rm->workspace_id);
    } else if (auto* rf = std::get_if<bus::ReadWriteFailed>(&m.event)) {
      if (is_read_marked(rf->workspace_id)) merge(kSoon, Priority::kReload, trace);
    }
  }

  asio::awaitable<void> on_hint(const json& hint, const std::string& trace) {
    HintMeaning meaning = classify_hint(hint);
    if (auto* a = std::get_if<HintActivity>(&meaning)) {
      // A space already flagged unread gains nothing from more activity, so only spaces flagged
      // false, or marked read by this task, become candidates.
      bool hit = co_await marked_or_flag(a->workspace_id, false);
      if (hit) {
        unread_candidates_.insert(a->workspace_id);
        if (reloading_) hinted_while_reloading_.insert(a->workspace_id);
        merge_spaced(kUnreadWait, Priority::kCheckUnread, trace);
      }
      co_return;
    }
    auto* r = std::get_if<HintRead>(&meaning);
    if (!r) co_return;
    std::optional<std::string> found;
    std::vector<std::string> spaces;
    spaces = s_->known_workspaces();
    // A read hint names a stream but no space, so the local inbox rows of the known spaces are
    // searched and the first match is taken. Spaces whose rows cannot be read are passed over.
    for (const auto& ws : spaces) {
      auto rows = co_await inbox_rows(ws);
      if (!rows) continue;
      bool has = std::any_of(rows->begin(), rows->end(), [&](const json& row) { return row_matches_stream(row, r->stream_id); });
      if (has) {
        found = ws;
        break;
      }
    }
    if (!found) {
      // The stream is in no local inbox, so the space stays unknown. A spaced check is worth its
      // cost only if some space may be showing unread.
      bool hit = co_await marked_or_any_unread();
      if (hit) merge_spaced(kSoon, Priority::kCheckRead, trace);
      co_return;
    }
    bool hit = co_await marked_or_flag(*found, true);
    if (!hit) co_return;
    auto rows = co_await inbox_rows(*found);
    // The stream just read is left out of the test: if another row is still unread, the flag stays
    // true whatever the server says about this one. Rows that cannot be read do not stop the
    // reload.
    if (rows && any_unread_row(*rows, r->stream_id)) co_return;
    merge(kSoon, Priority::kReload, trace);
  }

  // Call it only with a pending refresh and no reload running. The request is taken out first,
  // then the checks look again at the cached flags, because events since the merge may have made
  // the fetch pointless; in that case nothing is started.
  asio::awaitable<void> deadline_reached(asio::any_io_executor ex) {
    PendingRefresh p = std::move(*pending_);
    pending_.reset();
    if (p.priority == Priority::kCheckUnread) {
      std::set<std::string> keep;
      // Iterating across the suspension is sound because the set is changed only by this same
      // coroutine, which handles no other input meanwhile.
      for (const auto& ws : unread_candidates_) {
        bool hit = co_await marked_or_flag(ws, false);
        if (hit) keep.insert(ws);
      }
      unread_candidates_ = std::move(keep);
      if (unread_candidates_.empty()) co_return;
    } else if (p.priority == Priority::kCheckRead) {
      bool hit = co_await marked_or_any_unread();
      if (!hit) co_return;
    }
    if (p.priority != Priority::kReload) last_check_start_ = clock_->now();
    reloading_ = true;
    // change_count_ is copied at this moment and marks the state of the inbox that the answer will
    // be measured against.
    reload_ = base::async::spawn(ex, reload_into(deps_.env, s_, std::move(p.trace_id), change_count_, tx_));
  }

  asio::awaitable<bool> reload_finished(std::optional<FetchedAnswer> got) {
    reloading_ = false;
    reload_ = {};
    // The answer may predate a message hinted while it was on its way: those
    // spaces stay candidates for their own check.
    std::set<std::string> hinted = std::move(hinted_while_reloading_);
    hinted_while_reloading_.clear();
    if (!got) co_return true;
    // The account was switched while the fetch ran, so its answer must not be written and the task
    // ends.
    if (!s_->is_current()) co_return false;
    if (deps_.accounts) apply_profile(*s_, got->answer, *deps_.accounts);
    // Example: a reload started at count 4 and the count is now 5, so the answer may lack that
    // change and is dropped in favour of a new reload. gate_ is also read directly to catch a read
    // mark whose input is still waiting in the queue. The token still counts as verified, since
    // the server answered it.
    if (got->change_count != change_count_ || gate_count_ != 0 || gate_.get() != 0) {
      s_->mark_token_verified();
      merge(kSoon, Priority::kReload, new_uuid_string());
      co_return true;
    }
    // Taken before mark_token_verified changes it, so that a first confirmation is published below
    // even if the stored answer is the same.
    bool was_confirmed = s_->has_token() && !s_->has_unverified_token();
    auto put = co_await s_->store()->list_cache_put("", std::string(kShellPath), got->answer.dump());
    if (!put) co_return true;
    s_->mark_token_verified();
    auto cached = co_await s_->store()->cached_workspaces();
    if (cached) {
      std::set<std::string> ids;
      for (const auto& w : cached.value())
        if (auto id = w.is_object() ? base::json::text_copy(w, "id") : std::nullopt) ids.insert(*id);
      s_->set_known_workspaces(std::move(ids));
    }
    // The stored flags now come from the server, so the local marks have no more use. Candidates
    // are replaced by the spaces hinted during the reload, whose check is still pending.
    read_marked_.clear();
    unread_candidates_ = std::move(hinted);
    if (put.value().changed != 0 || !was_confirmed) {
      // The snapshot also chooses the active space from the new list.
      auto v = co_await cached_snapshot(s_);
      if (v) s_->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::shell_updated(rev, *v); });
    }
    co_return true;
  }

  TaskDeps deps_;
  std::shared_ptr<scope::AccountScope> s_;
  std::shared_ptr<base::Clock> clock_;
  base::async::WatchReceiver<uint64_t> gate_;
  // The count as of the last change handled: a change not yet handled must
  // not start a reload its handling would have delayed.
  uint64_t gate_count_ = 0;
  base::async::Sender<Input> tx_;
  std::shared_ptr<base::async::Doorbell> bell_;
  base::async::Task bus_pump_, gate_pump_, reload_;

  // Spaces whose cached flag this task turned off. An entry leaves when new unread rows arrive or
  // a reload is stored.
  std::set<std::string> read_marked_;
  // Spaces hinted to have activity while not flagged unread; they are filtered again when the
  // kCheckUnread deadline comes.
  std::set<std::string> unread_candidates_;
  std::set<std::string> hinted_while_reloading_;  // spaces hinted since the running reload began
  std::optional<PendingRefresh> pending_;
  std::optional<base::Clock::TimePoint> last_check_start_;
  bool reloading_ = false;
  // Counts local inbox changes that a running reload may have missed. It is only ever compared for
  // equality.
  uint64_t change_count_ = 0;
  bool hints_seen_ = false;
};

}  // namespace

asio::awaitable<void> run(TaskDeps deps, std::shared_ptr<scope::AccountScope> s, bus::Receiver listener,
                          base::async::WatchReceiver<uint64_t> gate) {
  // The coroutine owns the loop, so returning from run destroys it and thereby aborts the pumps
  // and any running reload.
  auto loop = std::make_unique<Loop>(std::move(deps), std::move(s), std::move(gate));
  co_await loop->run(std::move(listener));
}

}  // namespace desktop_core::auth::shell
