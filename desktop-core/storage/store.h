#pragma once
// The message store of one account: `db.sqlite` with one writer and four
// read-only readers, or an in-memory database with the writer alone.
//
// Every operation hands a body to `read` or `write`. The body runs off the
// runtime with a connection of its own: a pooled reader inside BEGIN DEFERRED
// on the blocking pool, or the writer inside one transaction on the store's
// own writer thread. It may throw `SqlFailure` and returns a value; the frame
// returns it with the store revision, or a core error ("sqlite_error",
// "account_changed", "storage_panicked"). The log is checkpointed after the
// write that grows it past 1000 pages has returned, as a write of its own.
//
// `Store` is a handle; copies share one store. Thread safety: every member may
// be called from any thread. Reads wait for one of four permits and writes for
// the writer lock, both first come, first served, without blocking a runtime
// thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/blocking.h"
#include "base/clock.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/storage/damage.h"
#include "desktop-core/storage/sqlite.h"

namespace desktop_core::storage {

using Revision = std::shared_ptr<std::atomic<uint64_t>>;

template <class T>
struct Revisioned {
  uint64_t rev = 0;
  T value;
};

// A body's result when it returns nothing.
struct Nothing {
  bool operator==(const Nothing&) const = default;
};

// Every SQLite failure of an operation becomes "sqlite_error"; the first
// damage failure of the store is also logged and marked (damage.h).
Error sqlite_error(DamageState& damage, const SqlFailure& f);

// The open step that failed and SQLite's failure.
struct OpenFailure {
  std::string code;
  SqlFailure failure;
};

struct Connections {
  Connection writer;
  std::vector<Connection> readers;
};

class Store {
 public:
  using Body = std::function<void(Connection&)>;
  static constexpr size_t kReaders = 4;

  // Blocking: run on the blocking pool. Moves a marked or damaged store aside.
  // `clock` stamps the rows the store dates itself (drafts, conversations, the list cache).
  static Result<Store> open(const std::filesystem::path& path, Revision revision,
                            std::shared_ptr<base::async::BlockingPool> pool, std::shared_ptr<base::Clock> clock);
  // Blocking but short.
  static Result<Store> open_in_memory(Revision revision, std::shared_ptr<base::async::BlockingPool> pool,
                                      std::shared_ptr<base::Clock> clock);
  // Writer (batch, migration) and four readers; closes what it opened on failure.
  static std::variant<Connections, OpenFailure> open_connections(const std::filesystem::path& path);

  template <class F>
  boost::asio::awaitable<Result<Revisioned<std::invoke_result_t<F&, Connection&>>>> read(F body) {
    return frame<F>(std::move(body), false);
  }
  template <class F>
  boost::asio::awaitable<Result<Revisioned<std::invoke_result_t<F&, Connection&>>>> write(F body) {
    return frame<F>(std::move(body), true);
  }

  // Closes idle readers and the permits, interrupts running statements, and
  // waits at most `bound` for a running write before it closes the writer.
  // When the bound passes it warns and the store counts as closed anyway: the
  // connections still in use are closed by their last user.
  boost::asio::awaitable<void> close(std::chrono::milliseconds bound);

  // The revision counter now, read without a transaction.
  uint64_t current_rev() const;
  // Milliseconds since the epoch on the store's clock, 0 before it.
  int64_t wall_ms() const;
  bool in_memory() const;
  const std::optional<std::filesystem::path>& path() const;
  DamageState& damage() const;
  // When this open replaced a damaged store: what it carried over of it.
  const std::optional<CarryReport>& carried_over() const;
  // Reads waiting for a reader permit (for tests and diagnostics).
  size_t queued_reads() const;

  struct State;

 private:
  explicit Store(std::shared_ptr<State> s) : s_(std::move(s)) {}
  boost::asio::awaitable<Result<uint64_t>> run_read(Body body);
  boost::asio::awaitable<Result<uint64_t>> run_write(Body body);

  template <class F>
  boost::asio::awaitable<Result<Revisioned<std::invoke_result_t<F&, Connection&>>>> frame(F body, bool write) {
    using R = std::invoke_result_t<F&, Connection&>;
    static_assert(!std::is_void_v<R>, "a body returns a value (Nothing when it has none)");
    // Owned by the job, which may outlive this wait.
    auto out = std::make_shared<std::optional<R>>();
    auto job = std::make_shared<F>(std::move(body));
    Body erased = [out, job](Connection& c) { out->emplace((*job)(c)); };
    std::optional<Result<uint64_t>> r;
    if (write)
      r.emplace(co_await run_write(std::move(erased)));
    else
      r.emplace(co_await run_read(std::move(erased)));
    if (!*r) co_return std::move(*r).error();
    co_return Revisioned<R>{**r, std::move(**out)};
  }

  std::shared_ptr<State> s_;
};

// The account's store in `dir`: makes `dir/media_cache` (failures ignored),
// then opens `dir/db.sqlite`. Blocking.
Result<Store> open_file_store(const std::filesystem::path& dir, Revision revision,
                              std::shared_ptr<base::async::BlockingPool> pool, std::shared_ptr<base::Clock> clock);

}  // namespace desktop_core::storage
