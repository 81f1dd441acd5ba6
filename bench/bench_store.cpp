// The message store against raw SQLite doing the same work in the same run:
//   - merge of 50-message pages (newest page, under a marker, forced shift) into
//     1k- and 100k-row conversations vs a prepared INSERT of the same rows in one
//     transaction with the same full-text trigger; also without the trigger, and
//     an identical re-merge (which writes nothing);
//   - local search over 100k rows vs a bare MATCH count (rare and common
//     trigrams), and the LIKE path;
//   - Store::read of a 30-row inbox page vs the same statements on a reader
//     connection, with and without a concurrent writer;
//   - one eviction pass of 2000 rows vs a DELETE of the same rowids.
// Each prints its rate and the ratio store / baseline at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/json/json.h"
#include "desktop-core/storage/operations.h"
#include "desktop-core/storage/schema.h"

namespace {

namespace fs = std::filesystem;
namespace storage = desktop_core::storage;
using storage::Connection;
using storage::timeline::PageInfo;
using storage::timeline::PageMessage;

constexpr int kPage = 50;

template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> aw) {
  co_return std::optional<T>(co_await std::move(aw));
}

// Runs a store call to its end (co_spawn's future wants a default-constructible result).
template <class T>
T block_on(boost::asio::thread_pool& io, boost::asio::awaitable<T> aw) {
  return std::move(*boost::asio::co_spawn(io, optional_of(std::move(aw)), boost::asio::use_future).get());
}
std::map<std::string, double> g_rate;

fs::path temp_dir() {
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "bench-store-XXXXXX").string();
    return fs::path(mkdtemp(tmpl.data()));
  }();
  return dir;
}

std::string words(int64_t n) {
  const uint64_t i = n < 0 ? static_cast<uint64_t>(-n) : static_cast<uint64_t>(n);
  static const char* w[] = {"build", "merge", "agent", "review", "deploy", "session", "branch", "ticket", "report"};
  return fmt::format("{} the {} for {} number {} then {}", w[i % 9], w[(i / 9) % 9], w[(i / 81) % 9], n,
                     w[(i * 7) % 9]);
}

PageMessage message(int64_t seq) {
  PageMessage m;
  m.message_id = fmt::format("m{}", seq);
  m.seq = seq;
  m.created_at = seq * 1000;
  m.plain_text = words(seq);
  m.sender_name = "writer";
  m.message_json = fmt::format("{{\"id\":\"m{}\",\"seq\":{},\"blocks\":[{{\"type\":\"text\",\"text\":\"{}\"}}]}}", seq,
                               seq, m.plain_text);
  return m;
}

Connection open_db(const fs::path& p, bool fts) {
  auto c = Connection::open(p.string(), Connection::kWriterFlags);
  c.exec("PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;PRAGMA cache_size = -32000;");
  storage::migrate(c);
  if (!fts) c.exec("DROP TRIGGER trg_messages_fts_ai; DROP TRIGGER trg_messages_fts_ad; DROP TRIGGER trg_messages_fts_au;");
  return c;
}

// `rows` stored messages with seqs step, 2*step, ... at consecutive positions.
void fill(Connection& c, const std::string& conv, int64_t rows, int64_t step, bool fts_for_old) {
  // Only a database that has the trigger gets it back: the runs without the
  // full-text index must stay without it.
  bool had_trigger = false;
  {
    auto st = c.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'trg_messages_fts_ai'");
    had_trigger = st.step() && st.i64(0) > 0;
  }
  if (!fts_for_old) c.exec("DROP TRIGGER IF EXISTS trg_messages_fts_ai;");
  c.exec("BEGIN");
  auto st = c.prepare(
      "INSERT INTO messages (conv_stream_id, message_id, seq, position, gap_before_seq, created_at, plain_text, "
      "sender_name, message_json) VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, ?8)");
  for (int64_t i = 1; i <= rows; ++i) {
    auto m = message(i * step);
    st.reset();
    st.bind(1, conv).bind(2, m.message_id).bind(3, *m.seq).bind(4, 10'000'000 + i).bind(5, m.created_at);
    st.bind(6, m.plain_text).bind(7, m.sender_name).bind(8, m.message_json);
    st.run();
  }
  c.exec("COMMIT");
  // The fill's own log is checkpointed now, not inside a timed iteration.
  c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!fts_for_old && had_trigger)
    c.exec(
        "CREATE TRIGGER trg_messages_fts_ai AFTER INSERT ON messages BEGIN INSERT INTO messages_fts (rowid, "
        "plain_text, sender_name, conv_stream_id, message_id, created_at) VALUES (new.rowid, new.plain_text, "
        "new.sender_name, new.conv_stream_id, new.message_id, new.created_at); END;");
}

void raw_insert(Connection& c, const std::string& conv, const std::vector<PageMessage>& page, int64_t base) {
  c.exec("BEGIN");
  auto st = c.prepare(
      "INSERT INTO messages (conv_stream_id, message_id, seq, position, gap_before_seq, created_at, plain_text, "
      "sender_name, message_json) VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, ?8)");
  for (size_t k = 0; k < page.size(); ++k) {
    const auto& m = page[k];
    st.reset();
    st.bind(1, conv).bind(2, m.message_id).bind(3, m.seq).bind(4, base + static_cast<int64_t>(k));
    st.bind(5, m.created_at).bind(6, m.plain_text).bind(7, m.sender_name).bind(8, m.message_json);
    st.run();
  }
  c.exec("COMMIT");
}

void merge(Connection& c, const std::string& conv, const std::vector<PageMessage>& page, const PageInfo& info) {
  c.exec("BEGIN");
  storage::timeline::merge_page(c, conv, page, info);
  c.exec("COMMIT");
}

enum Shape { kNewest = 0, kUnderMarker = 1, kShift = 2, kRaw = 3, kRemerge = 4 };
const char* kShapeName[] = {"newest", "under_marker", "shift", "raw_insert", "remerge"};

// args: stored rows, shape, fts, raw (1: the shape's own pages through the raw
// prepared INSERT instead of the merge: its baseline of the same rows)
void BM_Merge(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const auto shape = static_cast<Shape>(state.range(1));
  const bool fts = state.range(2) != 0;
  const bool raw = state.range(3) != 0 && shape != kRaw && shape != kRemerge;
  auto path = temp_dir() / fmt::format("merge-{}-{}-{}-{}.sqlite", rows, shape, fts, raw);
  fs::remove(path);
  auto c = open_db(path, fts);
  const std::string conv = "group:g";
  const int64_t step = shape == kShift ? 100 : 1;
  fill(c, conv, rows, step, false);
  if (shape == kUnderMarker) {
    // The bottom row carries a marker; each page is read for it.
    c.exec("UPDATE messages SET gap_before_seq = seq WHERE position = 10000001");
  }
  int64_t next = rows * step + 1;  // newest / raw
  int64_t marker = 1 * step;       // under a marker: seqs go below 1, negative
  int64_t top = rows;              // shift: between rows (top-1) and top
  int64_t raw_base = 30'000'000;   // raw pages of a shape: clear of the stored positions
  double timed = 0;
  for (auto _ : state) {
    std::vector<PageMessage> page;
    PageInfo info;
    switch (shape) {
      case kNewest:
      case kRaw:
      case kRemerge:
        for (int k = 0; k < kPage; ++k) page.push_back(message(next + k));
        info = {next, std::nullopt, true, false};
        next += kPage;
        break;
      case kUnderMarker:
        for (int k = 0; k < kPage; ++k) page.push_back(message(marker - kPage + k));
        info = {marker - kPage, marker, true, true};
        marker -= kPage;
        break;
      case kShift:
        --top;
        for (int k = 0; k < kPage; ++k) page.push_back(message(top * step + 1 + k));
        info = {top * step + 1, std::nullopt, true, true};
        break;
    }
    if (shape == kRemerge) {
      state.PauseTiming();
      merge(c, conv, page, info);
      state.ResumeTiming();
    }
    auto t0 = std::chrono::steady_clock::now();
    if (shape == kRaw)
      raw_insert(c, conv, page, 20'000'000 + next);
    else if (raw)
      raw_insert(c, conv, page, raw_base);
    else
      merge(c, conv, page, info);
    raw_base += kPage;
    timed += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  double rate = static_cast<double>(state.iterations() * kPage) / timed;
  state.counters["rows_per_s"] = rate;
  g_rate[fmt::format("merge rows={} fts={} {}{}", rows, fts, kShapeName[shape], raw ? " raw" : "")] = rate;
}

// Search: 100k rows with the full-text index built.
Connection& search_db() {
  static Connection c = [] {
    auto path = temp_dir() / "search.sqlite";
    fs::remove(path);
    auto conn = open_db(path, true);
    conn.exec("INSERT INTO conversations VALUES ('group:g', 'w', 'group', NULL, 0, '{\"title\":\"G\"}', NULL, 0)");
    fill(conn, "group:g", 100'000, 1, true);
    conn.exec(
        "UPDATE messages SET plain_text = plain_text || ' zebracorn' WHERE rowid % 5000 = 0");  // rare words
    return conn;
  }();
  return c;
}

// args: 0 rare store, 1 rare MATCH, 2 common store, 3 common MATCH, 4 LIKE (2 chars)
void BM_Search(benchmark::State& state) {
  auto& c = search_db();
  const int mode = static_cast<int>(state.range(0));
  const std::string q = mode < 2 ? "zebracorn" : (mode < 4 ? "merge" : "zz");
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (mode == 1 || mode == 3) {
      auto st = c.prepare("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?1");
      st.bind(1, storage::fts_phrase(q));
      st.step();
      benchmark::DoNotOptimize(st.i64(0));
    } else {
      storage::LocalSearchQuery query{q, "w", std::nullopt, q.size(), 30};
      benchmark::DoNotOptimize(storage::search_local(c, query).size());
    }
  }
  static const char* names[] = {"rare store", "rare bare MATCH", "common store", "common bare MATCH", "LIKE 2 chars"};
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  g_rate[fmt::format("search {}", names[mode])] = static_cast<double>(state.iterations()) / secs;
}

// Inbox page reads through the frame vs on a reader directly.
struct InboxEnv {
  fs::path path = temp_dir() / "inbox.sqlite";
  boost::asio::thread_pool io{2};
  std::shared_ptr<base::async::BlockingPool> pool = std::make_shared<base::async::BlockingPool>(6);
  storage::Store store;
  Connection direct;
  static storage::Store make(const fs::path& p, std::shared_ptr<base::async::BlockingPool> pool) {
    fs::remove(p);
    return *storage::Store::open(p, std::make_shared<std::atomic<uint64_t>>(1), std::move(pool), base::Clock::system());
  }
  InboxEnv() : store(make(path, pool)) {
    std::vector<nlohmann::json> rows;
    for (int i = 0; i < 30; ++i)
      rows.push_back({{"kind", "group"}, {"group_id", fmt::format("g{}", i)}, {"title", words(i)},
                      {"last_activity_at", i}, {"unread", i % 2 == 0}});
    block_on(io, storage::inbox::replace_rows(store, "w", rows)).ok();
    // A reader as the store makes them.
    direct = Connection::open(path.string(), Connection::kReaderFlags);
    direct.exec(
        "PRAGMA foreign_keys = ON;PRAGMA busy_timeout = 5000;PRAGMA temp_store = MEMORY;PRAGMA mmap_size = "
        "268435456;PRAGMA cache_size = -16000;");
  }
};

InboxEnv& inbox_env() {
  static InboxEnv env;
  return env;
}

// args: 0 store, 1 direct, 2 an empty body through the store, 3 a bare blocking-pool
// round trip (the floor of any store call); writer on/off
void BM_InboxRead(benchmark::State& state) {
  auto& env = inbox_env();
  const int mode = static_cast<int>(state.range(0));
  const bool via_store = mode == 0;
  const bool writer = state.range(1) != 0;
  std::atomic<bool> stop{false};
  std::thread w;
  if (writer)
    w = std::thread([&] {
      int i = 0;
      while (!stop) {
        auto body = [i](Connection& c) {
          auto st = c.prepare("INSERT OR REPLACE INTO list_cache VALUES ('w', ?1, 1, '{}')");
          st.bind(1, fmt::format("/p{}", i % 100));
          st.run();
          return storage::Nothing{};
        };
        block_on(env.io, env.store.write(body)).ok();
        ++i;
      }
    });
  // Both sides run their reads one after another on the runtime, as a caller would.
  constexpr int kBatch = 200;
  double timed = 0;
  int64_t reads = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (via_store) {
      auto batch = [](storage::Store s) -> boost::asio::awaitable<size_t> {
        size_t n = 0;
        for (int i = 0; i < kBatch; ++i) {
          auto r = co_await storage::inbox::rows(s, "w");
          if (r) n += r->value.size();
        }
        co_return n;
      };
      benchmark::DoNotOptimize(block_on(env.io, batch(env.store)));
    } else if (mode == 1) {
      // The statements of the store's read frame and body, on the caller's thread.
      for (int i = 0; i < kBatch; ++i) {
        env.direct.exec("BEGIN DEFERRED");
        {
          auto st = env.direct.prepare("PRAGMA user_version");
          st.step();
        }
        auto rows = storage::inbox::read_rows(env.direct, "w");
        env.direct.exec("COMMIT");
        benchmark::DoNotOptimize(rows.size());
      }
    } else if (mode == 2) {
      auto batch = [](storage::Store s) -> boost::asio::awaitable<size_t> {
        size_t n = 0;
        for (int i = 0; i < kBatch; ++i) n += (co_await s.read([](Connection&) { return storage::Nothing{}; })).ok();
        co_return n;
      };
      benchmark::DoNotOptimize(block_on(env.io, batch(env.store)));
    } else {
      auto batch = [](std::shared_ptr<base::async::BlockingPool> p) -> boost::asio::awaitable<size_t> {
        size_t n = 0;
        for (int i = 0; i < kBatch; ++i) n += co_await p->run([] { return 1; });
        co_return n;
      };
      benchmark::DoNotOptimize(block_on(env.io, batch(env.pool)));
    }
    timed += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    reads += kBatch;
  }
  stop = true;
  if (w.joinable()) w.join();
  static const char* names[] = {"store", "direct", "empty body", "pool round trip"};
  g_rate[fmt::format("inbox read {} writer={}", names[mode], writer)] = static_cast<double>(reads) / timed;
}

// Eviction: 40 conversations of 100 rows; one pass drops 2000 of them.
fs::path eviction_template() {
  static fs::path p = [] {
    auto path = temp_dir() / "evict-template.sqlite";
    fs::remove(path);
    auto c = open_db(path, true);
    for (int conv = 0; conv < 40; ++conv) {
      auto id = fmt::format("group:c{}", conv);
      c.exec(fmt::format("INSERT INTO conversations VALUES ('{}', 'w', 'group', NULL, {}, '{{}}', NULL, 0)", id, conv));
      fill(c, id, 100, 1, true);
    }
    c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return path;
  }();
  return p;
}

// args: 0 eviction pass, 1 raw DELETE of the same rowids
void BM_Evict(benchmark::State& state) {
  const bool pass = state.range(0) == 0;
  auto work = temp_dir() / "evict.sqlite";
  uint64_t dropped = 0;
  double timed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(work);
    fs::remove(work.string() + "-wal");
    fs::remove(work.string() + "-shm");
    fs::copy_file(eviction_template(), work);
    auto c = open_db(work, true);
    std::vector<int64_t> rowids;
    if (!pass) {
      // Exactly the rows the pass deletes: all rowids before it, less those left after it.
      auto all_rowids = [&] {
        std::set<int64_t> out;
        auto st = c.prepare("SELECT rowid FROM messages");
        while (st.step()) out.insert(st.i64(0));
        return out;
      };
      auto before = all_rowids();
      c.exec("BEGIN");
      storage::eviction::evict(c, {1, 1, 2000}, {});
      auto after = all_rowids();
      c.exec("ROLLBACK");
      for (auto id : before)
        if (!after.count(id)) rowids.push_back(id);
    }
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    c.exec("BEGIN");
    if (pass) {
      dropped = storage::eviction::evict(c, {1, 1, 2000}, {}).rows_dropped;
    } else {
      auto del = c.prepare("DELETE FROM messages WHERE rowid = ?1");
      for (auto id : rowids) {
        del.reset();
        del.bind(1, id);
        del.run();
      }
      dropped = rowids.size();
    }
    c.exec("COMMIT");
    timed += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["rows"] = static_cast<double>(dropped);
  g_rate[pass ? "evict pass" : "evict raw DELETE"] = static_cast<double>(state.iterations()) / timed;
}

}  // namespace

BENCHMARK(BM_Merge)
    ->ArgsProduct({{1000, 100000}, {kRaw, kNewest, kUnderMarker, kShift, kRemerge}, {1, 0}, {0}})
    ->ArgsProduct({{1000, 100000}, {kUnderMarker, kShift}, {1, 0}, {1}})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InboxRead)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Evict)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nratios (store / baseline):\n");
  for (int64_t rows : {1000, 100000})
    for (int fts : {1, 0}) {
      auto raw = g_rate[fmt::format("merge rows={} fts={} raw_insert", rows, fts == 1)];
      for (int s : {kNewest, kUnderMarker, kShift}) {
        auto key = fmt::format("merge rows={} fts={} {}", rows, fts == 1, kShapeName[s]);
        if (raw > 0 && g_rate.count(key))
          std::printf("  %-45s %10.0f rows/s  %.2fx of raw insert (%.0f rows/s)\n", key.c_str(), g_rate[key],
                      g_rate[key] / raw, raw);
        // The newest page's raw insert is its own rows; the others have theirs.
        auto same = g_rate[key + " raw"];
        if (same > 0 && g_rate.count(key))
          std::printf("  %-45s %10s         %.2fx of raw insert of the same rows (%.0f rows/s)\n", key.c_str(), "",
                      g_rate[key] / same, same);
      }
      auto re = fmt::format("merge rows={} fts={} remerge", rows, fts == 1);
      if (g_rate.count(re)) std::printf("  %-45s %10.3f ms per 50-row page\n", re.c_str(), 1000.0 * kPage / g_rate[re]);
    }
  auto ratio = [](const char* a, const char* b) {
    if (g_rate.count(a) && g_rate.count(b) && g_rate[a] > 0)
      std::printf("  %-45s %.2fx the time of %s\n", a, g_rate[b] / g_rate[a], b);
  };
  ratio("search rare store", "search rare bare MATCH");
  ratio("search common store", "search common bare MATCH");
  if (g_rate.count("search LIKE 2 chars")) std::printf("  %-45s %.1f searches/s\n", "search LIKE 2 chars", g_rate["search LIKE 2 chars"]);
  ratio("inbox read store writer=false", "inbox read direct writer=false");
  ratio("inbox read store writer=true", "inbox read direct writer=true");
  for (const char* w : {"false", "true"})
    for (const char* what : {"empty body", "pool round trip"}) {
      auto key = fmt::format("inbox read {} writer={}", what, w);
      if (g_rate.count(key) && g_rate[key] > 0)
        std::printf("  %-45s %.1f us per call\n", key.c_str(), 1e6 / g_rate[key]);
    }
  for (const char* w : {"false", "true"}) {
    auto key = fmt::format("inbox read direct writer={}", w);
    if (g_rate.count(key) && g_rate[key] > 0) std::printf("  %-45s %.1f us per call\n", key.c_str(), 1e6 / g_rate[key]);
  }
  ratio("evict pass", "evict raw DELETE");
  std::error_code ec;
  fs::remove_all(temp_dir(), ec);
}
