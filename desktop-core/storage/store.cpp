#include "desktop-core/storage/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/sync.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/files/env.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/storage/schema.h"
#include "desktop-core/storage/wal_salvage.h"

namespace desktop_core::storage {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kWriterPragmas =
    "PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;PRAGMA foreign_keys = ON;PRAGMA busy_timeout = 5000;"
    "PRAGMA temp_store = MEMORY;PRAGMA mmap_size = 268435456;PRAGMA cache_size = -32000;";
constexpr std::string_view kReaderPragmas =
    "PRAGMA foreign_keys = ON;PRAGMA busy_timeout = 5000;PRAGMA temp_store = MEMORY;PRAGMA mmap_size = "
    "268435456;PRAGMA cache_size = -16000;";

// The log's length, in pages, past which the store checkpoints it (SQLite's
// own default mark).
constexpr int kCheckpointPages = 1000;

// The writer's own thread watches this long after a write for the next one:
// the writes of one user action (a send and its draft, the delivery's marks)
// come a few hundred microseconds apart, and a write started on a sleeping
// thread pays its wake-up on top. One thread, so an idle store spins at most
// this long after its last write.
constexpr base::async::BlockingPool::Watch kWriterWatch{std::chrono::microseconds(500), 1};

Error internal(std::string code, std::string message) {
  return Error::with_category(ErrorCategory::kInternal, std::move(code), std::move(message), false);
}

void rollback_quietly(Connection& c) {
  if (!c.in_transaction()) return;
  try {
    c.exec("ROLLBACK");
  } catch (const SqlFailure&) {
  }
}

// BEGIN, [snapshot], body, COMMIT; the first failure rolls back and is rethrown.
// The frame's own statements stay prepared on the connection.
void in_transaction(Connection& c, const Store::Body& body, std::atomic<uint64_t>& revision, uint64_t* read_rev) {
  c.cached("BEGIN DEFERRED").run();
  try {
    if (read_rev) {
      // The first read takes the snapshot, so the body sees one state.
      auto st = c.cached("PRAGMA user_version");
      if (!st.step()) throw SqlFailure(-1, "PRAGMA user_version gave no row");
      *read_rev = revision.load();
    }
    body(c);
    c.cached("COMMIT").run();
  } catch (...) {
    rollback_quietly(c);
    throw;
  }
}

}  // namespace

Error sqlite_error(DamageState& damage, const SqlFailure& f) {
  report_if_damage(damage, f);
  return internal("sqlite_error", f.text);
}

struct Store::State {
  std::optional<fs::path> path;
  Revision revision;
  DamageState damage;
  std::optional<CarryReport> carried;
  std::shared_ptr<base::async::BlockingPool> pool;  // the readers'
  std::shared_ptr<base::Clock> clock;
  // The writer's jobs run on a thread of their own: a write never queues
  // behind long blocking work, and its thread watches for the next write.
  std::shared_ptr<base::async::BlockingPool> writes = std::make_shared<base::async::BlockingPool>(1, kWriterWatch);

  base::async::Mutex writer_lock;
  std::mutex writer_mu;  // guards `writer` and `closed` against close's interrupt
  std::unique_ptr<Connection> writer;
  bool closed = false;
  bool writer_busy = false;  // a job holds the writer: only then may close interrupt it
  // The log's length after the last commit, and whether a checkpoint waits
  // for the writer.
  std::atomic<int> wal_pages{0};
  std::atomic<bool> checkpoint_queued{false};

  bool file = false;
  base::async::Semaphore permits{kReaders};
  std::mutex readers_mu;  // held only to take, give back, close or interrupt
  std::vector<std::unique_ptr<Connection>> idle;
  std::vector<Connection*> busy;
  bool readers_closed = false;

  std::unique_ptr<Connection> take_reader() {
    std::lock_guard lk(readers_mu);
    if (idle.empty()) return nullptr;
    auto c = std::move(idle.back());
    idle.pop_back();
    busy.push_back(c.get());
    return c;
  }
  // After the close the connection is closed by its last user instead.
  void give_back(std::unique_ptr<Connection> c) {
    std::lock_guard lk(readers_mu);
    std::erase(busy, c.get());
    if (readers_closed)
      c->close();
    else
      idle.push_back(std::move(c));
  }
};

std::variant<Connections, OpenFailure> Store::open_connections(const fs::path& path) {
  Connections out;
  const char* step = "db_open_writer_failed";
  try {
    out.writer = Connection::open(path.string(), Connection::kWriterFlags);
    step = "db_pragma_failed";
    out.writer.exec(kWriterPragmas);
    step = "db_migration_failed";
    migrate(out.writer);
    for (size_t i = 0; i < kReaders; ++i) {
      step = "db_open_reader_failed";
      auto r = Connection::open(path.string(), Connection::kReaderFlags);
      step = "db_reader_pragma_failed";
      r.exec(kReaderPragmas);
      out.readers.push_back(std::move(r));
    }
  } catch (SqlFailure& f) {
    return OpenFailure{step, std::move(f)};
  }
  return out;
}

Result<Store> Store::open(const fs::path& path, Revision revision, std::shared_ptr<base::async::BlockingPool> pool,
                          std::shared_ptr<base::Clock> clock) {
  if (path.has_parent_path()) {
    if (auto made = base::files::make_dirs(path.parent_path()); !made.ok())
      return internal("db_dir_create_failed", made.error().chain());
    (void)base::files::set_mode(path.parent_path(), 0700);
  }
  auto refuse = [&](const base::Error& why) {
    return internal("db_open_writer_failed",
                    fmt::format("the damaged store at {} cannot be set aside: {}", path.string(), why.chain()));
  };
  // The person's own rows (unsent messages, drafts) are read out of a damaged
  // store before it goes aside; only what the server holds is fetched again.
  std::optional<Carried> carried;
  auto set_aside = [&](std::string_view reason) {
    carried = read_carried(path);
    return move_aside(path, reason);
  };
  // A damaged log would be dropped by SQLite without a word: its rows are read
  // from a mended copy, and the store is rebuilt as for any damage.
  if (auto salvage = salvage_damaged_wal(path)) {
    carried = read_carried(salvage->copy);
    remove_salvage(*salvage);
    if (!salvage->complete)
      for (auto& t : carried->tables) t.complete = false;
    if (auto aside = move_aside(path, salvage->reason); !aside.ok()) return refuse(aside.error());
  }
  if (base::files::file_type(path_with_suffix(path, ".rebuild"), false) != base::files::FileType::none) {
    if (auto aside = set_aside("marked while running"); !aside.ok()) return refuse(aside.error());
  }
  auto got = open_connections(path);
  if (auto* f = std::get_if<OpenFailure>(&got); f && f->failure.is_damage()) {
    std::string reason = f->failure.text;
    // The failed attempt closed its connections before returning.
    if (auto aside = set_aside(reason); !aside.ok()) return refuse(aside.error());
    got = open_connections(path);
  }
  if (auto* f = std::get_if<OpenFailure>(&got)) return internal(f->code, f->failure.text);
  auto& conns = std::get<Connections>(got);
  std::optional<CarryReport> report;
  if (carried) {
    report = carry_report(*carried);
    try {
      write_carried(conns.writer, *carried);
    } catch (const SqlFailure& f) {
      warn(kStoreTarget, "the rows read from the damaged store cannot be kept: {}", f.text);
      report = CarryReport{0, report->outbox_carried + report->outbox_lost, 0, report->drafts_carried + report->drafts_lost,
                           false};
    }
    warn(kStoreTarget, "the new store holds {} unsent messages and {} drafts of the damaged one; {} and {} did not read{}",
         report->outbox_carried, report->drafts_carried, report->outbox_lost, report->drafts_lost,
         report->complete ? "" : ", and more may be lost");
  }
  auto s = std::make_shared<State>();
  s->path = path;
  s->revision = std::move(revision);
  s->damage.marker = path_with_suffix(path, ".rebuild");
  s->carried = report;
  s->pool = std::move(pool);
  s->clock = std::move(clock);
  s->writer = std::make_unique<Connection>(std::move(conns.writer));
  // In place of SQLite's checkpoint inside the commit that crosses the mark
  // (milliseconds: it syncs the files), the writer only notes the log's
  // length; the store checkpoints after handing that write's result back.
  sqlite3_wal_hook(
      s->writer->raw(),
      [](void* pages, sqlite3*, const char*, int n) {
        static_cast<std::atomic<int>*>(pages)->store(n, std::memory_order_relaxed);
        return SQLITE_OK;
      },
      &s->wal_pages);
  s->file = true;
  for (auto& r : conns.readers) s->idle.push_back(std::make_unique<Connection>(std::move(r)));
  return Store(std::move(s));
}

Result<Store> Store::open_in_memory(Revision revision, std::shared_ptr<base::async::BlockingPool> pool,
                                    std::shared_ptr<base::Clock> clock) {
  Connection c;
  const char* step = "db_open_memory_failed";
  try {
    c = Connection::open(":memory:", Connection::kWriterFlags);
    step = "db_pragma_failed";
    c.exec(kWriterPragmas);
    step = "db_migration_failed";
    migrate(c);
  } catch (const SqlFailure& f) {
    return internal(step, f.text);
  }
  auto s = std::make_shared<State>();
  s->revision = std::move(revision);
  s->pool = std::move(pool);
  s->clock = std::move(clock);
  s->writer = std::make_unique<Connection>(std::move(c));
  return Store(std::move(s));
}

Result<Store> open_file_store(const fs::path& dir, Revision revision, std::shared_ptr<base::async::BlockingPool> pool,
                              std::shared_ptr<base::Clock> clock) {
  (void)base::files::make_dirs(dir / "media_cache");
  return Store::open(dir / "db.sqlite", std::move(revision), std::move(pool), std::move(clock));
}

uint64_t Store::current_rev() const { return s_->revision->load(); }
int64_t Store::wall_ms() const { return std::max<int64_t>(s_->clock->wall_ms(), 0); }
bool Store::in_memory() const { return !s_->file; }
const std::optional<fs::path>& Store::path() const { return s_->path; }
DamageState& Store::damage() const { return s_->damage; }
const std::optional<CarryReport>& Store::carried_over() const { return s_->carried; }
size_t Store::queued_reads() const { return s_->permits.waiters(); }

// The writer, taken for one job; closed by the job when the store closed meanwhile.
static Connection* writer_for_job(Store::State& s) {
  std::lock_guard lk(s.writer_mu);
  if (s.closed) return nullptr;
  s.writer_busy = s.writer != nullptr;
  return s.writer.get();
}

static void writer_job_done(Store::State& s) {
  std::lock_guard lk(s.writer_mu);
  s.writer_busy = false;
  if (s.closed && s.writer) s.writer.reset();
}

namespace {

// Runs `f` when the scope ends, however it ends: a body that throws something
// other than a SQLite failure still gives its connection and lock back.
template <class F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

// The pool's job, awaited; a job that does not end normally is "storage_panicked".
template <class Job>
asio::awaitable<Result<uint64_t>> run_job(base::async::BlockingPool& pool, Job job,
                                          std::optional<Result<uint64_t>>& out) {
  std::optional<Error> panicked;
  try {
    co_await pool.run_short(std::move(job));
  } catch (const std::exception& e) {
    panicked = errors::storage_panicked(e.what());
  } catch (...) {
    panicked = errors::storage_panicked("the store job failed");
  }
  if (panicked) co_return std::move(*panicked);
  if (!out) co_return errors::storage_panicked("the store job ended without a result");
  co_return std::move(*out);
}

// A passive checkpoint as a write of its own: later writes wait for it as for
// any write, but not the write whose commit grew the log past the mark.
asio::awaitable<void> checkpoint_wal(std::shared_ptr<Store::State> s) {
  auto lock = std::make_shared<base::async::Permit>(co_await s->writer_lock.lock());
  auto job = [s, lock] {
    AtExit done{[&] {
      s->checkpoint_queued.store(false);
      writer_job_done(*s);
      lock->release();
    }};
    Connection* c = writer_for_job(*s);
    if (!c) return;
    // Readers still on older pages only shorten it; the next mark tries again.
    int rc = sqlite3_wal_checkpoint_v2(c->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK) report_if_damage(s->damage, SqlFailure(sqlite3_extended_errcode(c->raw()), sqlite3_errmsg(c->raw())));
  };
  try {
    co_await s->writes->run(std::move(job));
  } catch (...) {
  }
}

}  // namespace

asio::awaitable<Result<uint64_t>> Store::run_write(Body body) {
  auto s = s_;
  auto lock = std::make_shared<base::async::Permit>(co_await s->writer_lock.lock());
  std::optional<Result<uint64_t>> out;
  auto job = [s, lock, body = std::move(body), &out]() mutable {
    AtExit done{[&] {
      writer_job_done(*s);
      lock->release();
    }};
    Connection* c = writer_for_job(*s);
    if (!c) {
      out.emplace(errors::account_changed());
      return;
    }
    try {
      in_transaction(*c, body, *s->revision, nullptr);
      out.emplace(s->revision->fetch_add(1) + 1);
    } catch (const SqlFailure& f) {
      out.emplace(sqlite_error(s->damage, f));
    }
  };
  auto rr = co_await run_job(*s->writes, std::move(job), out);
  if (s->wal_pages.load(std::memory_order_relaxed) >= kCheckpointPages && !s->checkpoint_queued.exchange(true)) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, checkpoint_wal(s), asio::detached);
  }
  co_return rr;
}

asio::awaitable<Result<uint64_t>> Store::run_read(Body body) {
  auto s = s_;
  std::optional<Result<uint64_t>> out;
  if (!s->file) {
    // One connection: reads take the writer lock and run without a transaction.
    auto lock = std::make_shared<base::async::Permit>(co_await s->writer_lock.lock());
    auto job = [s, lock, body = std::move(body), &out]() mutable {
      AtExit done{[&] {
        writer_job_done(*s);
        lock->release();
      }};
      Connection* c = writer_for_job(*s);
      if (!c) {
        out.emplace(errors::account_changed());
        return;
      }
      try {
        uint64_t rev = s->revision->load();
        body(*c);
        out.emplace(rev);
      } catch (const SqlFailure& f) {
        out.emplace(sqlite_error(s->damage, f));
      }
    };
    co_return co_await run_job(*s->writes, std::move(job), out);
  }
  auto permit = co_await s->permits.acquire_unless_closed();
  if (!permit) co_return errors::account_changed();
  auto held = std::make_shared<base::async::Permit>(std::move(*permit));
  auto job = [s, held, body = std::move(body), &out]() mutable {
    auto c = s->take_reader();
    // The connection goes back before the permit does.
    AtExit done{[&] {
      if (c) s->give_back(std::move(c));
      held->release();
    }};
    if (!c) {
      out.emplace(errors::account_changed());
      return;
    }
    try {
      uint64_t rev = 0;
      in_transaction(*c, body, *s->revision, &rev);
      out.emplace(rev);
    } catch (const SqlFailure& f) {
      out.emplace(sqlite_error(s->damage, f));
    }
  };
  co_return co_await run_job(*s->pool, std::move(job), out);
}

asio::awaitable<void> Store::close(std::chrono::milliseconds bound) {
  auto s = s_;
  {
    std::lock_guard lk(s->readers_mu);
    s->readers_closed = true;
    s->idle.clear();
    // A read between two statements is stopped at its next one too.
    for (auto* c : s->busy) c->interrupt_for_good();
  }
  s->permits.close();
  {
    std::lock_guard lk(s->writer_mu);
    s->closed = true;
    // An idle writer is left alone: its close checkpoints the log and removes it.
    if (s->writer && s->writer_busy) s->writer->interrupt();
  }
  auto clock = base::Clock::system();
  auto got = co_await base::async::with_timeout(*clock, bound, s->writer_lock.lock());
  if (!got) {
    warn(kStoreTarget, "the message store did not close within {} ms: its last write closes the writer", bound.count());
    co_return;
  }
  std::lock_guard lk(s->writer_mu);
  s->writer.reset();
}

}  // namespace desktop_core::storage
