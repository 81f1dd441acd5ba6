/*
 * Checks the stored session records, from a single record up to sessions.json on disk. Two sample
 * records, one with little more than the required members and one with nearly everything set, go
 * through the writer, the reader and the golden file. Both directions are strict: one bad record
 * stops the whole list from being read, and one path that is not valid UTF-8 stops the whole list
 * from being written. In either case the stored text survives, set aside under another name after
 * a failed read or left in place after a failed write.
 */
#include "runner/config/session_meta.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "runner/config/schemas.h"

#include "runner/config/tests/test_util.h"

using namespace config_test;
using runner::config::SessionMeta;
using runner::protocol::BackgroundTask;

namespace {

// Sets the five members the reader insists on and nothing else, so the tests for defaults and
// omissions can start from it.
SessionMeta minimal() {
  SessionMeta m;
  m.id = "a1b2c3d4e5f6";
  m.agent = "claude";
  m.cwd = "/home/u/project";
  m.created_at = 1700000000000;
  m.last_active_at = 1700000000500;
  return m;
}

// Gives the members values unlike their defaults, with a quote, a newline and a non-ASCII
// character that the writer has to handle.
SessionMeta full() {
  SessionMeta m;
  m.id = "0f1e2d3c4b5a";
  m.name = "fix-tests";
  m.agent = "codex";
  m.cwd = "/home/u/with \"quote\"";
  m.model = "gpt-5";
  m.effort = "high";
  m.current_model = "gpt-5-codex";
  m.access = "ask";
  m.native_id = "thread-77";
  m.status = "suspended";
  m.created_at = 1700000001000;
  m.last_active_at = 1700000009000;
  m.turns = 3;
  // The two tasks complement each other: the first has an end time but neither of the last two
  // members, the second has those two but no end time.
  BackgroundTask t1{"t1", "bash", "npm test", "stopped", 1700000002000, 1700000003000, {}, {}};
  BackgroundTask t2{"t2", "", "", "done", 0, {}, "ok", "/tmp/t2.out"};
  m.tasks = {t1, t2};
  m.allow_session = true;
  m.features = {"instructions", "ephemeral"};
  m.use_login = true;
  m.origin = "https://hub.example.com";
  m.visibility = "local";
  m.history = false;
  m.last_seq = 42;
  m.extra_args = {"--verbose"};
  m.instructions = "Be brief.\nUse \u2713 marks.";
  m.ephemeral = true;
  m.app_name = "Corvane";
  m.agent_home = "/home/u/.tavik/agents/codex";
  return m;
}

// Gives the error text, or an empty string when the record reads.
std::string read_error(const std::string& text) {
  auto r = SessionMeta::from_text(text);
  return r.ok() ? "" : r.error().message();
}

}  // namespace

TEST(SessionsGolden, WrittenByteForByteAndReadBack) {
  std::vector<SessionMeta> list{minimal(), full()};
  auto text = runner::config::sessions_to_text(list);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, golden("sessions_full.json"));
  auto back = runner::config::sessions_from_text(golden("sessions_full.json"));
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Reading the golden text has to give equal records, so nothing that the writer omits or writes
  // as null may change meaning on the way back.
  EXPECT_EQ(*back, list);

  EXPECT_EQ(runner::config::sessions_to_text({}).value(), "[]");
  auto none = runner::config::sessions_from_text("[]");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(SessionsGolden, RecordByRecordWithALiveCounter) {
  // Only each record's own `last_seq` changes; the numbers of its tasks stay.
  runner::config::SessionsText text;
  // The counter is passed in next to the record and written in place of its own `last_seq`, so the
  // caller need not copy a record just to update one number.
  ASSERT_TRUE(text.add(minimal(), 7).ok());
  SessionMeta bad = minimal();
  bad.cwd = "/home/\xff";
  // The record that fails between two good ones must leave nothing behind, not even a comma. The
  // comparison with a list of two below would show it.
  EXPECT_EQ(text.add(bad, 8).error().message(), "path contains invalid UTF-8 characters");
  ASSERT_TRUE(text.add(full(), 4000).ok());
  std::vector<SessionMeta> copies{minimal(), full()};
  copies[0].last_seq = 7;
  copies[1].last_seq = 4000;
  // The text built piece by piece must equal the one made from the whole list in one go. take() is
  // called on an rvalue here, so `text` is used up afterwards.
  EXPECT_EQ(std::move(text).take(), base::json::to_pretty(copies));
  EXPECT_EQ(runner::config::SessionsText().take(), "[]");
  // A record's text kept and added again gives the same bytes as adding the record.
  runner::config::SessionsText kept;
  kept.add_record(runner::config::SessionsText::record(minimal(), 7).value());
  kept.add_record(runner::config::SessionsText::record(full(), 4000).value());
  EXPECT_EQ(std::move(kept).take(), base::json::to_pretty(copies));
  EXPECT_EQ(runner::config::SessionsText::record(bad, 8).error().message(), "path contains invalid UTF-8 characters");
}

TEST(SessionsRead, DefaultsOfAMinimalObject) {
  auto m = SessionMeta::from_text(
      R"({"id": "i", "agent": "a", "cwd": "/c", "created_at": 1, "last_active_at": 2,
          "future": {"deep": [[[{"x": null}]]]}})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  SessionMeta want;
  want.id = "i";
  want.agent = "a";
  want.cwd = "/c";
  want.created_at = 1;
  want.last_active_at = 2;
  // The expected value is a default-constructed record with five members set, so the reader's
  // defaults and the struct's own must agree. The nested unknown member is skipped.
  EXPECT_EQ(*m, want);
  EXPECT_EQ(m->access, "full");
  EXPECT_EQ(m->origin, "local");
  EXPECT_EQ(m->visibility, "shared");
  EXPECT_TRUE(m->history);
  EXPECT_EQ(m->status, "");
  auto no_history = SessionMeta::from_text(
      R"({"id": "i", "agent": "a", "cwd": "/c", "created_at": 1, "last_active_at": 2, "history": false})");
  ASSERT_TRUE(no_history.ok());
  EXPECT_FALSE(no_history->history);
  // An array that stops right after `last_active_at` defaults the rest.
  auto twelve = SessionMeta::from_text(
      R"(["i", null, "a", "/c", null, null, null, "edit", null, "idle", 1, 2])");
  // Twelve is the shortest array that reads, because the last required member, `last_active_at`,
  // sits in the twelfth place; `access` is the eighth.
  ASSERT_TRUE(twelve.ok()) << twelve.error().message();
  EXPECT_EQ(twelve->access, "edit");
  EXPECT_TRUE(twelve->history);
}

TEST(SessionsRead, Errors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"id": "i", "agent": "a", "created_at": 1, "last_active_at": 2})",
       "missing field `cwd` at line 1 column 63"},
      {R"({"cwd": "/c", "created_at": 1, "last_active_at": 2})", "missing field `id` at line 1 column 51"},
      {R"({"id": "i", "id": "j"})", "duplicate field `id` at line 1 column 16"},
      {R"({"id": "i", "agent": "a", "cwd": "/c", "created_at": 1, "last_active_at": 2, "queued": -1})",
       "invalid value: integer `-1`, expected usize at line 1 column 89"},
      {R"({"id": "i", "agent": "a", "cwd": "/c", "created_at": 1, "last_active_at": 2, "turns": -1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 88"},
      {R"({"id": "i", "agent": "a", "cwd": 5, "created_at": 1, "last_active_at": 2})",
       "invalid type: integer `5`, expected path string at line 1 column 34"},
      {R"({"id": "i", "agent": "a", "cwd": "/c", "created_at": 1, "last_active_at": 2, "tasks": null})",
       "invalid type: null, expected a sequence at line 1 column 90"},
      {R"({"id": "i", "agent": "a", "cwd": "/c", "created_at": 1, "last_active_at": 2, "tasks": [{"id": "t"}]})",
       "missing field `status` at line 1 column 98"},
      {R"(["i", null, "a", "/c"])",
       "invalid length 10, expected struct SessionMeta with 29 elements at line 1 column 22"},
      {R"(["i"])", "invalid length 2, expected struct SessionMeta with 29 elements at line 1 column 5"},
      {R"(5)", "invalid type: integer `5`, expected struct SessionMeta at line 1 column 1"},
  };
  // A missing member is noticed only at the closing brace, and the first one in field order is
  // named: without `id` and `agent` it is `id`. For a short array the length is the index of the
  // first required element that is absent. In the row with four elements, indexes 4 to 9 can be
  // defaulted and `created_at` at index 10 cannot, so it reports 10; with `id` alone it reports 2,
  // the place of `agent`.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(SessionsWrite, OmissionRules) {
  auto value = minimal().to_value();
  ASSERT_TRUE(value.ok());
  // Empty members come in two kinds: these are left out of the object altogether, while those in
  // the next loop are written as null. An empty `features` is neither and stays an empty array.
  for (const char* gone : {"tasks", "extra_args", "instructions", "ephemeral", "app_name", "agent_home"})
    EXPECT_FALSE(value->contains(gone)) << gone;
  for (const char* null_member : {"name", "model", "effort", "current_model", "native_id"})
    EXPECT_TRUE(value->at(null_member).is_null()) << null_member;
  EXPECT_EQ(value->at("features"), nlohmann::json::array());
  // The value form lists members in key order.
  auto full_value = full().to_value();
  ASSERT_TRUE(full_value.ok());
  EXPECT_EQ(full_value->begin().key(), "access");
  std::string last;
  for (auto it = full_value->begin(); it != full_value->end(); ++it) last = it.key();
  EXPECT_EQ(last, "visibility");
  // The full record has every member that may be omitted, so this is the complete count. It
  // matches the 29 in the array errors above, and a new member changes both.
  EXPECT_EQ(full_value->size(), 29u);

  SessionMeta bad = minimal();
  // `agent_home` is a path like `cwd` and gets the same UTF-8 check with the same message.
  bad.agent_home = "/home/\xff";
  EXPECT_EQ(bad.to_value().error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(runner::config::sessions_to_text({minimal(), bad}).error().message(),
            "path contains invalid UTF-8 characters");
}

TEST(SessionsTasks, RunningTasksAreStopped) {
  SessionMeta m = minimal();
  // Without tasks there is nothing to stop, and the result is empty instead of an empty list.
  EXPECT_FALSE(runner::config::tasks_stopped(m, 99));
  m.tasks = {{"a", "", "", "running", 1, {}, {}, {}}, {"b", "", "", "done", 1, 5, {}, {}}};
  auto stopped = runner::config::tasks_stopped(m, 99);
  // The result is the whole list, not just the tasks that changed. The running one is stopped and
  // ends at the given time 99, while the finished one keeps its own end time 5.
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)[0].status, "stopped");
  EXPECT_EQ((*stopped)[0].ended_at, 99u);
  EXPECT_EQ((*stopped)[1].ended_at, 5u);
}

TEST(SessionsFile, OneBadRecordLosesNothing) {
  TempDir dir;
  fs::path file = dir.path / "sessions.json";
  ASSERT_TRUE(runner::config::save_sessions_file(file, {minimal(), full()}).ok());
  EXPECT_EQ(mode_of(file), 0600u);
  auto loaded = runner::config::load_sessions_file(file);
  EXPECT_EQ(loaded.sessions.size(), 2u);
  EXPECT_TRUE(loaded.set_aside.empty());

  // Two good records and one without `created_at`.
  std::string text = golden("sessions_full.json");
  // The last bracket closes the outer array, so the broken record goes in as its third element.
  text.insert(text.rfind(']'), R"(,{"id": "x", "agent": "a", "cwd": "/c", "last_active_at": 1})");
  spit(file, text);
  auto bad = runner::config::load_sessions_file(file);
  // Loading is all or nothing: the two good records are not returned either, but the complete text
  // stays available in the file set aside.
  EXPECT_TRUE(bad.sessions.empty());
  ASSERT_FALSE(bad.set_aside.empty());
  EXPECT_EQ(bad.set_aside.filename().string().rfind("sessions.json.bad-", 0), 0u);
  EXPECT_EQ(slurp(bad.set_aside), text);
  // The persist that follows replaces an empty list, not the stored sessions.
  ASSERT_TRUE(runner::config::save_sessions_file(file, {}).ok());
  EXPECT_EQ(slurp(bad.set_aside), text);
  EXPECT_EQ(slurp(file), "[]");

  // A missing file is simply no sessions.
  fs::remove(file);
  auto missing = runner::config::load_sessions_file(file);
  EXPECT_TRUE(missing.sessions.empty());
  // An empty `set_aside` separates this from the unreadable file above, which also gives no
  // sessions.
  EXPECT_TRUE(missing.set_aside.empty());
}

TEST(SessionsFile, UnwritableRecordLeavesTheFileAlone) {
  TempDir dir;
  fs::path file = dir.path / "sessions.json";
  ASSERT_TRUE(runner::config::save_sessions_file(file, {minimal()}).ok());
  std::string before = slurp(file);
  SessionMeta bad = full();
  bad.cwd = "/\xfe";
  // The good record comes first, so a writer that streamed records into the file would already
  // have changed it. The list has to be turned into text completely before the file is touched.
  auto r = runner::config::save_sessions_file(file, {full(), bad});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(slurp(file), before);
}
