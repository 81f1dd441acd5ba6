#pragma once
// The daemon's registry of agent sessions (`Manager`), their shared state
// (`Shared`), event emission and history, persistence, lookup, creation,
// configuration, prompts, close and idle collection.
//
// Locks: the session table's mutex may be held while a session's meta mutex
// is taken, never the reverse. A session's emit mutex is held while its event
// is numbered, stored and broadcast, so one session's events come out in one
// order. Emit holds it while `persist` takes the persist, table and meta
// mutexes to store the numbering mark, so nothing may take an emit mutex while
// holding one of those. A session's save mutex is taken before its emit mutex.
// No lock is held across a wait.
//
// Thread safety: every member may be called from any task on any thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/blocking.h"
#include "base/async/sync.h"
#include "base/clock.h"
#include "runner/config/status.h"
#include "base/error.h"
#include "runner/drivers/driver.h"
#include "runner/config/config.h"
#include "runner/config/session_meta.h"
#include "runner/config/session_params.h"
#include "runner/protocol/event.h"
#include "runner/session/catalog.h"
#include "runner/session/cmd.h"
#include "runner/session/history_text.h"

namespace runner::session {

using config::Config;
using config::Origin;
using config::SessionMeta;
using protocol::AgentEvent;
using protocol::EventEnvelope;

// A mutex that counts how often it was taken. Every change of a record is made
// under its lock, so a record whose lock was not taken since persist last looked
// cannot have changed, and persist need not compare it field by field.
class CountingMutex {
 public:
  void lock() {
    m_.lock();
    taken_.fetch_add(1, std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    taken_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void unlock() { m_.unlock(); }
  // For a reader that changes nothing: its lock is not counted, so the next
  // persist need not look at the record again.
  std::mutex& uncounted() { return m_; }
  // Exact while the caller holds the lock.
  uint64_t times_taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  std::mutex m_;
  std::atomic<uint64_t> taken_{0};
};

// One session's state, shared by its table entry, its runner and requests.
struct Shared {
  explicit Shared(SessionMeta m) : meta(std::move(m)), id(meta.id) {}

  CountingMutex meta_m;
  SessionMeta meta;
  // The session's id, which never changes: read without `meta_m`.
  const std::string& id;

  std::mutex history_m;  // the emit mutex: numbering, storing, broadcasting
  // None until first used (`Manager::loaded_history`): a stored session costs
  // its record alone until something reads or adds to its history.
  std::unique_ptr<std::deque<EventEnvelope>> history;
  // The bytes of the streamed text `history` holds (under history_m): a turn
  // that streams without end keeps only its newest text in memory.
  uint64_t history_text_bytes = 0;
  // The history file's text as last saved: the next save encodes only what
  // changed since. Under history_m; what it returns is read under save_m.
  HistoryText saved_text;
  // One save of this session at a time: the file ends as the latest history.
  std::mutex save_m;
  std::atomic<uint64_t> seq{0};
  // The numbering's high-water mark: sessions.json holds it as `last_seq`, and
  // no number above it has been given out. `seq_reserve` is what the next
  // persist stores (the mark to be), raised ahead of need.
  std::atomic<uint64_t> seq_mark{0};
  std::atomic<uint64_t> seq_reserve{0};

  // Where this record stands in the text of sessions.json as last written, and
  // the mark written with it: persist writes that text again while the record
  // and its mark are unchanged. Touched by persist alone, under the manager's
  // persist mutex.
  struct StoredText {
    uint64_t mark = 0;
    uint64_t lock_count = 0;  // `meta_m.times_taken()` when the record was last compared
    size_t placed = 0;        // its index in the manager's layout of that text
  };
  std::optional<StoredText> stored;

  // A copy of the record with `last_seq` the live counter.
  SessionMeta snapshot();
  template <class F>
  auto with_meta(F&& f) {
    std::lock_guard lk(meta_m);
    return f(meta);
  }
};

// A session's table entry. A stored session has no runner (`tx` empty) until
// something asks it to act: thousands of suspended sessions cost no tasks.
struct Handle {
  CmdSender tx;
  std::shared_ptr<Shared> shared;
  bool awake = false;
  // The session's name, kept here for lookups: a name lookup then takes no
  // record's lock (each lock counts as a change the next persist compares).
  std::optional<std::string> name;
};

// Everything the manager needs from outside, with defaults for the daemon.
struct ManagerOptions {
  std::filesystem::path home;                   // the runner home
  std::shared_ptr<base::Clock> clock;           // default: the system clock
  drivers::StartFn start;                        // how agents are started
  Catalog catalog = Catalog::standard();
  std::string brand_name;                       // default: the brand's display name
  std::chrono::seconds close_bound{10};         // longest wait for an agent to stop
  std::size_t hub_sessions = 1000;              // most sessions one hub keeps
  std::size_t hub_queued = 64;                  // most prompts waiting when a hub's joins them
};

class Manager;

// Which records `session.list` answers with. Unpaged: the records in the
// manager's order (latest activity first), as many as one reply holds. Paged
// (`limit` or `cursor` given): the newest created first, after the record the
// cursor names. Created times and ids never change, so across the pages every
// record that stays is listed exactly once, whatever is added or removed meanwhile.
struct ListQuery {
  bool paged = false;
  uint64_t limit = 0;  // records in a page; 0: the default
  std::optional<std::pair<uint64_t, std::string>> after;  // (created_at, id) the cursor names
};
// `session.list`'s parameters: {} or {"limit": n, "cursor": "..."}.
base::Result<ListQuery> read_list_query(const nlohmann::json& params);
// Empties what a hub never sees of a record: `extra_args`, `instructions`, `agent_home`.
void hide_from_hub(SessionMeta& m);

// Where sessions.json and the history files are written while sessions run.
base::async::BlockingPool& store_threads();

// A validated prompt; `start` records it and hands it to the runner.
struct PreparedPrompt {
  std::string session_id;
  std::string turn_id;
  std::string text;
  std::string mode;
  TurnLimit limit;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<Shared> shared;
  CmdSender tx;

  void start() &&;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Sessions whose events a sink sees, in emission order (called under the
  // session's emit mutex: it may hand the event on, even write it out, but must
  // never emit and never take the table, meta or persist mutexes). The envelope
  // lives for the call only: a sink keeps what it needs of it.
  using Sink = std::function<void(const EventEnvelope&)>;

  static std::shared_ptr<Manager> make(Config cfg, ManagerOptions opts, boost::asio::any_io_executor ex);
  ~Manager();

  // Registry and persistence.
  void load();
  void persist();
  std::shared_ptr<Shared> spawn_runner(SessionMeta meta);
  // Emission and history.
  void emit(const std::shared_ptr<Shared>& s, AgentEvent ev);
  // The envelopes after `after_seq`: with `limit` only the newest `limit` of them,
  // with `page` only the oldest `page` of what is left (oldest first always);
  // `more` tells whether the page left any out.
  base::Result<std::vector<EventEnvelope>> history(const std::string& ref, uint64_t after_seq,
                                                   std::optional<uint64_t> limit,
                                                   std::optional<uint64_t> page = std::nullopt,
                                                   bool* more = nullptr);
  // The same selection as the JSON text of the `session.history` result, written
  // straight from the stored envelopes without copying them: the array of
  // envelopes (the history file's form), or with `page` the page object
  // {"last_seq", "more", "events"}: the page's last seq (or `after_seq` when empty),
  // and whether envelopes follow it.
  base::Result<void> history_text(const std::string& ref, uint64_t after_seq, std::optional<uint64_t> limit,
                                  std::optional<uint64_t> page, std::string& out);
  void save_history(const std::shared_ptr<Shared>& s);
  // save_history, then persist when `and_sessions`, on the thread that stores
  // ahead of need: the caller waits, the runtime's thread does not.
  boost::asio::awaitable<void> save_off_runtime(std::shared_ptr<Shared> s, bool and_sessions);
  // persist, the same way.
  boost::asio::awaitable<void> persist_off_runtime();
  // `f` (a call that writes the store: create, configure) run the same way.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> off_runtime(F f) {
    co_return co_await store_threads().run(std::move(f));
  }
  std::filesystem::path history_path(const std::string& id) const;
  void add_sink(Sink sink);

  // Lookup and views.
  Config cfg() const;
  void set_cfg(Config c);
  // Moves at every `set_cfg`: a copy of `cfg()` taken after reading it is at
  // least that new, so a runner copies the (large) configuration only when it changed.
  uint64_t cfg_generation() const { return cfg_generation_.load(std::memory_order_acquire); }
  std::optional<std::string> resolve(const std::string& ref);
  // The session's entry with its runner, started here for a stored session.
  base::Result<std::pair<std::string, Handle>> handle(const std::string& ref);
  // The session's state alone: a stored session stays without a runner.
  base::Result<std::pair<std::string, std::shared_ptr<Shared>>> find(const std::string& ref);
  base::Result<std::string> resolve_for(const std::string& ref, const Origin& origin);
  bool visible_to(const std::string& id, const Origin& origin);
  base::Result<SessionMeta> get(const std::string& ref);
  std::vector<SessionMeta> list();
  // `session.list`'s result for `origin` as JSON text: unpaged an array of
  // records; paged {"sessions": [...], "next": cursor or null}. Either way within
  // a reply's bound: a page that reaches it ends early, with its `next`.
  // Unpaged past that bound: the paged form's first page of the bound's size,
  // with "truncated": true and "total", the count of records the caller may see.
  base::Result<void> list_text(const Origin& origin, const ListQuery& q, std::string& out);
  // Calls `f(id, record)` for each session under the table's lock and the
  // record's, copying nothing; `awake_only`: only the sessions with a runner
  // (a stored one has no live agent). `f` takes no lock of the manager.
  template <class F>
  void each_record(F&& f, bool awake_only = false) {
    std::lock_guard lk(table_m_);
    for (auto& [id, h] : table_) {
      if (awake_only && !h.awake) continue;
      std::lock_guard mk(h.shared->meta_m.uncounted());
      f(id, std::as_const(h.shared->meta));
    }
  }
  uint64_t live_count();
  void set_status(const std::shared_ptr<Shared>& s, config::SessionStatus status);
  base::Result<void> warm(const std::string& ref);
  base::Result<void> abort(const std::string& ref);
  void suspend(const std::string& ref);
  bool evict_one(const std::string& spare_id);

  // Creation, configuration, prompts.
  base::Result<SessionMeta> create(config::CreateParams p);
  base::Result<SessionMeta> configure(const std::string& ref, const config::ConfigureParams& p);
  // Same, for a caller: a hub may not raise access above its link's, and
  // below "full" changes only the sessions it created.
  base::Result<SessionMeta> configure_as(const std::string& ref, const config::ConfigureParams& p,
                                         const Origin& origin);
  // Whether `origin` may configure or close the session: local callers and
  // hubs at "full" always; other hubs only the sessions they created.
  base::Result<void> hub_may_change(const std::string& ref, const Origin& origin);
  // A hub's prompt gets its link's access as the turn's limit, and is refused
  // where the session's agent cannot be kept to that limit.
  base::Result<PreparedPrompt> prepare_prompt(const std::string& ref, std::string text,
                                              std::optional<std::string> mode,
                                              std::optional<std::string> turn_id,
                                              const Origin& origin = Origin::local());
  base::Result<nlohmann::json> prompt(const std::string& ref, std::string text,
                                      std::optional<std::string> mode, std::optional<std::string> turn_id,
                                      const Origin& origin = Origin::local());
  base::Result<std::pair<SessionMeta, PreparedPrompt>> prepare_turn(config::TurnParams p);

  // Close and collection.
  boost::asio::awaitable<base::Result<void>> close(const std::string& ref);
  boost::asio::awaitable<nlohmann::json> gc(bool idle);
  // Closes every runner (each wait bounded), then stores each session's exact
  // last event number: the next start numbers on from it.
  boost::asio::awaitable<void> shutdown_all();

  // For the runner.
  base::Clock& clock() { return *opts_.clock; }
  const ManagerOptions& options() const { return opts_; }
  base::async::Semaphore& live_slots() { return *live_; }
  uint64_t next_generation() { return generation_.fetch_add(1); }
  bool claude_use_login() const { return claude_login_.load(); }
  // Stored in state.json on the store's threads.
  boost::asio::awaitable<void> set_claude_use_login();
  boost::asio::any_io_executor executor() const { return ex_; }
  // Waits until every runner task has returned.
  boost::asio::awaitable<void> join_runners();
  size_t runner_count() const;

 private:
  base::Result<void> list_capped(const Origin& origin, size_t total, std::string& out);
  Manager(Config cfg, ManagerOptions opts, boost::asio::any_io_executor ex);
  // `expect_active`: close only if the session is still idle and untouched
  // since that `last_active_at` (the collector's re-check). `store`: false when
  // the caller stores sessions.json (and removes the history files) once for many removals.
  boost::asio::awaitable<base::Result<void>> close_impl(const std::string& ref,
                                                        std::optional<uint64_t> expect_active, bool store = true);
  void abort_runner(const std::string& id);
  // Starts the runner of a stored session (under `table_m_`).
  void wake_locked(const std::string& id, Handle& h);
  // Sends `c` to the session's runner when it has one: a stored session has
  // no agent to suspend or restart.
  void send_if_awake(const std::string& id, Cmd c);
  // Closes a session that has no runner; false when it has one now.
  bool close_stored(const std::string& id, std::optional<uint64_t> expect_active, base::Result<void>& out);
  // The session's history, read from its file at first use (under its emit
  // mutex). Turns its file leaves open (the daemon ended during them) end there;
  // `ended` tells whether any did (the caller stores the history once unlocked).
  std::deque<EventEnvelope>& loaded_history(const std::shared_ptr<Shared>& s, bool* ended = nullptr);
  // Its parts: the file read into `history` (the turns it leaves open
  // returned), and the end of each of those turns emitted.
  std::vector<std::string> read_history_file(const std::shared_ptr<Shared>& s);
  void end_open_turns(const std::shared_ptr<Shared>& s, const std::vector<std::string>& open);
  // emit, under the session's emit mutex. `reserve` false: the number need not
  // be stored first (the session is gone from the table and can never number again).
  void emit_locked(const std::shared_ptr<Shared>& s, AgentEvent ev, bool reserve = true);
  std::optional<std::string> resolve_locked(const std::string& ref);
  base::Result<TurnLimit> turn_limit(const SessionMeta& m, const Origin& origin);
  // Keeps the stored numbering mark ahead of the session's next number (under its emit mutex).
  void reserve_seq(const std::shared_ptr<Shared>& s);

  ManagerOptions opts_;
  boost::asio::any_io_executor ex_;
  std::unique_ptr<base::async::Semaphore> live_;
  mutable std::shared_mutex cfg_m_;
  Config cfg_;
  // What emit reads of the configuration, stored by `set_cfg` beside `cfg_`: an
  // emit takes no configuration lock. Each limit stands alone, so a reload
  // seen halfway by one emit is harmless.
  std::atomic<uint64_t> history_limit_{0}, history_image_limit_{0};
  std::atomic<uint64_t> cfg_generation_{0};
  std::mutex table_m_;
  std::unordered_map<std::string, Handle> table_;
  std::mutex create_m_;  // one creation at a time decides on a name
  std::atomic<uint64_t> generation_{1};
  std::atomic<bool> claude_login_{false};
  std::mutex sinks_m_;  // one `add_sink` at a time
  // Every list `add_sink` made, kept for the manager's life (a few sinks, added at
  // start-up): an emit reads the newest through `sinks_` with no lock and no count,
  // and a list it still walks is never freed under it.
  std::vector<std::unique_ptr<const std::vector<Sink>>> sink_lists_;
  std::atomic<const std::vector<Sink>*> sinks_{nullptr};
  std::mutex persist_m_;  // one write of sessions.json at a time, newest snapshot last
  std::string persist_text_;  // under persist_m_: the last text written, its buffer reused
  // Under persist_m_: where each record stands in `persist_text_`, in its order.
  struct PlacedRecord {
    const Shared* s;
    size_t offset, size;
  };
  std::vector<PlacedRecord> persist_layout_;
  std::atomic<bool> persist_dirty_{false};
  std::atomic<bool> loading_{false};  // load's own events reach nobody: no mark is stored for them
  std::shared_ptr<struct RunnerGroup> runners_;
};

// A session is busy while starting, running or waiting, with prompts queued
// or with a background task running.
bool is_idle(const SessionMeta& m);
bool can_see(const Origin& origin, const SessionMeta& m);
// True for the texts that mean the agent's API credentials were refused.
bool is_credential_conflict(std::string_view text);
// The most of a turn's answer kept: its newest text, as a history keeps it.
inline constexpr size_t kAnswerBytes = 4u << 20;
// The turn's final answer (only for "completed"), its last `kAnswerBytes` at most.
std::optional<std::string> final_text(const std::string& outcome, const std::optional<std::string>& text,
                                      const std::string& collected);
// Appends `more` to a turn's collected text, keeping at most twice
// `kAnswerBytes` of its newest text (whole characters).
void collect_answer(std::string& collected, std::string_view more);

// The runner task of one session.
boost::asio::awaitable<void> run_session(std::shared_ptr<Manager> m, std::shared_ptr<Shared> s, CmdReceiver rx);

}  // namespace runner::session
