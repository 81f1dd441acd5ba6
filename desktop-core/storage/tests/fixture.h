/*
 * Lets plain test code call the store's coroutines and look at its tables. A coroutine is wrapped
 * so that its result fits a future, started on a strand of a thread pool, and waited for with a
 * time limit; running over the limit adds a test failure and ends the process. StoreEnv owns the
 * pools, clock and revision counter handed to the stores it opens, so it has to outlive them. The
 * row helpers work on a bare connection instead, and LogCapture replaces the process-wide logger
 * while it lives.
 */
#pragma once
// Helpers for the store's tests: a temporary directory, raw rows, and running
// a store coroutine to its end with a deadline.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop-core/storage/schema.h"
#include "desktop-core/storage/sqlite.h"
#include "desktop-core/storage/timeline.h"

namespace store_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_core::storage::Connection;
using desktop_core::storage::timeline::PageInfo;
using desktop_core::storage::timeline::PageMessage;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the six X's in place, so it needs a mutable buffer and
    // not a literal.
    std::string tmpl = (fs::temp_directory_path() / "store-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failure without throwing a filesystem error, which
    // would end the process if it left a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// SQLite gives each ":memory:" connection a database of its own, empty at first, so the schema has
// to be created on this same connection.
inline Connection memory_db() {
  auto c = Connection::open(":memory:", Connection::kWriterFlags);
  desktop_core::storage::migrate(c);
  return c;
}

// A created_at of 0 means "derive it": seq 7 gives 70, and no seq gives 0. A row with a seq
// therefore cannot be given time 0 here; put_row can do that.
inline PageMessage msg(std::string id, std::optional<int64_t> seq, int64_t created_at = 0) {
  PageMessage m;
  m.message_id = id;
  m.seq = seq;
  m.created_at = created_at ? created_at : (seq ? *seq * 10 : 0);
  m.plain_text = "text of " + id;
  m.sender_name = "ann";
  m.message_json = "{\"id\":\"" + id + "\"}";
  return m;
}

// A row put straight into `messages`, as an earlier merge would have left it.
inline void put_row(Connection& c, const std::string& conv, const std::string& id, int64_t position,
                    std::optional<int64_t> seq, std::optional<int64_t> gap = {}, int64_t created_at = -1) {
  // No merge logic runs: position and gap go in exactly as the caller gives them. The default time
  // is -1 here, so an explicit 0 is kept and only a negative one is derived from seq.
  auto st = c.prepare(
      "INSERT INTO messages (conv_stream_id, message_id, position, seq, gap_before_seq, created_at, plain_text, "
      "sender_name, message_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'ann', ?8)");
  st.bind(1, conv).bind(2, id).bind(3, position).bind(4, seq).bind(5, gap);
  st.bind(6, created_at >= 0 ? created_at : (seq ? *seq * 10 : 0)).bind(7, "text of " + id);
  st.bind(8, "{\"id\":\"" + id + "\"}");
  st.run();
}

// (message_id, position, seq, gap) in position order.
using RowView = std::tuple<std::string, int64_t, std::optional<int64_t>, std::optional<int64_t>>;
inline std::vector<RowView> rows(Connection& c, const std::string& conv) {
  std::vector<RowView> out;
  auto st = c.prepare(
      "SELECT message_id, position, seq, gap_before_seq FROM messages WHERE conv_stream_id = ?1 ORDER BY position");
  st.bind(1, conv);
  while (st.step()) out.emplace_back(st.text(0), st.i64(1), st.opt_i64(2), st.opt_i64(3));
  return out;
}

inline std::vector<std::string> ids(Connection& c, const std::string& conv) {
  std::vector<std::string> out;
  for (auto& r : rows(c, conv)) out.push_back(std::get<0>(r));
  return out;
}

// The result of step() is not looked at, so the statement has to yield a row, as a count(*)
// without GROUP BY does even on an empty table.
inline int64_t count(Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  st.step();
  return st.i64(0);
}

// co_spawn's future wants a default-constructible result.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> aw) {
  co_return std::optional<T>(co_await std::move(aw));
}

// A coroutine started on a pool, awaited with a deadline.
template <class T>
struct Pending {
  std::future<std::optional<T>> f;
  std::future_status wait_for(std::chrono::milliseconds d) { return f.wait_for(d); }
  // Can be called once, because taking the result uses up the future. An exception that left the
  // coroutine is thrown again here.
  T get() {
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "store call did not finish in time";
      // There is no T to return at this point, and the coroutine may still be using the test's
      // locals, so the process stops instead of unwinding.
      std::abort();
    }
    return std::move(*f.get());
  }
};

template <class T>
Pending<T> start(boost::asio::thread_pool& pool, boost::asio::awaitable<T> aw) {
  // Each call gets a strand of its own: the steps of one coroutine do not overlap, while two calls
  // can still run side by side on the pool.
  return {boost::asio::co_spawn(boost::asio::make_strand(pool), optional_of(std::move(aw)), boost::asio::use_future)};
}

// Runs a coroutine on `pool` and waits for it at most `bound`.
template <class T>
T run(boost::asio::thread_pool& pool, boost::asio::awaitable<T> aw, std::chrono::milliseconds bound = 10s) {
  auto p = start(pool, std::move(aw));
  if (p.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "store call did not finish in time";
    std::abort();
  }
  // The future is ready by now, so the 20 s wait inside get() returns at once and `bound` is the
  // limit that counts.
  return p.get();
}

// std::optional<void> does not exist, so a coroutine without a result is given a bool to travel
// through the same path.
inline boost::asio::awaitable<bool> done_of(boost::asio::awaitable<void> aw) {
  co_await std::move(aw);
  co_return true;
}

}  // namespace store_test

#include <mutex>

#include "base/async/blocking.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/storage/store.h"

namespace store_test {

using desktop_core::storage::Store;

// Members go in reverse order, so `io` and its threads are the last to be destroyed. Declare a
// StoreEnv before the stores made from it.
struct StoreEnv {
  boost::asio::thread_pool io{2};
  std::shared_ptr<base::async::BlockingPool> pool = std::make_shared<base::async::BlockingPool>(8);
  std::shared_ptr<base::Clock> clock = base::Clock::system();
  // One counter for the stores of this environment. It starts at 100, so a test should compare
  // with current_rev() and not count from zero.
  desktop_core::storage::Revision rev = std::make_shared<std::atomic<uint64_t>>(100);

  template <class T>
  T run(boost::asio::awaitable<T> aw, std::chrono::milliseconds bound = 20s) {
    return store_test::run(io, std::move(aw), bound);
  }
  bool run(boost::asio::awaitable<void> aw, std::chrono::milliseconds bound = 20s) {
    return store_test::run(io, done_of(std::move(aw)), bound);
  }
  template <class T>
  Pending<T> start(boost::asio::awaitable<T> aw) {
    return store_test::start(io, std::move(aw));
  }
  Pending<bool> start(boost::asio::awaitable<void> aw) { return store_test::start(io, done_of(std::move(aw))); }
  Store open(const fs::path& path) {
    auto s = Store::open(path, rev, pool, clock);
    if (!s) {
      ADD_FAILURE() << s.error().to_string();
      std::abort();
    }
    return *s;
  }
  Store memory() { return *Store::open_in_memory(rev, pool, clock); }
};

// Collects the store's log lines while it lives.
struct LogCapture {
  // Lines can be appended from pool threads while the test reads them, hence the mutex on both
  // sides. Lines for other targets are dropped.
  struct Sink final : desktop_core::LogSink {
    std::mutex m;
    std::vector<std::string> lines;
    void append(desktop_core::LogLevel, std::string_view target, std::string_view text, bool) override {
      std::lock_guard lk(m);
      if (target == "desktop_core::storage") lines.push_back(std::string(text));
    }
  };
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  // Member initializers run before the constructor body, so this holds the logger that was
  // installed earlier and the destructor can put it back.
  std::shared_ptr<const desktop_core::CoreLogger> before = desktop_core::logger();
  LogCapture() {
    desktop_core::install_logger(std::make_shared<desktop_core::CoreLogger>(desktop_core::LogLevel::kInfo, sink));
  }
  ~LogCapture() { desktop_core::install_logger(before); }
  std::vector<std::string> lines() {
    std::lock_guard lk(sink->m);
    return sink->lines;
  }
};

// Polls every millisecond. The last call after the deadline counts a condition that came true
// during the final sleep, and makes a bound of zero still test once.
template <class F>
bool eventually(F f, std::chrono::milliseconds bound = 5000ms) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

}  // namespace store_test
