#pragma once
// A thin owner of SQLite connections and statements for the store.
//
// Failures are thrown as `SqlFailure` and caught by the store's frames on the
// same blocking thread; they never cross a thread or a coroutine. Extended
// result codes are on, so `code` is the extended code and `primary()` its low
// byte. A column that cannot be read as the asked type throws a failure with
// `code` -1, which is never damage.
//
// Thread safety: a connection is used by one thread at a time; only
// `interrupt()` and `interrupt_for_good()` may be called from another thread
// while the connection is open.
#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace desktop_core::storage {

struct SqlFailure : std::exception {
  SqlFailure(int c, std::string t) : code(c), text(std::move(t)) {}
  int code;  // extended SQLite result code, or -1 for a column conversion
  std::string text;
  int primary() const { return code < 0 ? code : (code & 0xff); }
  // SQLITE_CORRUPT or SQLITE_NOTADB by the primary code.
  bool is_damage() const { return primary() == 11 || primary() == 26; }
  const char* what() const noexcept override { return text.c_str(); }
};

class Statement;

class Connection {
 public:
  static constexpr int kWriterFlags = 0x8046;  // READWRITE | CREATE | URI | NOMUTEX
  static constexpr int kReaderFlags = 0x8041;  // READONLY | URI | NOMUTEX

  // Statements kept prepared per connection; texts beyond this many are
  // prepared for one use only.
  static constexpr size_t kCachedStatements = 128;

  Connection() = default;
  // Opens `path` with `flags`; throws SqlFailure.
  static Connection open(const std::string& path, int flags);
  Connection(Connection&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)), stopped_(std::move(o.stopped_)) {
    o.db_ = nullptr;
  }
  Connection& operator=(Connection&& o) noexcept;
  ~Connection() { close(); }

  // Runs a batch of statements.
  void exec(std::string_view sql);
  // Prepared for this one use.
  Statement prepare(std::string_view sql);
  // Prepared once per connection and text, and handed back reset (bindings
  // cleared) when the Statement ends. For texts of a closed set only. A text
  // whose statement is still in use gets a fresh one for this use.
  Statement cached(std::string_view sql);
  bool in_transaction() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // Ends the running statement, if any: one started after it runs.
  void interrupt();
  // Ends the running statement and every one started after it, until the
  // close: a body between two statements when its store closes would
  // otherwise run its next one to the end.
  void interrupt_for_good();
  void close();
  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

  [[noreturn]] void fail(int rc) const;

 private:
  friend class Statement;
  // Text -> the idle statement, or null while it is out.
  using Cache = std::map<std::string, sqlite3_stmt*, std::less<>>;
  void give_back(sqlite3_stmt** slot, sqlite3_stmt* st);
  sqlite3* db_ = nullptr;
  std::unique_ptr<Cache> cache_;
  // Read by the progress handler; on the heap, so a moved connection keeps it.
  std::unique_ptr<std::atomic<bool>> stopped_;
};

class Statement {
 public:
  Statement(Connection& c, sqlite3_stmt* s, sqlite3_stmt** slot = nullptr) : conn_(&c), st_(s), slot_(slot) {}
  Statement(Statement&& o) noexcept : conn_(o.conn_), st_(o.st_), slot_(o.slot_) { o.st_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are 1-based, as in the SQL texts.
  Statement& bind(int i, std::string_view v);
  Statement& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Statement& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Statement& bind(int i, int64_t v);
  Statement& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Statement& bind(int i, const std::optional<int64_t>& v);
  Statement& bind(int i, const std::optional<std::string>& v);
  Statement& bind_null(int i);

  // True while a row is there; false when done.
  bool step();
  // Steps to the end; the rows changed.
  int64_t run();
  void reset();

  // Columns are 0-based. Reads that need a type throw on another storage type (and text on bad UTF-8).
  std::string text(int i) const;
  std::optional<std::string> opt_text(int i) const;
  int64_t i64(int i) const;
  std::optional<int64_t> opt_i64(int i) const;
  bool is_null(int i) const;

 private:
  [[noreturn]] void conversion(int i, const char* want) const;
  Connection* conn_;
  sqlite3_stmt* st_;
  sqlite3_stmt** slot_;  // the cache entry it goes back to, or null
};

// An identifier between double quotes, inner quotes doubled.
std::string quote_identifier(std::string_view name);

}  // namespace desktop_core::storage
