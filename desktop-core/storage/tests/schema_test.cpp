#include "desktop-core/storage/schema.h"

#include <gtest/gtest.h>

#include "desktop-core/storage/tests/fixture.h"

namespace {

using namespace store_test;
using desktop_core::storage::migrate;
using desktop_core::storage::SqlFailure;

int64_t version(Connection& c) { return count(c, "PRAGMA user_version"); }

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
  auto entry = [&] {
    auto st = c.prepare("SELECT rowid, plain_text, created_at FROM messages_fts");
    std::vector<std::tuple<int64_t, std::string, int64_t>> out;
    while (st.step()) out.emplace_back(st.i64(0), st.text(1), st.i64(2));
    return out;
  };
  int64_t rowid = count(c, "SELECT rowid FROM messages");
  ASSERT_EQ(entry().size(), 1u);
  EXPECT_EQ(std::get<0>(entry()[0]), rowid);
  c.exec("UPDATE messages SET position = 5, seq = 9, gap_before_seq = 3, created_at = 777, message_json = '{}'");
  c.exec("UPDATE messages SET plain_text = plain_text, sender_name = sender_name");
  ASSERT_EQ(entry().size(), 1u);
  EXPECT_EQ(std::get<2>(entry()[0]), 10);  // created_at of the insert
  c.exec("UPDATE messages SET plain_text = 'new words'");
  ASSERT_EQ(entry().size(), 1u);
  EXPECT_EQ(std::get<1>(entry()[0]), "new words");
  EXPECT_EQ(std::get<2>(entry()[0]), 777);
  c.exec("DELETE FROM messages");
  EXPECT_TRUE(entry().empty());
  c.exec("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')");
}

TEST(Schema, PositionsAreUniqueWithinAConversationOnly) {
  auto c = memory_db();
  put_row(c, "group:a", "m", 1, 1);
  put_row(c, "group:b", "m", 1, 1);
  EXPECT_THROW(put_row(c, "group:a", "n", 1, 2), SqlFailure);
}

// A version-6 file: unknown tables, an old full-text table, and drafts.
void make_version6(Connection& c) {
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
  EXPECT_EQ(count(c, "SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(count(c, "SELECT count(*) FROM drafts WHERE text = 'keep me' AND updated_at = 42"), 1);
  c.exec("PRAGMA integrity_check");
}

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
  EXPECT_EQ(count(c, "SELECT count(*) FROM drafts"), 1);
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
  const char* kSave =
      "INSERT INTO drafts (conv_stream_id, workspace_id, text, entities_json, quote_json, updated_at) VALUES (?1, ?2, "
      "?3, NULL, NULL, 1) ON CONFLICT(conv_stream_id) DO UPDATE SET text = excluded.text";
  struct Shape {
    const char* name;
    const char* create;
    const char* fill;
  };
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
    for (const char* text : {"one", "two"}) {
      auto st = c.prepare(kSave);
      st.bind(1, "group:b").bind(2, "w").bind(3, text);
      EXPECT_NO_THROW(st.run());
    }
    EXPECT_EQ(count(c, "SELECT count(*) FROM drafts WHERE conv_stream_id = 'group:b' AND text = 'two'"), 1);
    EXPECT_EQ(count(c, "SELECT count(*) FROM drafts WHERE conv_stream_id = 'group:a' AND text = 'kept'"), 1);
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
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(version(c), 6);
  for (auto t : {"messages", "old_things", "we\"ird", "old_fts", "drafts"}) EXPECT_TRUE(has_table(c, t)) << t;
  EXPECT_EQ(count(c, "SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(count(c, "SELECT count(*) FROM old_fts WHERE old_fts MATCH 'hello'"), 1);
}

}  // namespace
