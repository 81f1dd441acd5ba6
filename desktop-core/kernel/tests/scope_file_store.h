/*
 * Lets a test steer an SQLite-backed account store from outside, through one shared set of
 * controls that the opener hands on to each store it wraps. Opening a file takes three steps in a
 * fixed order: a short-lived connection migrates and seeds the database, the real opener opens the
 * same file, and the result is wrapped in a forwarding store. Reads and writes pass straight
 * through to SQLite; clearing drafts and closing are also counted, and a close can be held up. The
 * controls' mutex guards the switches and seed data, while the counters are raised without it.
 */
#pragma once
// The account scope's tests, run again on the SQLite file store: an opener
// that keeps the fake's controls (counts, failures, a close that never ends,
// seeded spaces and inbox rows) and hands out real stores.
#include <memory>

#include "base/async/sync.h"
#include "desktop-core/storage/account_store.h"
#include "desktop-core/storage/schema.h"
#include "desktop-core/storage/sqlite.h"
#include "testing/desktop/fakes.h"

namespace store_scope_test {

namespace storage = desktop_core::storage;

// Forwards each call to the real store, which it owns together with the caller's other holders.
// The texts are taken by value and moved on, so they live in the coroutine's frame and not in the
// caller's.
class ControlledStore final : public desktop_core::ports::AccountStore {
 public:
  ControlledStore(std::shared_ptr<desktop_fakes::StoreControls> c, std::shared_ptr<storage::SqliteAccountStore> real)
      : c_(std::move(c)), real_(std::move(real)) {}
  boost::asio::awaitable<desktop_core::Result<std::vector<nlohmann::json>>> cached_workspaces() override {
    co_return co_await real_->cached_workspaces();
  }
  boost::asio::awaitable<desktop_core::Result<std::vector<nlohmann::json>>> inbox_rows(std::string ws) override {
    co_return co_await real_->inbox_rows(std::move(ws));
  }
  boost::asio::awaitable<desktop_core::Result<void>> clear_drafts() override {
    ++c_->drafts_cleared;
    co_return co_await real_->clear_drafts();
  }
  boost::asio::awaitable<desktop_core::Result<Read>> list_cache_get(std::string ws, std::string key) override {
    co_return co_await real_->list_cache_get(std::move(ws), std::move(key));
  }
  boost::asio::awaitable<desktop_core::Result<Written>> list_cache_put(std::string ws, std::string key,
                                                                       std::string body) override {
    co_return co_await real_->list_cache_put(std::move(ws), std::move(key), std::move(body));
  }
  boost::asio::awaitable<desktop_core::Result<Written>> list_cache_delete(std::string ws, std::string key) override {
    co_return co_await real_->list_cache_delete(std::move(ws), std::move(key));
  }
  boost::asio::awaitable<desktop_core::Result<Written>> list_cache_mark_stale(
      std::string path, std::optional<std::string> ws) override {
    co_return co_await real_->list_cache_mark_stale(std::move(path), std::move(ws));
  }
  // Counts the start, may then wait for good, and only afterwards closes the real store. With
  // close_never_returns set, closes_started rises and closes_done does not.
  boost::asio::awaitable<void> close() override {
    ++c_->closes_started;
    // The switch is copied out so that the mutex is free again before the first co_await; a lock
    // held there would stay held for as long as the coroutine is parked.
    bool stuck;
    {
      std::lock_guard lk(c_->m);
      stuck = c_->close_never_returns;
    }
    // Nothing notifies never_, so this wait ends only when the coroutine itself is ended.
    if (stuck) co_await never_.notified();
    co_await real_->close();
    ++c_->closes_done;
  }

 private:
  std::shared_ptr<desktop_fakes::StoreControls> c_;
  std::shared_ptr<storage::SqliteAccountStore> real_;
  base::async::Notify never_;
};

// Seeds the controls' spaces and inbox rows straight into the database, so the
// seeding does not count as a store write.
inline void seed(storage::Connection& c, desktop_fakes::StoreControls& ctl) {
  // Held for the whole seeding, as both the workspaces and the inbox rows are read here. Call seed
  // with the mutex free, as open_file does.
  std::lock_guard lk(ctl.m);
  auto shell = nlohmann::json{{"workspaces", ctl.workspaces}};
  // The statement names no columns, so its values must match the table's columns in number and
  // order. A change to the schema has to be followed here, and in the inbox statement below.
  auto put = c.prepare("INSERT OR REPLACE INTO list_cache VALUES ('', '/api/app/views/shell', 1, ?1)");
  put.bind(1, shell.dump());
  put.run();
  for (const auto& [ws, rows] : ctl.inbox) {
    int64_t i = 0;
    for (const auto& r : rows) {
      // The counter starts at 0 again for each space and is part of the row's id: a space with two
      // rows gets group:seed0 and group:seed1. Distinct ids keep OR REPLACE from overwriting one
      // seeded row with the next.
      auto st = c.prepare("INSERT OR REPLACE INTO inbox_rows VALUES (?1, ?2, 'group', NULL, NULL, ?3, 0, ?4)");
      st.bind(1, ws).bind(2, "group:seed" + std::to_string(i)).bind(3, i).bind(4, r.dump());
      st.run();
      ++i;
    }
  }
}

// Raises its counters before it looks at the failure switches, so a refused open is counted as
// well. The real stores run on the system clock, not on a test's virtual one.
class FileStoreOpener final : public desktop_core::ports::StoreOpener {
 public:
  explicit FileStoreOpener(std::shared_ptr<desktop_fakes::StoreControls> c)
      : c_(std::move(c)), pool_(std::make_shared<base::async::BlockingPool>(4)), real_(pool_, base::Clock::system()) {}
  desktop_core::Result<std::shared_ptr<desktop_core::ports::AccountStore>> open_file(
      const std::filesystem::path& file, desktop_core::RevCounter rev) override {
    ++c_->file_opens;
    {
      std::lock_guard lk(c_->m);
      if (c_->fail_file_open)
        return desktop_core::Error::with_category(desktop_core::ErrorCategory::kInternal, "db_open_failed",
                                                  "unable to open database file", false);
    }
    {
      // This connection lives only in this block, so it is closed before the real opener opens the
      // same file.
      std::error_code ec;
      std::filesystem::create_directories(file.parent_path(), ec);
      auto c = storage::Connection::open(file.string(), storage::Connection::kWriterFlags);
      // Migration comes first because the seeding writes into tables that it creates.
      storage::migrate(c);
      seed(c, *c_);
    }
    return wrap(real_.open_file(file, std::move(rev)));
  }
  desktop_core::Result<std::shared_ptr<desktop_core::ports::AccountStore>> open_in_memory(
      desktop_core::RevCounter rev) override {
    ++c_->memory_opens;
    {
      std::lock_guard lk(c_->m);
      if (c_->fail_memory_open)
        return desktop_core::Error::with_category(desktop_core::ErrorCategory::kInternal, "db_open_memory_failed",
                                                  "out of memory", false);
    }
    // The in-memory store has no file to seed; the scope tests seed only file stores' spaces.
    return wrap(real_.open_in_memory(std::move(rev)));
  }

 private:
  // An error passes through unwrapped. The cast is not checked at run time, so only stores opened
  // by real_ may be passed in.
  desktop_core::Result<std::shared_ptr<desktop_core::ports::AccountStore>> wrap(
      desktop_core::Result<std::shared_ptr<desktop_core::ports::AccountStore>> r) {
    if (!r) return std::move(r).error();
    auto real = std::static_pointer_cast<storage::SqliteAccountStore>(*r);
    return std::shared_ptr<desktop_core::ports::AccountStore>(std::make_shared<ControlledStore>(c_, real));
  }
  std::shared_ptr<desktop_fakes::StoreControls> c_;
  // Declared before real_, which is built from it: members are constructed in the order of their
  // declaration.
  std::shared_ptr<base::async::BlockingPool> pool_;
  storage::SqliteStoreOpener real_;
};

inline std::shared_ptr<desktop_core::ports::StoreOpener> file_store_opener(
    std::shared_ptr<desktop_fakes::StoreControls> c) {
  return std::make_shared<FileStoreOpener>(std::move(c));
}

}  // namespace store_scope_test
