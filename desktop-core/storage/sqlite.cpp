/*
 * Wraps SQLite handles so that they are released by scope and failed calls surface as SqlFailure.
 * A Connection hands out Statements; one from the cache returns to its slot when it ends, others
 * are finalized. Each Statement points back at its Connection for errors and for that return, so
 * the Connection must stay in place while Statements are out. Column reads check the storage type
 * first instead of taking SQLite's silent conversions.
 */
#include "desktop-core/storage/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "base/utf8.h"

namespace desktop_core::storage {

namespace {
// Virtual machine steps between two looks at `interrupt_for_good`.
constexpr int kProgressSteps = 1000;
}  // namespace

Connection Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Message and code are taken before the close frees the handle that owns them. The handle is
    // null only when SQLite could not allocate it, and closing null does nothing.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw SqlFailure(code, std::move(text));
  }
  sqlite3_extended_result_codes(db, 1);
  Connection c;
  c.db_ = db;
  // The progress handler keeps this raw address, so the flag must not move or die before close()
  // removes the handler.
  c.stopped_ = std::make_unique<std::atomic<bool>>(false);
  sqlite3_progress_handler(
      db, kProgressSteps, [](void* stopped) { return static_cast<std::atomic<bool>*>(stopped)->load() ? 1 : 0; },
      c.stopped_.get());
  return c;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // Must come before the members are replaced: close() needs the old cache to finalize its
    // statements and takes the handler off while the old flag still exists.
    close();
    db_ = o.db_;
    o.db_ = nullptr;
    cache_ = std::move(o.cache_);
    stopped_ = std::move(o.stopped_);
  }
  return *this;
}

void Connection::fail(int rc) const {
  // The extended code is used only if its low byte agrees with rc: 2067 fits 19, since 2067 & 0xff
  // is 19.
  int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  // The connection's last error can be stale for codes raised outside a statement.
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  throw SqlFailure(code, std::move(text));
}

void Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a view does not promise.
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqlFailure(sqlite3_extended_errcode(db_), std::move(text));
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // No tail pointer is passed, so only the first statement in the text is compiled; batches go
  // through exec().
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  return Statement(*this, st);
}

Statement Connection::cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<Cache>();
  auto it = cache_->find(sql);
  if (it != cache_->end() && it->second) {
    sqlite3_stmt* idle = it->second;
    // An empty slot marks the statement as out. A second request for the same text then compiles
    // its own copy, which shares the slot.
    it->second = nullptr;
    return Statement(*this, idle, &it->second);
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  if (it == cache_->end()) {
    if (cache_->size() >= kCachedStatements) {
      // Full: start again with the texts in use now.
      std::erase_if(*cache_, [](auto& entry) {
        // Entries that are out must stay, because their Statements hold the address of the map
        // value. If all 128 are out, nothing can go and the new statement is left uncached.
        if (!entry.second) return false;
        sqlite3_finalize(entry.second);
        return true;
      });
      if (cache_->size() >= kCachedStatements) return Statement(*this, st);
    }
    it = cache_->emplace(std::string(sql), nullptr).first;
  }
  return Statement(*this, st, &it->second);
}

// Reset ends the read that an unfinished statement holds open, and clearing drops the bound values
// before the next use. After close() the statement is finalized instead, as no connection is left
// to reuse it.
void Connection::give_back(sqlite3_stmt** slot, sqlite3_stmt* st) {
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (!*slot && db_)
    *slot = st;
  else
    sqlite3_finalize(st);  // another one of the same text came back first
}

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

void Connection::interrupt() {
  if (db_) sqlite3_interrupt(db_);
}

void Connection::interrupt_for_good() {
  if (!db_) return;
  // The flag is raised before the interrupt, so a statement that starts just after the interrupt
  // still meets it in the progress handler.
  if (stopped_) stopped_->store(true);
  sqlite3_interrupt(db_);
}

void Connection::close() {
  if (cache_)
    for (auto& [sql, st] : *cache_) {
      // Slots whose statement is out hold null, which finalize ignores. The map itself stays, so
      // those Statements can still reach their slot later.
      sqlite3_finalize(st);
      st = nullptr;
    }
  if (db_) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    // An interrupt that came when no statement ran stays set and would abort
    // the close-time checkpoint, leaving the log behind: a statement started
    // with none running clears it.
    sqlite3_exec(db_, "SELECT 1", nullptr, nullptr, nullptr);
    // This form of close tolerates Statements still out: SQLite frees the handle once the last one
    // is finalized.
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
}

Statement::~Statement() {
  if (!st_) return;
  if (slot_)
    conn_->give_back(slot_, st_);
  else
    sqlite3_finalize(st_);
}

Statement& Statement::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may end before the
  // statement runs.
  int rc = sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) conn_->fail(rc);
  return *this;
}

Statement& Statement::bind(int i, int64_t v) {
  int rc = sqlite3_bind_int64(st_, i, v);
  if (rc != SQLITE_OK) conn_->fail(rc);
  return *this;
}

Statement& Statement::bind(int i, const std::optional<int64_t>& v) { return v ? bind(i, *v) : bind_null(i); }

Statement& Statement::bind(int i, const std::optional<std::string>& v) {
  return v ? bind(i, std::string_view(*v)) : bind_null(i);
}

Statement& Statement::bind_null(int i) {
  int rc = sqlite3_bind_null(st_, i);
  if (rc != SQLITE_OK) conn_->fail(rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  conn_->fail(rc);
}

int64_t Statement::run() {
  while (step()) {
  }
  // The count means something only after INSERT, UPDATE or DELETE; other statements leave the
  // previous number in place.
  return conn_->changes();
}

void Statement::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

namespace {
const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}
}  // namespace

void Statement::conversion(int i, const char* want) const {
  const char* name = sqlite3_column_name(st_, i);
  throw SqlFailure(-1, fmt::format("column {} (`{}`) holds {}, not {}", i, name ? name : "?",
                                   type_name(sqlite3_column_type(st_, i)), want));
}

std::string Statement::text(int i) const {
  // Checked before the read, since sqlite3_column_text would turn an integer 5 into "5" without
  // complaint.
  if (sqlite3_column_type(st_, i) != SQLITE_TEXT) conversion(i, "text");
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  // The byte count is asked for after the text, as SQLite advises, and keeps any zero bytes inside
  // the value.
  std::string out(p, static_cast<size_t>(sqlite3_column_bytes(st_, i)));
  if (!base::utf8::valid(out)) conversion(i, "UTF-8 text");
  return out;
}

std::optional<std::string> Statement::opt_text(int i) const {
  if (sqlite3_column_type(st_, i) == SQLITE_NULL) return std::nullopt;
  return text(i);
}

int64_t Statement::i64(int i) const {
  if (sqlite3_column_type(st_, i) != SQLITE_INTEGER) conversion(i, "integer");
  return sqlite3_column_int64(st_, i);
}

std::optional<int64_t> Statement::opt_i64(int i) const {
  if (sqlite3_column_type(st_, i) == SQLITE_NULL) return std::nullopt;
  return i64(i);
}

bool Statement::is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

// Needed where a name goes into SQL text, because identifiers cannot be bound as parameters: a"b
// becomes "a""b".
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace desktop_core::storage
