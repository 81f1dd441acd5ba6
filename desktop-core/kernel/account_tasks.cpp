#include "desktop-core/kernel/account_tasks.h"

#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/model/stream_id.h"

namespace desktop_core::scope {

namespace asio = boost::asio;

namespace {
std::shared_ptr<ports::AccountWork> work_of(const AccountScope& s) { return s.kernel()->deps.account_work; }
}  // namespace

AccountTaskState& task_state(const AccountScope& s) { return *s.state<AccountTaskState>(); }

void spawn_outbox_sender(const std::shared_ptr<AccountScope>& s, std::string workspace_id,
                         const std::string& stream_key) {
  auto work = work_of(*s);
  auto ws = s->entered_workspace(workspace_id);
  if (!work || !ws) return;
  auto claim = claim_key(task_state(*s).in_flight_sends, stream_key);
  if (!claim) return;  // a sender for this conversation runs
  auto task = [](std::shared_ptr<AccountScope> sc, std::shared_ptr<ports::AccountWork> w, std::string wid,
                 std::string key, KeyClaim held) -> asio::awaitable<void> {
    co_await w->send_outbox(sc, wid, key);
    (void)held;
  };
  s->spawn(ws->cancel_token, task(s, work, std::move(workspace_id), stream_key, std::move(*claim)));
}

void spawn_outbox_settle(const std::shared_ptr<AccountScope>& s, ports::OutboxSettle why,
                         std::optional<std::string> workspace_id) {
  auto work = work_of(*s);
  if (!work) return;
  s->spawn(s->cancel_token(), work->settle_outbox(s, why, std::move(workspace_id)));
}

void spawn_history_load(const std::shared_ptr<AccountScope>& s, const std::string& workspace_id) {
  auto work = work_of(*s);
  auto ws = s->entered_workspace(workspace_id);
  if (!work || !ws) return;
  {
    auto& tasks = task_state(*s);
    std::lock_guard lk(tasks.prefetched_m);
    if (!tasks.prefetched.insert(workspace_id).second) return;  // once per space and scope
  }
  auto task = [](std::shared_ptr<AccountScope> sc, std::shared_ptr<ports::AccountWork> w,
                 std::string wid) -> asio::awaitable<void> {
    co_await sc->kernel()->deps.clock->sleep(std::chrono::milliseconds(800));
    co_await w->prefetch_history(sc, wid);
  };
  s->spawn(ws->cancel_token, task(s, work, workspace_id));
}

namespace {

// One read-mark write in flight on the scope's count: raised when made,
// lowered (not below 0) when dropped, however the task ends; the shell task
// waits for the count to come back to 0.
class ReadMarkHold {
 public:
  explicit ReadMarkHold(std::shared_ptr<AccountScope> s) : s_(std::move(s)) {
    task_state(*s_).read_state.modify([](uint64_t& v) {
      if (v == UINT64_MAX) return false;
      ++v;
      return true;
    });
  }
  ReadMarkHold(ReadMarkHold&& o) noexcept : s_(std::move(o.s_)) {}
  ReadMarkHold& operator=(ReadMarkHold&&) = delete;
  ~ReadMarkHold() {
    if (!s_) return;
    task_state(*s_).read_state.modify([](uint64_t& v) {
      if (v == 0) return false;
      --v;
      return true;
    });
  }

 private:
  std::shared_ptr<AccountScope> s_;
};

}  // namespace

void spawn_mark_read(const std::shared_ptr<AccountScope>& s, std::vector<std::string> texts) {
  // The account shell task hears of it at once, before the server answers.
  ReadMarkHold hold(s);
  auto work = work_of(*s);
  if (!work) return;
  auto task = [](std::shared_ptr<AccountScope> sc, std::shared_ptr<ports::AccountWork> w, std::vector<std::string> t,
                 ReadMarkHold h) -> asio::awaitable<void> {
    co_await w->mark_read(sc, std::move(t));
  };
  s->spawn(s->cancel_token(), task(s, work, std::move(texts), std::move(hold)));
}

std::optional<nlohmann::json> preference_body(std::string_view row_key, std::optional<bool> pinned,
                                              std::optional<bool> muted) {
  auto key = StreamId::parse(row_key);
  if (!key) return std::nullopt;
  std::string_view kind = key->kind;
  if (kind != "agent" && kind != "group" && kind != "direct") return std::nullopt;
  nlohmann::json body{{"kind", std::string(kind)}, {"id", std::string(key->rest)}};
  if (pinned) body["pinned_override"] = *pinned;
  if (muted) body["muted"] = *muted;
  return body;
}

void spawn_set_preference(const std::shared_ptr<AccountScope>& s, std::string workspace_id, std::string_view row_key,
                          std::optional<bool> pinned, std::optional<bool> muted) {
  auto body = preference_body(row_key, pinned, muted);
  auto work = work_of(*s);
  if (!body || !work) return;
  auto task = [](std::shared_ptr<AccountScope> sc, std::shared_ptr<ports::AccountWork> w, std::string wid,
                 nlohmann::json b) -> asio::awaitable<void> { co_await w->set_preference(sc, wid, std::move(b)); };
  s->spawn(s->cancel_token(), task(s, work, std::move(workspace_id), std::move(*body)));
}

void spawn_account_shell(const std::shared_ptr<AccountScope>& s) {
  auto work = work_of(*s);
  if (!work) return;
  auto listener = s->bus().subscribe();  // both made now: nothing published later is missed
  auto read_state = task_state(*s).read_state.subscribe();
  auto task = [](std::shared_ptr<AccountScope> sc, std::shared_ptr<ports::AccountWork> w, bus::Receiver l,
                 base::async::WatchReceiver<uint64_t> r) -> asio::awaitable<void> {
    co_await w->account_shell(sc, std::move(l), std::move(r));
  };
  s->spawn(s->cancel_token(), task(s, work, std::move(listener), std::move(read_state)));
}

std::string reaction_surface(const std::optional<std::string>& source) {
  if (source && (*source == "chip" || *source == "panel")) return *source;
  return "bar";
}

void spawn_reaction(const std::shared_ptr<AccountScope>& s, std::array<std::string, 4> texts, std::string surface) {
  auto work = work_of(*s);
  if (!work) return;
  s->spawn(s->cancel_token(), work->react(s, std::move(texts), std::move(surface)));
}

void spawn_upload(const std::shared_ptr<AccountScope>& s, const std::shared_ptr<StagedRegistry>& area,
                  std::string stream_key, std::string text, nlohmann::json value, const std::vector<std::string>& ids) {
  auto work = work_of(*s);
  if (!work || !area) return;
  std::vector<std::pair<std::string, StagedAttachment>> found;
  for (const auto& id : ids)
    if (auto entry = area->find(id)) found.emplace_back(id, std::move(*entry));
  if (found.empty()) return;  // cancelled or finished meanwhile
  s->spawn(area->token(), work->upload(s->kernel(), s, area, std::move(stream_key), std::move(text), std::move(value),
                                       std::move(found)));
}

void spawn_eviction(const std::shared_ptr<AccountScope>& s) {
  auto work = work_of(*s);
  if (!work) return;
  s->spawn(s->cancel_token(), work->evict_messages(s));
}

void spawn_message_topics(const std::shared_ptr<AccountScope>& s) {
  auto work = work_of(*s);
  if (!work) return;
  s->spawn(s->cancel_token(), work->message_topics(s, s->bus().subscribe()));
}

}  // namespace desktop_core::scope
