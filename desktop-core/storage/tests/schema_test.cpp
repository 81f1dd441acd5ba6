#include "desktop-core/storage/schema.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop-core/storage/tests/fixture.h"

namespace {

using namespace store_test;
using desktop_core::storage::migrate;
using desktop_core::storage::SqlFailure;

int64_t version(Connection& c) { return count(c, "PRAGMA user_version"); }

// The name is bound, not pasted into the SQL, so a name holding a quote, such as we"ird, works.
// SQLite lists virtual tables with type 'table' as well, so the full-text tables can be looked up
// here too.
bool has_table(Connection& c, const std::string& name) {
  auto st = c.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  st.bind(1, name);
  st.step();
  return st.i64(0) == 1;
}

TEST(Schema, NewDatabaseGetsEveryTableAndVersion) {
  auto c = memory_db();
  EXPECT_EQ(version(c), 7);
  for (auto t : {"inbox_rows", "conversations", "messages", "drafts", "list_cache", "messages_fts"})
    EXPECT_TRUE(has_table(c, t)) << t;
  migrate(c);  // at version 7 nothing runs again
  EXPECT_EQ(version(c), 7);
}

TEST(Schema, FullTextIndexFollowsTextChangesOnly) {
  auto c = memory_db();
  put_row(c, "group:g", "a", 1, 1);
  // Each call prepares a new statement, so it reads the index as it stands after the latest
  // change.
  auto entry = [&] {
    auto st = c.prepare("SELECT rowid, plain_text, created_at FROM messages_fts");
    std::vector<std::tuple<int64_t, std::string, int64_t>> out;
    while (st.step()) out.emplace_back(st.i64(0), st.text(1), st.i64(2));
    return out;
  };
  int64_t rowid = count(c, "SELECT rowid FROM messages");
  ASSERT_EQ(entry().size(), 1u);
  EXPECT_EQ(std::get<0>(entry()[0]), rowid);
  // The index holds its own created_at, which tells whether an entry was rewritten: after this
  // update the message says 777, while the untouched entry must still say 10.
  c.exec("UPDATE messages SET position = 5, seq = 9, gap_before_seq = 3, created_at = 777, message_json = '{}'");
  // Assigning a column to itself still counts as an update of that column in SQLite, so the entry
  // stays as it was only if the old and new values are compared.
  c.exec("UPDATE messages SET plain_text = plain_text, sender_name = sender_name");
  ASSERT_EQ(entry().size(), 1u);
  EXPECT_EQ(std::get<2>(entry()[0]), 10);  // created_at of the insert
  c.exec("UPDATE messages SET plain_text = 'new words'");
  ASSERT_EQ(entry().size(), 1u);
  EXPECT_EQ(std::get<1>(entry()[0]), "new words");
  // A real text change rewrites the entry from the current row, so the 777 set earlier arrives
  // only now.
  EXPECT_EQ(std::get<2>(entry()[0]), 777);
  c.exec("DELETE FROM messages");
  EXPECT_TRUE(entry().empty());
  // This stores no row: fts5 reads a value written to the column named after the table as a
  // command, and the statement fails if the index is inconsistent.
  c.exec("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')");
}

TEST(Schema, PositionsAreUniqueWithinAConversationOnly) {
  auto c = memory_db();
  put_row(c, "group:a", "m", 1, 1);
  put_row(c, "group:b", "m", 1, 1);
  // The id and the last number differ from the row already in group:a, so the shared position 1 is
  // what gets refused. The same position in group:b was accepted above.
  EXPECT_THROW(put_row(c, "group:a", "n", 1, 2), SqlFailure);
}

// A version-6 file: unknown tables, an old full-text table, and drafts.
void make_version6(Connection& c) {
  // messages shares its name with a schema table but has other columns. The doubled quote makes
  // the name we"ird, which must be escaped again in any statement that drops it. fts5 also creates
  // shadow tables for old_fts, such as old_fts_data.
  c.exec(R"sql(
    CREATE TABLE messages (conv_stream_id TEXT, message_id TEXT, body TEXT);
    INSERT INTO messages VALUES ('group:g', 'm1', 'old');
    CREATE TABLE old_things (x INTEGER);
    CREATE TABLE "we""ird" (x INTEGER);
    CREATE VIRTUAL TABLE old_fts USING fts5(body);
    INSERT INTO old_fts VALUES ('hello');
    CREATE TABLE drafts (conv_stream_id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, text TEXT NOT NULL DEFAULT '',
                         entities_json TEXT, quote_json TEXT, updated_at INTEGER NOT NULL);
    INSERT INTO drafts VALUES ('group:g', 'w1', 'keep me', '[]', NULL, 42);
    PRAGMA user_version = 6;
  )sql");
}

TEST(Schema, RebuildDropsEverythingButDrafts) {
  TempDir dir;
  auto path = (dir.path / "db.sqlite").string();
  {
    auto c = Connection::open(path, Connection::kWriterFlags);
    make_version6(c);
  }
  auto c = Connection::open(path, Connection::kWriterFlags);
  migrate(c);
  EXPECT_EQ(version(c), 7);
  EXPECT_FALSE(has_table(c, "old_things"));
  EXPECT_FALSE(has_table(c, "we\"ird"));
  EXPECT_FALSE(has_table(c, "old_fts"));
  EXPECT_FALSE(has_table(c, "old_fts_data"));
  // The old table held one row, so zero shows that messages was created anew and not kept.
  EXPECT_EQ(count(c, "SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM drafts WHERE text = 'keep me' AND updated_at = 42"), 1);
  c.exec("PRAGMA integrity_check");
}

// A stamp above 7 leads to a rebuild as well: 9 comes down to 7.
TEST(Schema, NewerVersionIsRebuiltToo) {
  auto c = Connection::open(":memory:", Connection::kWriterFlags);
  c.exec("CREATE TABLE drafts (conv_stream_id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, text TEXT NOT NULL "
         "DEFAULT '', entities_json TEXT, quote_json TEXT, updated_at INTEGER NOT NULL); PRAGMA user_version = 9;");
  migrate(c);
  EXPECT_EQ(version(c), 7);
  EXPECT_TRUE(has_table(c, "messages"));
}

// A drafts table of another program version would fail every draft operation:
// it is rebuilt with the schema's columns and keeps what the two share.
TEST(Schema, ForeignDraftsTableIsRebuiltWithItsSharedColumns) {
  auto c = Connection::open(":memory:", Connection::kWriterFlags);
  c.exec(R"sql(
    CREATE TABLE drafts (conv_stream_id TEXT, text TEXT, mood TEXT);
    INSERT INTO drafts VALUES ('group:a', 'hello', 'happy');
    INSERT INTO drafts VALUES (NULL, 'lost', 'sad');
    PRAGMA user_version = 5;
  )sql");
  migrate(c);
  // Two rows went in. The one with a NULL conv_stream_id has no key to be saved under and is left
  // behind.
  EXPECT_EQ(count(c, "SELECT count(*) FROM drafts"), 1);
  // Columns the old table lacked are filled with '' and 0, since the schema declares them NOT
  // NULL; mood has no counterpart and is dropped.
  EXPECT_EQ(count(c, "SELECT count(*) FROM drafts WHERE conv_stream_id = 'group:a' AND text = 'hello' AND "
                     "workspace_id = '' AND updated_at = 0"),
            1);
  c.exec("INSERT INTO drafts (conv_stream_id, workspace_id, text, entities_json, quote_json, updated_at) VALUES "
         "('group:b', 'w', 't', '[]', NULL, 1)");
  EXPECT_FALSE(has_table(c, "drafts_before_rebuild"));
}

// The save is an upsert on the key: a kept table with the right columns but
// without that key would refuse every save too.
TEST(Schema, KeptDraftsTableTakesTheSaveUpsert) {
  // SQLite rejects ON CONFLICT(conv_stream_id) when the statement is prepared unless a unique key
  // covers that column, so without the key even a save that meets no existing row fails.
  const char* kSave =
      "INSERT INTO drafts (conv_stream_id, workspace_id, text, entities_json, quote_json, updated_at) VALUES (?1, ?2, "
      "?3, NULL, NULL, 1) ON CONFLICT(conv_stream_id) DO UPDATE SET text = excluded.text";
  struct Shape {
    const char* name;
    const char* create;
    const char* fill;
  };
  // The second shape has all the right column names, so comparing names alone would keep it; only
  // the missing key sets it apart from the third.
  for (const Shape& shape : {
           Shape{"other columns", "CREATE TABLE drafts (conv_stream_id TEXT, text TEXT, mood TEXT)",
                 "INSERT INTO drafts VALUES ('group:a', 'kept', 'happy')"},
           Shape{"the same columns without a key",
                 "CREATE TABLE drafts (conv_stream_id TEXT, workspace_id TEXT NOT NULL, text TEXT NOT NULL DEFAULT "
                 "'', entities_json TEXT, quote_json TEXT, updated_at INTEGER NOT NULL)",
                 "INSERT INTO drafts VALUES ('group:a', 'w', 'kept', NULL, NULL, 1)"},
           Shape{"the schema's own",
                 "CREATE TABLE drafts (conv_stream_id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, text TEXT NOT "
                 "NULL DEFAULT '', entities_json TEXT, quote_json TEXT, updated_at INTEGER NOT NULL)",
                 "INSERT INTO drafts VALUES ('group:a', 'w', 'kept', NULL, NULL, 1)"},
       }) {
    SCOPED_TRACE(shape.name);
    auto c = Connection::open(":memory:", Connection::kWriterFlags);
    c.exec(shape.create);
    c.exec(shape.fill);
    c.exec("PRAGMA user_version = 6;");
    migrate(c);
    // The first pass inserts group:b and the second meets that row, so both branches of the upsert
    // run and 'two' must be what remains.
    for (const char* text : {"one", "two"}) {
      auto st = c.prepare(kSave);
      st.bind(1, "group:b").bind(2, "w").bind(3, text);
      EXPECT_NO_THROW(st.run());
    }
    EXPECT_EQ(count(c, "SELECT count(*) FROM drafts WHERE conv_stream_id = 'group:b' AND text = 'two'"), 1);
    EXPECT_EQ(count(c, "SELECT count(*) FROM drafts WHERE conv_stream_id = 'group:a' AND text = 'kept'"), 1);
  }
}

// A kept table of another build at the store's own version (a downgrade)
// would fail every load and insert at every open: the table moves aside, the
// schema's one takes its place with the rows that carry what it needs, and
// rows that cannot all come along stay in the table set aside.
TEST(Schema, ForeignKeptTablesAtThisVersionAreReplaced) {
  struct Case {
    const char* name;
    const char* create;
    const char* use;  // what the product runs on the table
    // Counted after `use` has run, so a row that `use` inserts is included.
    int64_t kept;     // rows in the new table
    int64_t aside;    // rows left in `<table>_set_aside` (-1: no such table)
  };
  // In the first case l1 is carried over and `use` adds l2, giving 2, while the NULL row cannot
  // come along, so both old rows stay aside. The second has no entry_json to carry, hence 0 and 1.
  // An empty table leaves nothing to set aside. For the drafts case the single row fits the new
  // table, so 2 are kept and no table stays aside.
  const Case cases[] = {
      {"outbox with other columns",
       "CREATE TABLE outbox (local_id TEXT, entry_json TEXT, colour TEXT);"
       "INSERT INTO outbox VALUES ('l1', '{}', 'red'); INSERT INTO outbox VALUES (NULL, '{}', 'blue');",
       "INSERT INTO outbox (local_id, workspace_id, conv_stream_id, queue_pos, entry_json) VALUES ('l2', 'w', 'c', 1, "
       "'{}') ON CONFLICT(local_id) DO UPDATE SET entry_json = excluded.entry_json",
       2, 2},
      {"outbox without the entry",
       "CREATE TABLE outbox (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO outbox VALUES (1, 'x');",
       "SELECT queue_pos, entry_json FROM outbox ORDER BY queue_pos", 0, 1},
      {"empty outbox without a key",
       "CREATE TABLE outbox (local_id TEXT, workspace_id TEXT NOT NULL, conv_stream_id TEXT NOT NULL, queue_pos "
       "INTEGER NOT NULL, entry_json TEXT NOT NULL);",
       "INSERT INTO outbox (local_id, workspace_id, conv_stream_id, queue_pos, entry_json) VALUES ('l2', 'w', 'c', 1, "
       "'{}') ON CONFLICT(local_id) DO UPDATE SET entry_json = excluded.entry_json",
       1, -1},
      {"claimed ids under another name",
       "CREATE TABLE outbox_claimed (message_id TEXT); INSERT INTO outbox_claimed VALUES ('m');",
       "INSERT OR IGNORE INTO outbox_claimed (server_message_id) VALUES ('m2')", 1, 1},
      {"drafts with other columns",
       "CREATE TABLE drafts (conv_stream_id TEXT, text TEXT, mood TEXT); INSERT INTO drafts VALUES ('group:a', 'hi', "
       "'ok');",
       "INSERT INTO drafts (conv_stream_id, workspace_id, text, updated_at) VALUES ('group:b', 'w', 't', 1) ON "
       "CONFLICT(conv_stream_id) DO UPDATE SET text = excluded.text",
       2, -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    auto path = (dir.path / "db.sqlite").string();
    std::string table;
    {
      auto c = Connection::open(path, Connection::kWriterFlags);
      // Migrating first stamps the file with version 7; swapping one table afterwards gives a
      // foreign table that the version number does not reveal.
      migrate(c);
      std::string create = tc.create;
      // "CREATE TABLE " is 13 characters long, so the name runs from index 13 to the next space:
      // for "CREATE TABLE outbox (" that is index 19, giving 6 characters. Each `create` must
      // begin in exactly this form.
      table = create.substr(13, create.find(' ', 13) - 13);
      c.exec(fmt::format("DROP TABLE {};", table));
      c.exec(create);
    }
    for (int open = 0; open < 2; ++open) {  // the next open finds the table as it should be
      auto c = Connection::open(path, Connection::kWriterFlags);
      ASSERT_NO_THROW(migrate(c));
      EXPECT_EQ(version(c), 7);
      auto st = c.prepare(tc.use);
      // Stepping to the end suits both kinds of `use`: a SELECT yields its rows and an INSERT
      // finishes on the first step.
      EXPECT_NO_THROW(while (st.step()) {});
      if (open == 0) {
        EXPECT_EQ(count(c, fmt::format("SELECT count(*) FROM {}", table)), tc.kept);
        if (tc.aside < 0)
          EXPECT_FALSE(has_table(c, table + "_set_aside"));
        else
          EXPECT_EQ(count(c, fmt::format("SELECT count(*) FROM {}_set_aside", table)), tc.aside);
      }
    }
  }
}

TEST(Schema, FailedRebuildKeepsTheOldVersionAndTables) {
  TempDir dir;
  auto path = (dir.path / "db.sqlite").string();
  {
    auto c = Connection::open(path, Connection::kWriterFlags);
    make_version6(c);
    // An index of the kept table under a name the script creates: the script fails.
    c.exec("CREATE INDEX idx_inbox_pos ON drafts (text);");
  }
  auto c = Connection::open(path, Connection::kWriterFlags);
  EXPECT_THROW(migrate(c), SqlFailure);
  // The exception must not leave the rebuild's transaction open on the connection.
  EXPECT_FALSE(c.in_transaction());
  // With the stamp still at 6, a later open can attempt the rebuild again.
  EXPECT_EQ(version(c), 6);
  for (auto t : {"messages", "old_things", "we\"ird", "old_fts", "drafts"}) EXPECT_TRUE(has_table(c, t)) << t;
  // A table named messages exists in both layouts, so the old row is what proves that this is the
  // old one.
  EXPECT_EQ(count(c, "SELECT count(*) FROM messages"), 1);
  // MATCH reads the shadow tables, so a hit shows that the index content came back and not just
  // its catalogue entry.
  EXPECT_EQ(count(c, "SELECT count(*) FROM old_fts WHERE old_fts MATCH 'hello'"), 1);
}

}  // namespace
