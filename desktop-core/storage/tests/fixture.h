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
    std::string tmpl = (fs::temp_directory_path() / "store-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline Connection memory_db() {
  auto c = Connection::open(":memory:", Connection::kWriterFlags);
  desktop_core::storage::migrate(c);
  return c;
}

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

inline int64_t count(Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  st.step();
  return st.i64(0);
}

// Runs a coroutine on `pool` and waits for it at most `bound`.
template <class T>
T run(boost::asio::thread_pool& pool, boost::asio::awaitable<T> aw, std::chrono::milliseconds bound = 10s) {
  auto f = boost::asio::co_spawn(boost::asio::make_strand(pool), std::move(aw), boost::asio::use_future);
  if (f.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "store call did not finish in time";
    std::abort();
  }
  return f.get();
}

}  // namespace store_test
