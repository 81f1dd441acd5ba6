#include "runner/session/manager.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/files/env.h"
#include "base/async/blocking.h"
#include "base/async/task.h"
#include "base/async/timeout.h"
#include "base/home.h"
#include "runner/config/access.h"
#include "runner/config/status.h"
#include "base/json/json.h"
#include "base/utf8.h"
#include "runner/brand/brand.h"
#include "runner/config/daemon_log.h"
#include "runner/config/home.h"
#include "runner/config/keep_aside.h"
#include "runner/protocol/wire.h"
#include "runner/session/saturate.h"
#include "runner/session/manager_internal.h"

namespace runner::session {

namespace fs = std::filesystem;
using base::Error;
using base::make_error;
using base::Result;

struct RunnerGroup {
  std::mutex m;
  std::unordered_map<std::string, std::vector<base::async::Task>> tasks;  // by session id
};

static uint64_t wall(base::Clock& c) { return c.epoch_ms(); }

SessionMeta Shared::snapshot() {
  std::lock_guard lk(meta_m.uncounted());
  SessionMeta m = meta;
  m.last_seq = seq.load();
  return m;
}

bool is_idle(const SessionMeta& m) {
  using config::SessionStatus;
  auto status = config::parse_session_status(m.status);
  if (status == SessionStatus::Starting || status == SessionStatus::Running || status == SessionStatus::Waiting)
    return false;
  if (m.queued > 0) return false;
  for (const auto& t : m.tasks)
    if (config::parse_task_status(t.status) == config::TaskStatus::Running) return false;
  return true;
}

bool can_see(const Origin& o, const SessionMeta& m) {
  if (o.is_local()) return true;
  if (m.visibility == "local") return false;
  if (m.origin == o.url) return true;
  return o.share_local && m.origin == "local";
}

bool is_credential_conflict(std::string_view text) {
  std::string t(text);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&](const char* p) { return t.find(p) != std::string::npos; };
  return has("credit balance is too low") || (has("connectors are disabled because") && has("auth source")) ||
         has("invalid api key") || has("invalid x-api-key");
}

namespace {
// The last `most` bytes of `s` or fewer, starting at a character.
std::string_view newest(std::string_view s, size_t most) {
  if (s.size() <= most) return s;
  size_t from = s.size() - most;
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  return s.substr(from);
}
}  // namespace

std::optional<std::string> final_text(const std::string& outcome, const std::optional<std::string>& text,
                                      const std::string& collected) {
  if (outcome != "completed") return std::nullopt;
  std::string_view cand = (text && !base::utf8::is_blank(*text)) ? std::string_view(*text) : collected;
  auto t = base::utf8::trim(newest(cand, kAnswerBytes));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void collect_answer(std::string& collected, std::string_view more) {
  if (more.size() >= 2 * kAnswerBytes) {
    collected.assign(newest(more, kAnswerBytes));
    return;
  }
  collected.append(more);
  // Cut back to the newest half when past the bound: each byte is moved about once.
  if (collected.size() > 2 * kAnswerBytes) collected.erase(0, collected.size() - newest(collected, kAnswerBytes).size());
}

// ---- construction, configuration ----

Manager::Manager(Config cfg, ManagerOptions opts, boost::asio::any_io_executor ex)
    : opts_(std::move(opts)), ex_(std::move(ex)), cfg_(std::move(cfg)), runners_(std::make_shared<RunnerGroup>()) {
  history_limit_ = cfg_.history_limit;
  history_image_limit_ = cfg_.history_image_limit;
  sink_lists_.push_back(std::make_unique<const std::vector<Sink>>());
  sinks_ = sink_lists_.back().get();
  if (!opts_.clock) opts_.clock = base::Clock::system();
  if (opts_.home.empty()) opts_.home = config::home();
  if (opts_.brand_name.empty()) opts_.brand_name = brand::get().display_name;
  live_ = std::make_unique<base::async::Semaphore>(cfg_.max_live ? cfg_.max_live : 1);
  auto text = config::read_text_file(opts_.home / "state.json");
  if (text) {
    // The kit's reader: bounded in depth, unlike nlohmann's parser.
    if (auto j = base::json::parse_value(*text); j && j->is_object()) {
      auto it = j->find("claude_use_login");
      if (it != j->end() && it->is_boolean()) claude_login_ = it->get<bool>();
    }
  }
}

Manager::~Manager() = default;

std::shared_ptr<Manager> Manager::make(Config cfg, ManagerOptions opts, boost::asio::any_io_executor ex) {
  return std::shared_ptr<Manager>(new Manager(std::move(cfg), std::move(opts), std::move(ex)));
}

Config Manager::cfg() const {
  std::shared_lock lk(cfg_m_);
  return cfg_;
}
void Manager::set_cfg(Config c) {
  std::unique_lock lk(cfg_m_);
  history_limit_.store(c.history_limit, std::memory_order_relaxed);
  history_image_limit_.store(c.history_image_limit, std::memory_order_relaxed);
  cfg_ = std::move(c);
  cfg_generation_.fetch_add(1, std::memory_order_release);
}



// ---- registry and persistence ----

std::shared_ptr<Shared> Manager::spawn_runner(SessionMeta meta) {
  std::string id = meta.id;
  auto s = std::make_shared<Shared>(std::move(meta));
  s->history = std::make_unique<std::deque<EventEnvelope>>();  // a new session has no history file to read
  std::lock_guard lk(table_m_);
  auto& h = table_[id];
  h = Handle{{}, s, false, s->meta.name};
  wake_locked(id, h);
  return s;
}

void Manager::wake_locked(const std::string& id, Handle& h) {
  if (h.awake) return;
  auto [tx, rx] = base::async::channel<Cmd>();
  h.tx = std::move(tx);
  h.awake = true;
  // The runner's body starts after a post: nothing of it runs under the table's lock.
  auto task = base::async::spawn(ex_, run_session(shared_from_this(), h.shared, std::move(rx)));
  std::lock_guard lk(runners_->m);
  auto& v = runners_->tasks[id];
  std::erase_if(v, [](const base::async::Task& t) { return t.done(); });
  v.push_back(std::move(task));
}

void Manager::send_if_awake(const std::string& id, Cmd c) {
  std::lock_guard lk(table_m_);
  if (auto it = table_.find(id); it != table_.end() && it->second.awake) (void)it->second.tx.send(std::move(c));
}

boost::asio::awaitable<void> Manager::join_runners() {
  std::vector<base::async::Task> all;
  {
    std::lock_guard lk(runners_->m);
    for (auto& [id, v] : runners_->tasks)
      for (auto& t : v) all.push_back(t);
  }
  for (auto& t : all) co_await t.join();
}

size_t Manager::runner_count() const {
  std::lock_guard lk(runners_->m);
  size_t n = 0;
  for (auto& [id, v] : runners_->tasks)
    for (auto& t : v) n += t.done() ? 0 : 1;
  return n;
}

namespace {
// The streamed text a session keeps in memory (and in its history file), and
// the most one kept text event grows to by merging: past these the oldest
// events go, as past the history's count, whatever one turn streams.
constexpr uint64_t kHistoryTextBytes = 32u << 20;
constexpr size_t kMergedTextBytes = 4u << 20;

uint64_t text_bytes(const EventEnvelope& e) {
  const auto* td = e.event.get<AgentEvent::TextDelta>();
  return td ? td->text.size() : 0;
}

}  // namespace

static uint64_t plus_block(uint64_t v) { return v > UINT64_MAX - kSeqBlock ? UINT64_MAX : v + kSeqBlock; }

void Manager::load() {
  auto path = opts_.home / "sessions.json";
  if (!base::files::path_exists(path)) return;
  loading_ = true;
  struct LoadingFlag {
    std::atomic<bool>& flag;
    ~LoadingFlag() { flag = false; }
  } loading_flag{loading_};
  auto loaded = config::load_sessions_file(path);
  uint64_t now = wall(*opts_.clock);
  std::vector<std::pair<std::shared_ptr<Shared>, std::vector<protocol::BackgroundTask>>> stopped;
  {
    std::lock_guard lk(table_m_);
    table_.reserve(table_.size() + loaded.sessions.size());
    for (auto& rec : loaded.sessions) {
      rec.status = config::status_word(config::SessionStatus::Suspended);
      rec.live = false;
      rec.queued = 0;
      rec.pending_approvals = 0;
      auto changed = config::tasks_stopped(rec, now);
      if (changed) rec.tasks = *changed;
      // The record moves in whole, its history and runner come at first use:
      // a stored session costs what its record costs.
      std::string id = rec.id;
      auto s = std::make_shared<Shared>(std::move(rec));
      s->seq = s->meta.last_seq;
      s->seq_mark = s->meta.last_seq;
      s->seq_reserve = s->meta.last_seq;
      if (changed) stopped.emplace_back(s, std::move(*changed));
      auto name = s->meta.name;
      table_[id] = Handle{{}, std::move(s), false, std::move(name)};
    }
  }
  const bool any = !loaded.sessions.empty();
  std::vector<SessionMeta>().swap(loaded.sessions);
  for (auto& [s, tasks] : stopped) {
    emit(s, AgentEvent::Tasks{std::move(tasks)});
    save_history(s);
  }
  if (any) persist();
}

static bool persist_failed(const Error& e) {
  config::daemon_log::write("WARN", "session", fmt::format("persist failed (will retry): {:#}", e));
  return false;
}

static bool write_sessions_text(const fs::path& home, const std::string& text) {
  (void)base::files::make_dirs(home);
  auto r = config::write_private(home / "sessions.json", text);
  return r ? true : persist_failed(r.error());
}

static void raise_to(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

// Where sessions.json and the history files are written while sessions run:
// threads of their own, never the runtime's. The daemon's runtime wakes no
// second thread while one runs a handler, so a write waiting in its fsync there
// (hundreds of milliseconds on a busy disk) would hold up every session's
// events meanwhile. Never destroyed: a store may still be running when the
// process ends.
base::async::BlockingPool& store_threads() {
  static auto* pool = new base::async::BlockingPool(2);
  return *pool;
}


void Manager::persist() {
  // One writer at a time, each with a snapshot taken after the previous write:
  // the file always ends up holding the newest state. Each record is looked at
  // under its own lock: nothing is done when the lock was not taken since the
  // last look, and otherwise its text is made there (no copy of the record) and
  // compared with its place in the last text. No sorting: the file's order is free.
  std::lock_guard plk(persist_m_);
  constexpr size_t npos = static_cast<size_t>(-1);
  struct Item {
    std::shared_ptr<Shared> s;
    uint64_t mark = 0, taken = 0;
    size_t placed;  // where it stands in `persist_layout_`, or npos: not written yet
    size_t text = npos, size = 0;  // its new text in `fresh`, or npos: as placed
  };
  std::vector<Item> items;
  {
    std::lock_guard lk(table_m_);
    items.reserve(table_.size());
    for (auto& [id, h] : table_) items.push_back(Item{h.shared, 0, 0, h.shared->stored ? h.shared->stored->placed : npos});
  }
  auto placed_text = [this](size_t at) {
    return std::string_view(persist_text_).substr(persist_layout_[at].offset, persist_layout_[at].size);
  };
  // The changed records' texts, one after another in one buffer: given back
  // whole, where a string for each would leave a hole in the heap for each.
  std::string fresh;
  size_t changed = 0;
  for (auto& item : items) {
    Shared& s = *item.s;
    std::lock_guard mlk(s.meta_m);
    // The mark, not the counter: after a crash, numbering resumes past every number sent.
    item.mark = std::max({s.seq.load(), s.seq_mark.load(), s.seq_reserve.load()});
    item.taken = s.meta_m.times_taken();
    // Untouched when the only lock since the last look is this one.
    if (s.stored && s.stored->lock_count + 1 == item.taken && s.stored->mark == item.mark) continue;
    const size_t at = fresh.size();
    if (auto r = config::SessionsText::append_record(fresh, s.meta, item.mark); !r) {
      persist_dirty_ = !persist_failed(r.error());
      return;
    }
    if (item.placed != npos && placed_text(item.placed) == std::string_view(fresh).substr(at)) {
      fresh.resize(at);  // looked at, not changed
      continue;
    }
    item.text = at;
    item.size = fresh.size() - at;
    ++changed;
  }
  auto text_of = [&](const Item& item) {
    return item.text != npos ? std::string_view(fresh).substr(item.text, item.size) : placed_text(item.placed);
  };
  // The same records in the same order as last time, few of them changed: only
  // those are put in place in the last text. The others are not read again (a
  // thousand records scattered in memory cost more to visit than to copy).
  constexpr size_t kFewChanged = 8;
  bool same = !persist_text_.empty() && persist_layout_.size() == items.size() && changed <= kFewChanged;
  for (size_t k = 0; same && k < items.size(); ++k) same = items[k].placed == k;
  const bool unchanged = same && changed == 0;
  if (same) {
    for (size_t k = items.size(); k-- > 0;) {
      if (items[k].text == npos) continue;
      std::string_view rec = text_of(items[k]);
      auto& at = persist_layout_[k];
      persist_text_.replace(at.offset, at.size, rec);
      auto delta = static_cast<std::ptrdiff_t>(rec.size()) - static_cast<std::ptrdiff_t>(at.size);
      at.size = rec.size();
      for (size_t j = k + 1; j < items.size(); ++j) persist_layout_[j].offset += delta;
    }
  } else {
    size_t bytes = 4;
    for (auto& item : items) bytes += text_of(item).size() + 4;
    config::SessionsText text;
    text.reserve(bytes);
    std::vector<PlacedRecord> layout;
    layout.reserve(items.size());
    for (auto& item : items) {
      auto rec = text_of(item);
      text.add_record(rec);
      layout.push_back(PlacedRecord{item.s.get(), text.size() - rec.size(), rec.size()});
    }
    persist_text_ = std::move(text).take();
    persist_layout_ = std::move(layout);
  }
  // Each record's text is kept once, in the file's text: a record remembers only its place.
  for (size_t k = 0; k < items.size(); ++k) items[k].s->stored = Shared::StoredText{items[k].mark, items[k].taken, k};
  // Nothing changed since a write that went through: the file holds this already.
  if (unchanged && !persist_dirty_) return;
  persist_dirty_ = !write_sessions_text(opts_.home, persist_text_);
  if (!persist_dirty_)
    for (auto& item : items) raise_to(item.s->seq_mark, item.mark);
}

void Manager::reserve_seq(const std::shared_ptr<Shared>& s) {
  uint64_t next = s->seq.load() + 1;
  uint64_t mark = s->seq_mark.load();
  if (next > mark) {
    // The number would pass the stored mark: store a new one before it goes out.
    raise_to(s->seq_reserve, plus_block(next - 1));
    persist();
    // A failed write was logged; go on rather than write again for every event.
    raise_to(s->seq_mark, s->seq_reserve.load());
  } else if (mark - next < kSeqBlock / 2 && s->seq_reserve.load() <= mark) {
    // Half the block is used: store the next one in the background, well ahead
    // of need, so that emit seldom waits for a write.
    raise_to(s->seq_reserve, plus_block(mark));
    boost::asio::co_spawn(
        ex_,
        [self = shared_from_this()]() -> boost::asio::awaitable<void> {
          co_await store_threads().run([&self] { self->persist(); });
        },
        boost::asio::detached);
  }
}

// ---- emission and history ----

fs::path Manager::history_path(const std::string& id) const { return opts_.home / "history" / (id + ".json"); }

void Manager::add_sink(Sink sink) {
  std::lock_guard lk(sinks_m_);
  auto next = std::make_unique<std::vector<Sink>>(*sink_lists_.back());
  next->push_back(std::move(sink));
  sink_lists_.push_back(std::move(next));
  sinks_.store(sink_lists_.back().get(), std::memory_order_release);
}

namespace {
// Adds an event that went out to its session's history in memory (under the history lock).
void keep_in_history(Shared& s, EventEnvelope&& env, uint64_t limit, uint64_t image_limit) {
  auto& h = *s.history;
  const auto* td = env.event.get<AgentEvent::TextDelta>();
  bool merged = false;
  if (td && !h.empty()) {
    if (auto* last = h.back().event.get<AgentEvent::TextDelta>();
        last && last->phase == td->phase && last->text.size() + td->text.size() <= kMergedTextBytes) {
      s.saved_text.changed(h.back().seq);
      last->text += td->text;
      s.history_text_bytes += td->text.size();
      h.back().seq = env.seq;
      h.back().ts = env.ts;
      merged = true;
    }
  }
  const auto* te = env.event.get<AgentEvent::ToolEnd>();
  const bool images = te && !te->images.empty() && !merged;
  if (!merged && !env.event.is<AgentEvent::Heartbeat>()) {
    // What is stored must read back at the next start: an event nested past the
    // history's bound is sent but not kept.
    if (protocol::fits_history(env.event)) {
      s.history_text_bytes += text_bytes(env);
      h.push_back(std::move(env));
    } else
      config::daemon_log::write("WARN", "session",
                        fmt::format("event too deeply nested to keep in the history: session={} seq={} kind={}",
                                    env.session_id, env.seq, env.event.kind_name()));
  }
  while (h.size() > limit || (h.size() > 1 && s.history_text_bytes > kHistoryTextBytes)) {
    s.history_text_bytes -= text_bytes(h.front());
    h.pop_front();
  }
  if (images) {
    uint64_t counted = 0;
    for (auto it = h.rbegin(); it != h.rend(); ++it) {
      auto* e = it->event.get<AgentEvent::ToolEnd>();
      if (!e) continue;
      for (auto img = e->images.rbegin(); img != e->images.rend(); ++img) {
        if (img->omitted) continue;
        if (++counted > image_limit) {
          std::string().swap(img->data);  // clear() would keep the buffer, and the memory the limit bounds
          img->omitted = true;
          s.saved_text.changed(it->seq);
        }
      }
    }
  }
}
}  // namespace

void Manager::emit(const std::shared_ptr<Shared>& s, AgentEvent ev) {
  std::string id = s->id;
  if (auto* te = ev.get<AgentEvent::TurnEnded>(); te && te->outcome == "failed") {
    std::string agent;
    {
      std::lock_guard lk(s->meta_m);
      agent = s->meta.agent;
    }
    uint64_t elapsed = 0;
    if (te->timing && te->timing->is_object() && te->timing->contains("total_ms") &&
        (*te->timing)["total_ms"].is_number_unsigned())
      elapsed = (*te->timing)["total_ms"].get<uint64_t>();
    config::daemon_log::write("WARN", "session",
                              fmt::format("turn failed: session={} agent={} turn={} elapsed_ms={} error={}", id, agent,
                                          te->turn_id, elapsed, te->error.value_or("unknown")));
  }
  // Numbering, storing and broadcasting happen under one lock so that two
  // emits of a session can never come out in the other order or numbered backwards.
  std::lock_guard lk(s->history_m);
  emit_locked(s, std::move(ev));
}

void Manager::emit_locked(const std::shared_ptr<Shared>& s, AgentEvent ev, bool reserve) {
  const uint64_t limit = history_limit_.load(std::memory_order_relaxed);
  const uint64_t image_limit = history_image_limit_.load(std::memory_order_relaxed);
  const std::vector<Sink>& sinks = *sinks_.load(std::memory_order_acquire);
  // The file read first; the ends of the turns it left open come after this event.
  std::vector<std::string> open;
  if (!s->history) open = read_history_file(s);
  // Numbers are reserved in blocks, stored before any of them goes out: a crash
  // before the next save cannot make them be given again. Load's own events
  // reach nobody and are stored in the history it saves.
  if (reserve && !loading_.load()) reserve_seq(s);
  EventEnvelope env;
  env.session_id = s->id;
  env.seq = ++s->seq;
  env.ts = wall(*opts_.clock);
  env.event = std::move(ev);
  // The connections first: keeping the event in memory need not delay its trip,
  // and the lock still held means a reader of the history waits for it, so what
  // a client was sent is in the history it asks for next.
  for (auto& sink : sinks) sink(env);
  keep_in_history(*s, std::move(env), limit, image_limit);
  end_open_turns(s, open);
}

std::deque<EventEnvelope>& Manager::loaded_history(const std::shared_ptr<Shared>& s, bool* ended) {
  if (s->history) return *s->history;
  auto open = read_history_file(s);
  end_open_turns(s, open);
  if (ended) *ended = !open.empty();
  return *s->history;
}

std::vector<std::string> Manager::read_history_file(const std::shared_ptr<Shared>& s) {
  std::vector<EventEnvelope> hist;
  if (s->with_meta([](SessionMeta& m) { return m.history; })) {
    // A file that does not read is kept aside: the next save would replace it.
    auto loaded = config::load_or_keep_aside<std::vector<EventEnvelope>>(history_path(s->id), "history",
                                                                       protocol::read_history, config::kRecordsFile);
    if (loaded.value) hist = std::move(*loaded.value);
  }
  // Served by binary search on `seq` and numbered on from the last: a file
  // edited out of order is put back in order.
  auto by_seq = [](const EventEnvelope& a, const EventEnvelope& b) { return a.seq < b.seq; };
  if (!std::is_sorted(hist.begin(), hist.end(), by_seq)) std::stable_sort(hist.begin(), hist.end(), by_seq);
  if (!hist.empty()) raise_to(s->seq, hist.back().seq);
  std::vector<std::string> open;
  for (const auto& e : hist) {
    if (auto* u = e.event.get<AgentEvent::UserMessage>()) {
      if (std::find(open.begin(), open.end(), u->turn_id) == open.end()) open.push_back(u->turn_id);
    } else if (auto* te = e.event.get<AgentEvent::TurnEnded>()) {
      std::erase(open, te->turn_id);
    } else if (auto* st = e.event.get<AgentEvent::Steered>()) {
      std::erase(open, st->turn_id);
    }
  }
  s->history = std::make_unique<std::deque<EventEnvelope>>(std::make_move_iterator(hist.begin()),
                                                           std::make_move_iterator(hist.end()));
  s->history_text_bytes = 0;
  for (const auto& e : *s->history) s->history_text_bytes += text_bytes(e);
  s->saved_text.reset();
  return open;
}

void Manager::end_open_turns(const std::shared_ptr<Shared>& s, const std::vector<std::string>& open) {
  for (const auto& t : open)
    emit_locked(s, AgentEvent::TurnEnded{t, "aborted",
                                         fmt::format("the {} daemon stopped during this turn", opts_.brand_name),
                                         std::nullopt, std::nullopt, std::nullopt});
}

namespace {
// The slice of a session's history a `session.history` request selects; the
// envelopes are in ascending `seq`, so the start is a binary search.
protocol::HistorySlice select_history(const std::deque<EventEnvelope>& h, uint64_t after_seq,
                                      std::optional<uint64_t> limit, std::optional<uint64_t> page) {
  auto first = std::partition_point(h.begin(), h.end(), [&](const EventEnvelope& e) { return e.seq <= after_seq; });
  auto last = h.end();
  if (limit && *limit < static_cast<uint64_t>(last - first)) first = last - static_cast<std::ptrdiff_t>(*limit);
  if (page && *page < static_cast<uint64_t>(last - first)) last = first + static_cast<std::ptrdiff_t>(*page);
  return {first, last};
}
}  // namespace

Result<std::vector<EventEnvelope>> Manager::history(const std::string& ref, uint64_t after_seq,
                                                    std::optional<uint64_t> limit, std::optional<uint64_t> page,
                                                    bool* more) {
  BASE_ASSIGN_OR_RETURN(auto f, find(ref));
  bool ended = false;
  std::vector<EventEnvelope> out;
  {
    std::lock_guard lk(f.second->history_m);
    const auto& all = loaded_history(f.second, &ended);
    auto slice = select_history(all, after_seq, limit, page);
    if (more) *more = slice.end() != all.end();
    out.assign(slice.begin(), slice.end());
  }
  // The ends of turns its file left open are stored at once.
  if (ended) save_history(f.second);
  return out;
}

Result<void> Manager::history_text(const std::string& ref, uint64_t after_seq, std::optional<uint64_t> limit,
                                   std::optional<uint64_t> page, std::string& out) {
  BASE_ASSIGN_OR_RETURN(auto f, find(ref));
  const auto& s = f.second;
  bool kept;
  {
    std::lock_guard lk(s->meta_m);
    kept = s->meta.history;
  }
  bool ended = false;
  {
    std::lock_guard lk(s->history_m);
    loaded_history(s, &ended);
  }
  // The ends of turns its file left open are stored at once.
  if (ended) save_history(s);
  // A stored history's pages are cut from the text its saves keep, encoded
  // once rather than at every request; not while a save is writing that text.
  std::unique_lock save(s->save_m, std::defer_lock);
  bool from_saved = kept && save.try_lock();
  std::lock_guard lk(s->history_m);
  const auto& all = loaded_history(s);
  auto slice = select_history(all, after_seq, limit, page);
  auto write = [&] {
    if (from_saved) {
      s->saved_text.text(all);
      auto first = static_cast<size_t>(slice.begin() - all.begin());
      auto last = static_cast<size_t>(slice.end() - all.begin());
      if (s->saved_text.slice(first, last, out)) return;
    }
    protocol::write_history(slice, out);
  };
  if (!page) {
    write();
    return base::ok();
  }
  // The page's end first, so a reader can ask for the next page before it reads this one.
  out += fmt::format(R"({{"last_seq":{},"more":{},"events":)", slice.empty() ? after_seq : slice.back().seq,
                     slice.end() != all.end());
  write();
  out.push_back('}');
  return base::ok();
}

boost::asio::awaitable<void> Manager::save_off_runtime(std::shared_ptr<Shared> s, bool and_sessions) {
  co_await store_threads().run([&] {
    save_history(s);
    if (and_sessions) persist();
  });
}

boost::asio::awaitable<void> Manager::set_claude_use_login() {
  claude_login_ = true;
  co_await store_threads().run(
      [this] { (void)config::write_private(opts_.home / "state.json", "{\"claude_use_login\":true}"); });
}

boost::asio::awaitable<void> Manager::persist_off_runtime() {
  co_await store_threads().run([this] { persist(); });
}

void Manager::save_history(const std::shared_ptr<Shared>& s) {
  std::string id;
  bool keep;
  {
    std::lock_guard lk(s->meta_m);
    id = s->meta.id;
    keep = s->meta.history;
  }
  if (!keep) return;
  // The file is written outside the emit mutex, under the save mutex alone: a
  // slow disk holds back the next save, not the session's events.
  std::lock_guard save(s->save_m);
  const std::string* text;
  {
    std::lock_guard lk(s->history_m);
    if (!s->history) return;  // never read, so unchanged: the file stays as it is
    text = &s->saved_text.text(*s->history);
  }
  (void)base::files::make_dirs(opts_.home / "history");
  (void)config::write_private(history_path(id), *text);
}

// ---- lookup ----

std::optional<std::string> Manager::resolve_locked(const std::string& ref) {
  if (table_.empty()) return std::nullopt;
  if (table_.count(ref)) return ref;
  for (auto& [id, h] : table_)
    if (h.name && *h.name == ref) return id;
  if (ref.size() < 4) return std::nullopt;
  std::optional<std::string> found;
  for (auto& [id, h] : table_) {
    if (id.size() >= ref.size() && id.compare(0, ref.size(), ref) == 0) {
      if (found) return std::nullopt;
      found = id;
    }
  }
  return found;
}

std::optional<std::string> Manager::resolve(const std::string& ref) {
  std::lock_guard lk(table_m_);
  return resolve_locked(ref);
}

Result<std::pair<std::string, Handle>> Manager::handle(const std::string& ref) {
  std::lock_guard lk(table_m_);
  auto id = resolve_locked(ref);
  if (!id) return make_error("no session `{}`", ref);
  auto it = table_.find(*id);
  if (it == table_.end()) return make_error("no session `{}`", ref);
  wake_locked(*id, it->second);
  return std::make_pair(*id, it->second);
}

Result<std::pair<std::string, std::shared_ptr<Shared>>> Manager::find(const std::string& ref) {
  std::lock_guard lk(table_m_);
  auto id = resolve_locked(ref);
  if (!id) return make_error("no session `{}`", ref);
  auto it = table_.find(*id);
  if (it == table_.end()) return make_error("no session `{}`", ref);
  return std::make_pair(*id, it->second.shared);
}

bool Manager::visible_to(const std::string& id, const Origin& origin) {
  std::lock_guard lk(table_m_);
  auto it = table_.find(id);
  if (it == table_.end()) return false;
  std::lock_guard mk(it->second.shared->meta_m.uncounted());
  return can_see(origin, it->second.shared->meta);
}

Result<std::string> Manager::resolve_for(const std::string& ref, const Origin& origin) {
  auto id = resolve(ref);
  if (!id || !visible_to(*id, origin)) return make_error("no session `{}`", ref);
  return *id;
}

Result<SessionMeta> Manager::get(const std::string& ref) {
  BASE_ASSIGN_OR_RETURN(auto f, find(ref));
  return f.second->snapshot();
}

std::vector<SessionMeta> Manager::list() {
  std::vector<SessionMeta> out;
  {
    std::lock_guard lk(table_m_);
    for (auto& [id, h] : table_) out.push_back(h.shared->snapshot());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionMeta& a, const SessionMeta& b) { return a.last_active_at > b.last_active_at; });
  return out;
}

uint64_t Manager::live_count() {
  uint64_t n = 0;
  each_record([&](const std::string&, const SessionMeta& m) { n += m.live ? 1 : 0; }, true);
  return n;
}

void Manager::set_status(const std::shared_ptr<Shared>& s, config::SessionStatus next) {
  std::string status(config::status_word(next));
  {
    std::lock_guard lk(s->meta_m);
    if (s->meta.status == status) return;
    s->meta.status = status;
  }
  emit(s, AgentEvent::Status{status});
}

Result<void> Manager::warm(const std::string& ref) {
  BASE_ASSIGN_OR_RETURN(auto h, handle(ref));
  if (!h.second.tx.send(Cmd::Warm{})) return Error("session is closed");
  return base::ok();
}
Result<void> Manager::abort(const std::string& ref) {
  BASE_ASSIGN_OR_RETURN(auto f, find(ref));
  std::lock_guard lk(table_m_);
  auto it = table_.find(f.first);
  // A stored session runs nothing to abort.
  if (it == table_.end() || (it->second.awake && !it->second.tx.send(Cmd::Abort{}))) return Error("session is closed");
  return base::ok();
}
void Manager::suspend(const std::string& ref) {
  if (auto id = resolve(ref)) send_if_awake(*id, Cmd::Suspend{});
}

bool Manager::evict_one(const std::string& spare) {
  std::optional<std::pair<uint64_t, std::string>> best;
  each_record(
      [&](const std::string& id, const SessionMeta& m) {
        if (id == spare || !m.live || !is_idle(m)) return;
        if (!best || m.last_active_at < best->first) best.emplace(m.last_active_at, id);
      },
      true);
  if (!best) return false;
  suspend(best->second);
  return true;
}

// ---- prompts ----

void PreparedPrompt::start() && {
  {
    std::lock_guard lk(shared->meta_m);
    shared->meta.last_active_at = wall(manager->clock());
  }
  manager->emit(shared, AgentEvent::UserMessage{turn_id, text});
  (void)tx.send(Cmd::Prompt{turn_id, text, mode, limit});
}

static bool valid_mode(const std::string& m) { return m == "queue" || m == "steer" || m == "interrupt"; }

// The limit of a turn `origin` asks for on the session `m`: none for a local
// caller or a hub at "full"; for another hub its link's access, refused when
// the agent could not be kept to the lower of that and the session's.
Result<TurnLimit> Manager::turn_limit(const SessionMeta& m, const Origin& origin) {
  TurnLimit limit;
  if (origin.is_local()) return limit;
  limit.hub = true;
  Config snap = cfg();
  auto session_level = config::parse_access(m.access).value_or(config::Access::Ask);
  auto link_level = config::link_access(snap, origin);
  // A link at "full" may run anything itself: its turns need no limit.
  if (link_level == config::Access::Full) return limit;
  limit.most = link_level;
  limit.session_grants = m.origin == origin.url;
  // Checked on the hub's own sessions too: an agent that cannot be held runs
  // the prompt's commands unasked, whoever created the session.
  auto level = std::min(session_level, link_level);
  auto def = find_def(opts_.catalog, snap, m.agent);
  if (!def || !agents::holds_access(def->protocol, level))
    return make_error("agent `{}` of session `{}` cannot be kept to this hub's `{}` access; prompt it on this computer",
                      m.agent, m.id, config::access_word(level));
  return limit;
}

Result<PreparedPrompt> Manager::prepare_prompt(const std::string& ref, std::string text,
                                               std::optional<std::string> mode, std::optional<std::string> turn_id,
                                               const Origin& origin) {
  if (base::utf8::is_blank(text)) return Error("empty prompt");
  std::string md = mode.value_or("queue");
  if (!valid_mode(md)) return Error("mode must be queue, steer or interrupt");
  BASE_ASSIGN_OR_RETURN(auto h, handle(ref));
  if (h.second.tx.is_closed()) return Error("session is closed");
  BASE_ASSIGN_OR_RETURN(auto limit, turn_limit(h.second.shared->snapshot(), origin));
  std::string tid = (turn_id && !turn_id->empty() && turn_id->size() <= 64) ? *turn_id : protocol::short_id();
  return PreparedPrompt{h.first, tid, std::move(text), md, limit, shared_from_this(), h.second.shared, h.second.tx};
}

Result<nlohmann::json> Manager::prompt(const std::string& ref, std::string text, std::optional<std::string> mode,
                                       std::optional<std::string> turn_id, const Origin& origin) {
  BASE_ASSIGN_OR_RETURN(auto pp, prepare_prompt(ref, std::move(text), std::move(mode), std::move(turn_id), origin));
  nlohmann::json reply = {{"session_id", pp.session_id}, {"turn_id", pp.turn_id}};
  std::move(pp).start();
  return reply;
}

static std::string apply_prefix(uint64_t turns, const config::TurnParams& p) {
  if (turns > 0 && p.reused_prefix) return *p.reused_prefix + p.text;
  if (turns == 0 && p.fresh_prefix) return *p.fresh_prefix + p.text;
  return p.text;
}

static bool plain_component(const std::string& e) {
  if (e.empty() || e == "." || e == "..") return false;
  return e.find('\0') == std::string::npos && e.find('/') == std::string::npos && e.find('\\') == std::string::npos;
}

Result<std::pair<SessionMeta, PreparedPrompt>> Manager::prepare_turn(config::TurnParams p) {
  if (p.mode && !valid_mode(*p.mode)) return Error("mode must be queue, steer or interrupt");
  Origin origin = p.create.origin.value_or(Origin::local());
  uint64_t turns = 0;
  if (p.create.name) {
    if (auto found = resolve(*p.create.name)) {
      BASE_ASSIGN_OR_RETURN(auto h, handle(*found));
      std::lock_guard lk(h.second.shared->meta_m);
      const auto& m = h.second.shared->meta;
      if (!can_see(origin, m)) return make_error("session name `{}` is in use", *p.create.name);
      if (m.agent != p.create.agent) return make_error("session `{}` exists with agent `{}`", *p.create.name, m.agent);
      turns = m.turns;
    }
  }
  if (base::utf8::is_blank(apply_prefix(turns, p))) return Error("empty prompt");
  if (p.mkdir) {
    Config snap = cfg();
    const Catalog& cat = opts_.catalog;
    BASE_TRY(cat.allowed(snap, origin, "fs.write"));
    fs::path dir = expand_cwd(p.create.cwd);
    BASE_TRY(cat.check_hub_path(origin, dir.string(), "session.turn"));
    for (const auto& e : p.mkdir_subdirs) {
      if (!plain_component(e) || fs::path(e).filename() != fs::path(e))
        return make_error("invalid mkdir_subdirs entry `{}`", e);
      BASE_TRY(cat.check_hub_path(origin, (dir / e).string(), "session.turn"));
    }
    auto workspace = [](const fs::path& d) -> base::Result<void> {
      if (auto made = base::files::make_dirs(d); !made)
        return make_error("cannot create the agent workspace: {}",
                          std::error_code(made.error().os_error(), std::system_category()).message());
      return base::ok();
    };
    BASE_TRY(workspace(dir));
    for (const auto& e : p.mkdir_subdirs) BASE_TRY(workspace(dir / e));
  }
  auto model = p.create.model && !p.create.model->empty() ? p.create.model : std::nullopt;
  auto effort = p.create.effort && !p.create.effort->empty() ? p.create.effort : std::nullopt;
  BASE_ASSIGN_OR_RETURN(auto rec, create(p.create));
  config::ConfigureParams cp;
  if (model && rec.model != model) cp.model = model;
  if (effort && rec.effort != effort) cp.effort = effort;
  if (cp.model || cp.effort) {
    BASE_ASSIGN_OR_RETURN(auto r2, configure_as(rec.id, cp, origin));
    rec = std::move(r2);
  }
  std::string text = apply_prefix(rec.turns, p);
  BASE_ASSIGN_OR_RETURN(auto pp, prepare_prompt(rec.id, std::move(text), p.mode, p.turn_id, origin));
  return std::make_pair(std::move(rec), std::move(pp));
}

// ---- runners ----

void Manager::abort_runner(const std::string& id) {
  std::lock_guard lk(runners_->m);
  if (auto it = runners_->tasks.find(id); it != runners_->tasks.end())
    for (auto& t : it->second) t.abort();
}

}  // namespace runner::session
