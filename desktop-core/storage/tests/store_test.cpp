#include "desktop-core/storage/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "desktop-core/storage/operations.h"
#include "desktop-core/storage/tests/fixture.h"

namespace {

using namespace store_test;
using desktop_core::storage::Nothing;
using desktop_core::storage::SqlFailure;
namespace storage = desktop_core::storage;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

int64_t count_rows(StoreEnv& env, Store& s, std::string sql) {
  auto body = [sql](Connection& c) { return count(c, sql); };
  auto r = env.run(s.read(body));
  EXPECT_TRUE(r.ok()) << (r ? "" : r.error().to_string());
  return r ? r->value : -1;
}

// A store with some messages, closed again so its log is checkpointed.
void seed(StoreEnv& env, const fs::path& db, int n = 40) {
  auto s = env.open(db);
  std::vector<PageMessage> page;
  for (int i = 0; i < n; ++i) page.push_back(msg("m" + std::to_string(i), i + 1));
  auto r = env.run(storage::merge_page(s, "group:g", page, {.oldest_seq = 1, .has_older = false}));
  ASSERT_TRUE(r.ok());
  env.run(s.close(1s));
}

// Overwrites the first page of `table`'s b-tree with 0xFF bytes.
void smash_root(const fs::path& db, const std::string& table) {
  int64_t root = 0, page_size = 0;
  {
    auto c = Connection::open(db.string(), Connection::kReaderFlags);
    auto st = c.prepare("SELECT rootpage FROM sqlite_master WHERE name = ?1");
    st.bind(1, table);
    ASSERT_TRUE(st.step());
    root = st.i64(0);
    page_size = count(c, "PRAGMA page_size");
  }
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((root - 1) * page_size);
  std::string junk(static_cast<size_t>(page_size), '\xff');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// Kept statements come back reset with their bindings cleared, a text in use
// twice at once gets a second statement, and many texts still all run.
TEST(Connection, CachedStatementsAreHandedBackResetAndBounded) {
  TempDir dir;
  auto path = (dir.path / "c.sqlite").string();
  auto w = Connection::open(path, Connection::kWriterFlags);
  w.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2);");
  auto r = Connection::open(path, Connection::kReaderFlags);
  const char* kSum = "SELECT sum(v) FROM t WHERE v >= ?1";
  {
    auto a = r.cached(kSum);
    a.bind(1, 1);
    ASSERT_TRUE(a.step());
    auto b = r.cached(kSum);  // the same text while the first is out
    b.bind(1, 2);
    ASSERT_TRUE(b.step());
    EXPECT_EQ(a.i64(0), 3);
    EXPECT_EQ(b.i64(0), 2);
  }
  // Handed back reset: it holds no snapshot, so the next use sees a later write.
  w.exec("INSERT INTO t VALUES (4)");
  {
    auto a = r.cached(kSum);
    ASSERT_TRUE(a.step());  // ?1 unbound again: NULL, so no row qualifies
    EXPECT_TRUE(a.is_null(0));
  }
  {
    auto a = r.cached(kSum);
    a.bind(1, 0);
    ASSERT_TRUE(a.step());
    EXPECT_EQ(a.i64(0), 7);
  }
  EXPECT_FALSE(r.in_transaction());
  for (size_t i = 0; i < Connection::kCachedStatements * 2 + 3; ++i) {
    auto st = r.cached(fmt::format("SELECT {} + count(*) FROM t", i));
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.i64(0), static_cast<int64_t>(i) + 3);
  }
  auto again = r.cached(kSum);
  again.bind(1, 4);
  ASSERT_TRUE(again.step());
  EXPECT_EQ(again.i64(0), 4);
}

TEST(StoreOpen, FileStoreHasWalPrivateDirectoryAndFrames) {
  TempDir dir;
  StoreEnv env;
  auto db = dir.path / "acct" / "db.sqlite";
  auto s = env.open(db);
  EXPECT_FALSE(s.in_memory());
  struct stat st {};
  ASSERT_EQ(::stat(db.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto mode = env.run(s.read([](Connection& c) {
    auto q = c.prepare("PRAGMA journal_mode");
    q.step();
    return std::pair{q.text(0), c.in_transaction()};
  }));
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(mode->value.first, "wal");
  EXPECT_TRUE(mode->value.second);  // reads run inside BEGIN DEFERRED
  EXPECT_EQ(mode->rev, 100u);
  // A write that changes nothing still commits and counts.
  auto w = env.run(s.write([](Connection& c) { return c.in_transaction(); }));
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(w->value);
  EXPECT_EQ(w->rev, 101u);
  // A failed write rolls back and leaves the revision.
  auto bad = env.run(s.write([](Connection& c) {
    c.exec("INSERT INTO list_cache VALUES ('w', '/x', 1, '{}')");
    c.exec("INSERT INTO nowhere VALUES (1)");
    return Nothing{};
  }));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "sqlite_error");
  EXPECT_EQ(s.current_rev(), 101u);
  EXPECT_EQ(count_rows(env, s, "SELECT count(*) FROM list_cache"), 0);
  // Reads refuse to write.
  auto ro = env.run(s.read([](Connection& c) {
    c.exec("INSERT INTO list_cache VALUES ('w', '/x', 1, '{}')");
    return Nothing{};
  }));
  EXPECT_FALSE(ro.ok());
  env.run(s.close(1s));
}

TEST(StoreOpen, InMemoryStoreReadsWithoutTransactionAndTouchesNoFile) {
  StoreEnv env;
  auto s = env.memory();
  EXPECT_TRUE(s.in_memory());
  EXPECT_FALSE(s.path());
  auto r = env.run(s.read([](Connection& c) { return c.in_transaction(); }));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->value);
  // Damage is logged once and marks nothing.
  LogCapture log;
  SqlFailure corrupt(267, "database disk image is malformed");
  storage::sqlite_error(s.damage(), corrupt);
  storage::sqlite_error(s.damage(), corrupt);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(StoreDamage, OnlyCorruptAndNotADatabaseCountAsDamage) {
  struct Case {
    int code;
    bool damage;
  } cases[] = {{11, true}, {267, true}, {26, true}, {5, false}, {13, false}, {19, false}, {2067, false}, {-1, false}};
  for (auto c : cases) {
    storage::DamageState d;
    auto e = storage::sqlite_error(d, SqlFailure(c.code, "text"));
    EXPECT_EQ(e.code, "sqlite_error");
    EXPECT_EQ(e.message, "text");
    EXPECT_FALSE(e.retryable);
    EXPECT_EQ(d.reported.load(), c.damage) << c.code;
  }
}

TEST(StoreDamage, TextFileIsMovedAsideAndANewStoreOpens) {
  TempDir dir;
  StoreEnv env;
  auto db = dir.path / "db.sqlite";
  spit(db, "this is not a database, just some text that is long enough to have a header...........");
  spit(storage::path_with_suffix(db, ".corrupt-wal"), "an older copy");
  auto s = env.open(db);
  EXPECT_EQ(slurp(storage::path_with_suffix(db, ".corrupt")).substr(0, 7), "this is");
  EXPECT_FALSE(fs::exists(storage::path_with_suffix(db, ".corrupt-wal")));  // only the latest copy stays
  EXPECT_EQ(count_rows(env, s, "SELECT count(*) FROM drafts"), 0);
  env.run(s.close(1s));
}

TEST(StoreDamage, MarkerWithoutDatabaseStartsEmpty) {
  TempDir dir;
  StoreEnv env;
  auto db = dir.path / "db.sqlite";
  spit(storage::path_with_suffix(db, ".rebuild"), "damage");
  spit(storage::path_with_suffix(db, ".corrupt"), "old");
  auto s = env.open(db);
  EXPECT_FALSE(fs::exists(storage::path_with_suffix(db, ".rebuild")));
  EXPECT_FALSE(fs::exists(storage::path_with_suffix(db, ".corrupt")));
  EXPECT_EQ(count_rows(env, s, "PRAGMA user_version"), 7);
  env.run(s.close(1s));
}

// A log beside a new database would be replayed into it.
TEST(StoreDamage, LogThatCannotBeMovedIsRemovedOrTheOpenFails) {
  TempDir dir;
  StoreEnv env;
  auto db = dir.path / "db.sqlite";
  seed(env, db);
  spit(storage::path_with_suffix(db, "-wal"), std::string(4096, 'x'));
  fs::create_directories(storage::path_with_suffix(db, ".corrupt-wal") / "keep");  // rename onto it fails
  spit(storage::path_with_suffix(db, ".rebuild"), "damage");
  {
    auto s = env.open(db);
    EXPECT_EQ(count_rows(env, s, "SELECT count(*) FROM messages"), 0);
    env.run(s.close(1s));
  }
  EXPECT_FALSE(fs::exists(storage::path_with_suffix(db, ".rebuild")));
  // Neither renamed nor removed: the open fails (the scope falls back to memory).
  fs::remove(storage::path_with_suffix(db, "-wal"));
  fs::create_directories(storage::path_with_suffix(db, "-wal") / "stuck");
  spit(storage::path_with_suffix(db, ".rebuild"), "damage");
  auto s = Store::open(db, env.rev, env.pool, env.clock);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, "db_open_writer_failed");
}

TEST(StoreOpen, FailedRebuildKeepsVersionSixAndEveryOldTable) {
  TempDir dir;
  StoreEnv env;
  auto db = dir.path / "db.sqlite";
  {
    auto c = Connection::open(db.string(), Connection::kWriterFlags);
    c.exec(R"sql(
      CREATE TABLE old_things (x INTEGER); INSERT INTO old_things VALUES (1);
      CREATE TABLE drafts (conv_stream_id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, text TEXT NOT NULL DEFAULT '',
                           entities_json TEXT, quote_json TEXT, updated_at INTEGER NOT NULL);
      INSERT INTO drafts VALUES ('group:g', 'w', 'mine', '[]', NULL, 1);
      CREATE INDEX idx_inbox_pos ON drafts (text);
      PRAGMA user_version = 6;
    )sql");
  }
  auto s = Store::open(db, env.rev, env.pool, env.clock);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, "db_migration_failed");
  EXPECT_FALSE(fs::exists(storage::path_with_suffix(db, ".corrupt")));  // not damage: nothing moved
  auto c = Connection::open(db.string(), Connection::kReaderFlags);
  EXPECT_EQ(count(c, "PRAGMA user_version"), 6);
  EXPECT_EQ(count(c, "SELECT count(*) FROM old_things"), 1);
  EXPECT_EQ(count(c, "SELECT count(*) FROM drafts"), 1);
}

TEST(StoreDamage, TwoThreadsMeetingDamageLogAndMarkOnceThenTheNextOpenStartsEmpty) {
  TempDir dir;
  StoreEnv env;
  auto db = dir.path / "db.sqlite";
  seed(env, db, 400);
  {
    auto c = Connection::open(db.string(), Connection::kWriterFlags);
    auto st = c.prepare("INSERT INTO drafts VALUES ('group:g', 'w', 'mine', '[]', NULL, 1)");
    st.run();
  }
  smash_root(db, "messages");
  LogCapture log;
  auto s = env.open(db);  // version 7 is not checked further: the damage shows in use
  auto scan = [](Connection& c) {
    auto st = c.prepare("SELECT message_json FROM messages");
    int64_t n = 0;
    while (st.step()) ++n;
    return n;
  };
  auto a = env.start(s.read(scan));
  auto b = env.start(s.read(scan));
  auto ra = a.get(), rb = b.get();
  EXPECT_FALSE(ra.ok());
  EXPECT_FALSE(rb.ok());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("it is rebuilt at the next start"), std::string::npos);
  EXPECT_TRUE(fs::exists(storage::path_with_suffix(db, ".rebuild")));
  env.run(s.close(1s));
  auto again = env.open(db);
  EXPECT_TRUE(fs::exists(storage::path_with_suffix(db, ".corrupt")));
  EXPECT_FALSE(fs::exists(storage::path_with_suffix(db, ".rebuild")));
  EXPECT_EQ(count_rows(env, again, "SELECT count(*) FROM messages"), 0);
  // The person's draft still read in the damaged file: carried over, and said.
  EXPECT_EQ(count_rows(env, again, "SELECT count(*) FROM drafts WHERE text = 'mine'"), 1);
  ASSERT_TRUE(again.carried_over());
  EXPECT_EQ(again.carried_over()->drafts_carried, 1u);
  EXPECT_EQ(again.carried_over()->drafts_lost, 0u);
  EXPECT_TRUE(again.carried_over()->complete);
  env.run(again.close(1s));
}

TEST(StoreDamage, BrokenFullTextIndexCountsAsDamage) {
  TempDir dir;
  StoreEnv env;
  auto db = dir.path / "db.sqlite";
  seed(env, db, 200);
  {
    auto c = Connection::open(db.string(), Connection::kWriterFlags);
    c.exec("UPDATE messages_fts_data SET block = x'00ffffffffffffffff00ffffff' WHERE id > 10");
  }
  auto s = env.open(db);
  auto r = env.run(s.read([](Connection& c) {
    auto st = c.prepare("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '\"text of m1\"'");
    st.step();
    return st.i64(0);
  }));
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(s.damage().reported.load());
  EXPECT_TRUE(fs::exists(storage::path_with_suffix(db, ".rebuild")));
  env.run(s.close(1s));
}

TEST(StoreFrames, FourReadersSeeMergesWholeBesideAWriter) {
  TempDir dir;
  StoreEnv env;
  auto s = env.open(dir.path / "db.sqlite");
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  auto writer = std::thread([&] {
    for (int p = 0; p < 40; ++p) {
      std::vector<PageMessage> page;
      for (int i = 0; i < 25; ++i) page.push_back(msg(fmt::format("m{}", p * 25 + i), p * 25 + i + 1));
      auto r = env.run(storage::merge_page(s, "group:g", page, {.oldest_seq = 1, .has_older = false, .has_newer = true}));
      EXPECT_TRUE(r.ok());
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!done) {
        auto n = count_rows(env, s, "SELECT count(*) FROM messages");
        auto f = count_rows(env, s, "SELECT count(*) FROM messages_fts");
        if (n % 25 != 0 || f % 25 != 0) ++torn;
        ++reads;
      }
    });
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  env.run(s.close(1s));
}

TEST(StoreFrames, FifthReadWaitsAndReadsQueuedAtCloseFailWithAccountChanged) {
  TempDir dir;
  StoreEnv env;
  auto s = env.open(dir.path / "db.sqlite");
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> started{0};
  auto held = [gate, &started](Connection& c) {
    ++started;
    gate.wait_for(10s);
    return count(c, "SELECT 1");
  };
  std::vector<Pending<desktop_core::Result<storage::Revisioned<int64_t>>>> running;
  for (int i = 0; i < 4; ++i) running.push_back(env.start(s.read(held)));
  ASSERT_TRUE(eventually([&] { return started == 4; }));
  std::atomic<bool> fifth_ran{false};
  auto fifth = env.start(s.read([&](Connection&) {
    fifth_ran = true;
    return 5;
  }));
  ASSERT_TRUE(eventually([&] { return s.queued_reads() == 1; }));
  EXPECT_FALSE(fifth_ran.load());
  auto queued_write_ok = std::make_shared<std::atomic<bool>>(false);
  // Close with the four still running: the queued read fails, the running ones finish.
  auto closing = env.start(s.close(3s));
  ASSERT_EQ(fifth.wait_for(10s), std::future_status::ready);
  auto r5 = fifth.get();
  ASSERT_FALSE(r5.ok());
  EXPECT_EQ(r5.error().code, "account_changed");
  EXPECT_FALSE(fifth_ran.load());
  release.set_value();
  for (auto& f : running) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get().ok());
  }
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  auto later = env.run(s.write([](Connection&) { return Nothing{}; }));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().code, "account_changed");
  auto later_read = env.run(s.read([](Connection&) { return Nothing{}; }));
  EXPECT_EQ(later_read.error().code, "account_changed");
}

// A body that stops with something other than a SQLite failure is
// "storage_panicked"; its connection and permit still go back, its write
// leaves nothing and no revision, and the store keeps serving and closes.
TEST(StoreFrames, BodyThatThrowsPanicsAndGivesItsConnectionBack) {
  TempDir dir;
  StoreEnv env;
  for (bool file : {true, false}) {
    SCOPED_TRACE(file ? "file" : "memory");
    auto s = file ? env.open(dir.path / "db.sqlite") : env.memory();
    for (size_t i = 0; i < Store::kReaders + 1; ++i) {
      auto r = env.run(s.read([](Connection& c) -> int64_t {
        count(c, "SELECT 1");
        throw std::runtime_error("stopped");
      }));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, "storage_panicked");
      EXPECT_EQ(r.error().message, "stopped");
    }
    auto before = s.current_rev();
    auto w = env.run(s.write([](Connection& c) -> Nothing {
      c.exec("INSERT INTO drafts (conv_stream_id, workspace_id, updated_at) VALUES ('group:x', 'w', 1)");
      throw std::runtime_error("stopped");
    }));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().code, "storage_panicked");
    EXPECT_EQ(s.current_rev(), before);
    // Every reader is still there, and the write left nothing behind.
    for (size_t i = 0; i < Store::kReaders + 1; ++i)
      EXPECT_EQ(count_rows(env, s, "SELECT count(*) FROM drafts"), 0);
    EXPECT_TRUE(env.run(s.write([](Connection&) { return Nothing{}; })).ok());
    EXPECT_TRUE(env.run(s.close(1s)));
  }
}

// The commit that grows the log past the mark leaves the checkpoint to a write
// of its own; the log must still be checkpointed and reused, not grow with
// every write.
TEST(StoreFrames, TheLogIsCheckpointedAndReusedAsWritesGoOn) {
  TempDir dir;
  StoreEnv env;
  auto db = dir.path / "db.sqlite";
  auto s = env.open(db);
  const std::string body(64 * 1024, 'x');  // about 16 pages a write
  constexpr int kWrites = 200;              // about 3200 pages in all
  uintmax_t largest = 0;
  for (int i = 0; i < kWrites; ++i) {
    auto w = env.run(s.write([&body, i](Connection& c) {
      auto st = c.prepare("INSERT INTO list_cache VALUES ('w', ?1, 1, ?2)");
      st.bind(1, "/p" + std::to_string(i)).bind(2, body);
      st.run();
      return Nothing{};
    }));
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    std::error_code ec;
    largest = std::max(largest, fs::file_size(fs::path(db.string() + "-wal"), ec));
  }
  // The mark and a few writes that came before its checkpoint ran.
  EXPECT_LT(largest, uintmax_t(1400) * 4096);
  EXPECT_GT(largest, uintmax_t(900) * 4096);
  EXPECT_EQ(count_rows(env, s, "SELECT count(*) FROM list_cache"), kWrites);
  env.run(s.close(1s));
  auto c = Connection::open(db.string(), Connection::kReaderFlags);
  EXPECT_EQ(count(c, "SELECT count(*) FROM list_cache"), kWrites);
}

// A clean close checkpoints the log into the database and leaves no log or
// shared-memory file: the database file alone holds everything written.
TEST(StoreClose, CleanCloseLeavesTheDatabaseWholeAndNoLog) {
  TempDir dir;
  StoreEnv env;
  auto db = dir.path / "db.sqlite";
  auto s = env.open(db);
  for (int i = 0; i < 50; ++i) {
    auto w = env.run(s.write([i](Connection& c) {
      c.exec(fmt::format("INSERT INTO list_cache VALUES ('w', '/p{}', 1, '{}')", i, std::string(2000, 'x')));
      return Nothing{};
    }));
    ASSERT_TRUE(w.ok());
  }
  EXPECT_EQ(count_rows(env, s, "SELECT count(*) FROM list_cache"), 50);
  ASSERT_TRUE(fs::exists(db.string() + "-wal"));
  env.run(s.close(1s));
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  EXPECT_FALSE(fs::exists(db.string() + "-shm"));
  // Read from a copy of the file alone: nothing waits in a log.
  fs::copy_file(db, dir.path / "alone.sqlite");
  auto c = Connection::open((dir.path / "alone.sqlite").string(), Connection::kReaderFlags);
  EXPECT_EQ(count(c, "SELECT count(*) FROM list_cache"), 50);
}

TEST(StoreClose, InterruptsRunningStatementsAndBoundsTheWait) {
  TempDir dir;
  StoreEnv env;
  auto s = env.open(dir.path / "db.sqlite");
  // A read that would run for minutes.
  std::atomic<bool> reading{false};
  auto long_read = env.start(s.read([&reading](Connection& c) {
    reading = true;
    return count(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
  }));
  // A read between two statements when the close comes: its next one, started
  // after the interrupt, is stopped too.
  std::promise<void> go_on;
  auto next = go_on.get_future().share();
  std::atomic<bool> between{false};
  auto second_read = env.start(s.read([next, &between](Connection& c) {
    count(c, "SELECT 1");
    between = true;
    next.wait_for(60s);
    return count(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
  }));
  // A write whose body does not run SQL while it waits, so it cannot be interrupted.
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> writing{false};
  auto stuck = env.start(s.write([gate, &writing](Connection& c) {
    writing = true;
    // Released by the test; the bound only keeps a broken run from hanging.
    gate.wait_for(60s);
    c.exec("INSERT INTO list_cache VALUES ('w', '/late', 1, '{}')");
    return Nothing{};
  }));
  // Both bodies run before the close: a read not yet started would fail as closed, not interrupted.
  ASSERT_TRUE(eventually([&] { return writing.load() && reading.load() && between.load(); }));
  LogCapture log;
  auto t0 = std::chrono::steady_clock::now();
  env.run(s.close(200ms));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(waited, 5s);
  ASSERT_EQ(long_read.wait_for(10s), std::future_status::ready);
  auto lr = long_read.get();
  ASSERT_FALSE(lr.ok());
  EXPECT_EQ(lr.error().code, "sqlite_error");
  go_on.set_value();
  ASSERT_EQ(second_read.wait_for(10s), std::future_status::ready) << "a read started after the close ran on";
  auto sr = second_read.get();
  ASSERT_FALSE(sr.ok());
  EXPECT_EQ(sr.error().code, "sqlite_error");
  ASSERT_EQ(log.lines().size(), 1u);
  // The store counts as closed; the stuck write finishes and closes the writer itself.
  auto after = env.start(s.write([](Connection&) { return Nothing{}; }));
  release.set_value();
  ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stuck.get().ok());
  EXPECT_EQ(after.get().error().code, "account_changed");
  // The interrupted connections still checkpoint when they close.
  EXPECT_FALSE(fs::exists(dir.path / "db.sqlite-wal"));
}

}  // namespace
