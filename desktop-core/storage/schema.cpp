#include "desktop-core/storage/schema.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/storage/damage.h"

namespace desktop_core::storage {

const std::string_view kSchemaScript = R"sql(
CREATE TABLE inbox_rows (
  workspace_id TEXT NOT NULL,
  row_key TEXT NOT NULL,
  kind TEXT NOT NULL,
  session_id TEXT,
  peer_user_id TEXT,
  list_pos INTEGER NOT NULL,
  last_activity_at INTEGER NOT NULL,
  row_json TEXT NOT NULL,
  PRIMARY KEY (workspace_id, row_key)
);
CREATE INDEX idx_inbox_pos ON inbox_rows (workspace_id, list_pos);
CREATE TABLE conversations (
  conv_stream_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  newest_seq INTEGER,
  opened_at INTEGER NOT NULL DEFAULT 0,
  meta_json TEXT NOT NULL,
  pending_json TEXT,
  updated_at INTEGER NOT NULL
);
CREATE INDEX idx_conversations_opened ON conversations (opened_at, conv_stream_id);
CREATE TABLE messages (
  conv_stream_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  seq INTEGER,
  gap_before_seq INTEGER,
  created_at INTEGER NOT NULL,
  plain_text TEXT NOT NULL DEFAULT '',
  sender_name TEXT NOT NULL DEFAULT '',
  message_json TEXT NOT NULL,
  PRIMARY KEY (conv_stream_id, message_id)
);
CREATE UNIQUE INDEX idx_messages_pos ON messages (conv_stream_id, position);
CREATE INDEX idx_messages_seq ON messages (conv_stream_id, seq) WHERE seq IS NOT NULL;
CREATE INDEX idx_messages_gap ON messages (conv_stream_id, gap_before_seq) WHERE gap_before_seq IS NOT NULL;
CREATE INDEX idx_messages_created ON messages (conv_stream_id, created_at);
CREATE TABLE IF NOT EXISTS drafts (
  conv_stream_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  entities_json TEXT,
  quote_json TEXT,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS outbox (
  local_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  conv_stream_id TEXT NOT NULL,
  queue_pos INTEGER NOT NULL,
  entry_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS outbox_claimed (
  server_message_id TEXT PRIMARY KEY
);
CREATE TABLE list_cache (
  workspace_id TEXT NOT NULL,
  path_key TEXT NOT NULL,
  fetched_at INTEGER NOT NULL,
  body_json TEXT NOT NULL,
  PRIMARY KEY (workspace_id, path_key)
);
CREATE VIRTUAL TABLE messages_fts USING fts5( plain_text, sender_name, conv_stream_id UNINDEXED, message_id UNINDEXED, created_at UNINDEXED, tokenize = 'trigram' );
CREATE TRIGGER trg_messages_fts_ai AFTER INSERT ON messages BEGIN INSERT INTO messages_fts (rowid, plain_text, sender_name, conv_stream_id, message_id, created_at) VALUES (new.rowid, new.plain_text, new.sender_name, new.conv_stream_id, new.message_id, new.created_at); END;
CREATE TRIGGER trg_messages_fts_ad AFTER DELETE ON messages BEGIN DELETE FROM messages_fts WHERE rowid = old.rowid; END;
CREATE TRIGGER trg_messages_fts_au AFTER UPDATE OF plain_text, sender_name ON messages WHEN old.plain_text != new.plain_text OR old.sender_name != new.sender_name BEGIN DELETE FROM messages_fts WHERE rowid = old.rowid; INSERT INTO messages_fts (rowid, plain_text, sender_name, conv_stream_id, message_id, created_at) VALUES (new.rowid, new.plain_text, new.sender_name, new.conv_stream_id, new.message_id, new.created_at); END;
)sql";

const std::string_view kKeptSince7Script = R"sql(
CREATE TABLE IF NOT EXISTS outbox (
  local_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  conv_stream_id TEXT NOT NULL,
  queue_pos INTEGER NOT NULL,
  entry_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS outbox_claimed (
  server_message_id TEXT PRIMARY KEY
);
)sql";

namespace {

struct Column {
  std::string name;
  std::string type;
  int64_t key = 0;  // place in the primary key, 0 when not in it
};

std::vector<Column> table_columns(Connection& c, std::string_view table) {
  std::vector<Column> out;
  auto st = c.prepare(fmt::format("PRAGMA table_info({})", quote_identifier(table)));
  while (st.step()) out.push_back({st.text(1), st.opt_text(2).value_or(""), st.i64(5)});
  return out;
}

using base::ascii::lower;

// A kept table's columns as the script makes them, with the value a copied
// row takes when the old table lacks a NOT NULL column that has no default.
struct KeptColumn {
  const char* name;
  const char* type;
  const char* fill;  // nullptr: NULL is fine
};
struct KeptTable {
  const char* name;
  const char* create;
  std::vector<KeptColumn> columns;  // the first is the key
  // Columns a copied row needs; rows without them stay in the table set aside.
  std::vector<const char*> needed;
};

const std::vector<KeptTable>& kept_tables() {
  static const std::vector<KeptTable> tables = {
      {"drafts",
       R"sql(CREATE TABLE drafts (
  conv_stream_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  entities_json TEXT,
  quote_json TEXT,
  updated_at INTEGER NOT NULL
);)sql",
       {{"conv_stream_id", "TEXT", nullptr},
        {"workspace_id", "TEXT", "''"},
        {"text", "TEXT", "''"},
        {"entities_json", "TEXT", nullptr},
        {"quote_json", "TEXT", nullptr},
        {"updated_at", "INTEGER", "0"}},
       {"conv_stream_id"}},
      {"outbox",
       R"sql(CREATE TABLE outbox (
  local_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  conv_stream_id TEXT NOT NULL,
  queue_pos INTEGER NOT NULL,
  entry_json TEXT NOT NULL
);)sql",
       {{"local_id", "TEXT", nullptr},
        {"workspace_id", "TEXT", "''"},
        {"conv_stream_id", "TEXT", "''"},
        {"queue_pos", "INTEGER", "0"},
        {"entry_json", "TEXT", nullptr}},
       {"local_id", "entry_json"}},
      {"outbox_claimed", "CREATE TABLE outbox_claimed (\n  server_message_id TEXT PRIMARY KEY\n);",
       {{"server_message_id", "TEXT", nullptr}},
       {"server_message_id"}},
  };
  return tables;
}

// Whether the kept table is missing (the script makes it) or has the
// schema's columns in order, keyed on the first: every statement on it
// (upserts on the key included) works.
bool fits(const std::vector<Column>& have, const KeptTable& t) {
  if (have.empty()) return true;
  if (have.size() != t.columns.size()) return false;
  for (size_t i = 0; i < have.size(); ++i)
    if (lower(have[i].name) != t.columns[i].name || lower(have[i].type) != lower(t.columns[i].type) ||
        (have[i].key != 0) != (i == 0))
      return false;
  return true;
}

// A kept table made by another program version (or another build) with other
// columns would fail every operation on it for good, at every open: it moves
// aside, the schema's table takes its place with the rows that carry what it
// needs, and a table set aside with rows that could not come along is kept
// under `<name>_set_aside` (none is left when all came). Runs inside a
// transaction, before the script.
void renew_if_foreign(Connection& c, const KeptTable& t) {
  auto have = table_columns(c, t.name);
  if (fits(have, t)) return;
  auto has = [&](const char* name) {
    return std::any_of(have.begin(), have.end(), [&](const Column& col) { return lower(col.name) == name; });
  };
  std::string aside = fmt::format("{}_set_aside", t.name);
  c.exec(fmt::format("DROP TABLE IF EXISTS {};", quote_identifier(aside)));
  c.exec(fmt::format("ALTER TABLE {} RENAME TO {};", quote_identifier(t.name), quote_identifier(aside)));
  c.exec(t.create);
  bool copyable = std::all_of(t.needed.begin(), t.needed.end(), has);
  int64_t left = 0;
  if (copyable) {
    std::string cols, vals, where;
    for (const auto& d : t.columns) {
      if (!cols.empty()) {
        cols += ", ";
        vals += ", ";
      }
      cols += d.name;
      if (!has(d.name))
        vals += d.fill ? d.fill : "NULL";
      else if (d.fill)
        vals += fmt::format("COALESCE({}, {})", d.name, d.fill);
      else
        vals += d.name;
    }
    for (const char* n : t.needed) where += fmt::format("{}{} IS NOT NULL", where.empty() ? "" : " AND ", n);
    c.exec(fmt::format("INSERT OR IGNORE INTO {} ({}) SELECT {} FROM {} WHERE {};", t.name, cols, vals,
                       quote_identifier(aside), where));
    int64_t copied = c.changes();
    auto st = c.prepare(fmt::format("SELECT count(*) FROM {}", quote_identifier(aside)));
    left = st.step() ? st.i64(0) - copied : 0;
  } else {
    auto st = c.prepare(fmt::format("SELECT count(*) FROM {}", quote_identifier(aside)));
    left = st.step() ? st.i64(0) : 0;
  }
  if (left > 0)
    warn(kStoreTarget, "the kept {} table had other columns: {} rows stay in {}", t.name, left, aside);
  else
    c.exec(fmt::format("DROP TABLE {};", quote_identifier(aside)));
}

bool kept_tables_fit(Connection& c) {
  for (const auto& t : kept_tables())
    if (!fits(table_columns(c, t.name), t)) return false;
  return true;
}

void renew_kept_tables(Connection& c) {
  for (const auto& t : kept_tables()) renew_if_foreign(c, t);
}

void rollback_quietly(Connection& c) {
  if (c.in_transaction()) {
    try {
      c.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

std::string droppable_tables_sql() {
  std::string sql = "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'";
  for (auto kept : kKeptTables) sql += fmt::format(" AND name != '{}'", kept);
  sql += " ORDER BY sql NOT LIKE 'CREATE VIRTUAL%'";
  return sql;
}

}  // namespace

void set_schema_version(Connection& c) { c.exec(fmt::format("PRAGMA user_version = {};", kSchemaVersion)); }

void commit(Connection& c) {
  try {
    c.exec("COMMIT");
  } catch (...) {
    rollback_quietly(c);
    throw;
  }
}

void migrate(Connection& c) {
  int64_t version = 0;
  {
    auto st = c.prepare("PRAGMA user_version");
    if (!st.step()) throw SqlFailure(-1, "PRAGMA user_version gave no row");
    version = st.i64(0);
  }
  bool current = version == kSchemaVersion;
  // A store of this version made before the outbox was kept skips the script;
  // its kept tables are checked all the same.
  if (current && kept_tables_fit(c)) {
    c.exec(kKeptSince7Script);
    return;
  }
  c.exec(current ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  try {
    if (current) {
      renew_kept_tables(c);
      c.exec(kKeptSince7Script);
    } else {
      std::vector<std::string> names;
      {
        auto st = c.prepare(droppable_tables_sql());
        while (st.step()) names.push_back(st.text(0));
      }
      for (const auto& name : names) c.exec(fmt::format("DROP TABLE IF EXISTS {};", quote_identifier(name)));
      renew_kept_tables(c);
      c.exec(kSchemaScript);
      set_schema_version(c);
    }
    commit(c);
  } catch (...) {
    rollback_quietly(c);
    throw;
  }
}

}  // namespace desktop_core::storage
