// kill -9 at seeded points while a child writes; every reopen must find a
// sound file and every write whose reply reached us.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "desktop-core/storage/operations.h"
#include "desktop-core/storage/tests/fixture.h"

extern char** environ;

namespace {

using namespace store_test;
namespace storage = desktop_core::storage;

struct Acked {
  std::map<std::string, std::string> merged;  // conv -> last message id
  std::map<std::string, int64_t> drafts;      // conv -> newest value
  int64_t inbox = -1;
};

// Starts the child, reads `lines` replies (each within a deadline), kills it with SIGKILL.
void run_and_kill(const fs::path& dir, int round, int lines, Acked& acked) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);  // the child gets only the dup2 on its stdout
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string exe = STORE_CRASH_CHILD, d = dir.string(), r = std::to_string(round);
  char* argv[] = {exe.data(), d.data(), r.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string buf;
  int seen = 0;
  // A deadline for a child that hangs, not a pace: under the sanitizers on a loaded
  // machine 150 committed writes take far longer than alone.
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (seen < lines && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while (seen < lines && (nl = buf.find('\n')) != std::string::npos) {
      std::istringstream line(buf.substr(0, nl));
      buf.erase(0, nl + 1);
      std::string kind, key, val;
      line >> kind >> key >> val;
      if (kind == "merge") acked.merged[key] = val;
      if (kind == "draft") acked.drafts[key] = std::stoll(val);
      if (kind == "inbox") acked.inbox = std::stoll(val);
      ++seen;
    }
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  // A child that ended by itself failed a write (its exit code says which).
  ASSERT_EQ(seen, lines) << "the child stopped answering: "
                         << (WIFEXITED(status) ? "it exited with " + std::to_string(WEXITSTATUS(status))
                                               : "it was killed while still writing");
}

// Every merge and draft whose reply reached us is in the store.
void expect_every_answered_write(StoreEnv& env, storage::Store& s, const Acked& acked) {
  for (const auto& [conv, id] : acked.merged) {
    auto m = env.run(storage::message(s, conv, id));
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(m->value) << conv << " " << id;
  }
  for (const auto& [conv, v] : acked.drafts) {
    auto d = env.run(storage::read_draft(s, conv));
    ASSERT_TRUE(d.ok() && d->value) << conv;
    EXPECT_GE(std::stoll(d->value->text), v) << conv;
  }
}

TEST(StoreCrash, KilledWriterLeavesASoundStoreWithEveryAnsweredWrite) {
  TempDir dir;
  StoreEnv env;
  std::mt19937 rng(20261219);
  Acked acked;
  for (int round = 0; round < 20; ++round) {
    int lines = std::uniform_int_distribution<int>(1, 150)(rng);
    run_and_kill(dir.path, round, lines, acked);
    if (HasFatalFailure()) return;
    auto s = env.open(dir.path / "db.sqlite");
    auto check = env.run(s.write([](Connection& c) {
      auto st = c.prepare("PRAGMA integrity_check");
      st.step();
      std::string ok = st.text(0);
      c.exec("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')");
      int64_t rows = count(c, "SELECT count(*) FROM messages");
      int64_t same = count(c,
                           "SELECT count(*) FROM messages m JOIN messages_fts f ON f.rowid = m.rowid WHERE "
                           "f.plain_text = m.plain_text AND f.sender_name = m.sender_name AND f.message_id = "
                           "m.message_id AND f.conv_stream_id = m.conv_stream_id");
      int64_t entries = count(c, "SELECT count(*) FROM messages_fts");
      return std::make_tuple(ok, rows, same, entries);
    }));
    ASSERT_TRUE(check.ok()) << check.error().to_string();
    auto [ok, rows, same, entries] = check->value;
    EXPECT_EQ(ok, "ok") << round;
    EXPECT_EQ(rows, same) << round;
    EXPECT_EQ(rows, entries) << round;
    expect_every_answered_write(env, s, acked);
    if (HasFatalFailure()) return;
    auto inbox = env.run(storage::inbox::rows(s, "w"));
    ASSERT_TRUE(inbox.ok());
    if (acked.inbox >= 0) {
      ASSERT_EQ(inbox->value.size(), 10u);
      EXPECT_GE(inbox->value[0]["gen"].get<int64_t>(), acked.inbox);
    }
    env.run(s.close(1s));
  }
}

// The log as a writer killed mid-frame leaves it, and as damage leaves it. SQLite
// writes a frame's header and its page apart, so a kill between them (or inside
// the page) leaves a broken last frame that no commit was answered for: that is
// no damage, and the store opens with every answered write. A cut inside a
// frame the log's index counts as committed is damage, and the store is rebuilt.
struct Log {
  std::string bytes;
  uint32_t page = 0;
  uint32_t committed = 0;  // the index's count of committed frames
};

Log read_log(const fs::path& db) {
  auto slurp = [](const fs::path& p, size_t n = std::string::npos) {
    std::ifstream in(p, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return n == std::string::npos ? s : s.substr(0, n);
  };
  Log l;
  l.bytes = slurp(fs::path(db.string() + "-wal"));
  std::string head = slurp(db, 100), shm = slurp(fs::path(db.string() + "-shm"), 96);
  if (head.size() == 100) l.page = uint32_t(uint8_t(head[16])) << 8 | uint8_t(head[17]);
  if (shm.size() == 96) std::memcpy(&l.committed, shm.data() + 48 + 16, 4);
  return l;
}

TEST(StoreCrash, AWriterKilledInsideAFrameIsNoDamageWhereACommittedFrameCutIs) {
  enum Tail { kFrameHeaderOnly, kHalfAPage, kWholeFrameBadSum, kCutInsideCommitted };
  const struct {
    const char* what;
    Tail tail;
    bool damage;
  } cases[] = {
      {"a next frame's header written, its page not", kFrameHeaderOnly, false},
      {"a next frame's page half written", kHalfAPage, false},
      {"a next frame whose page does not match its checksum", kWholeFrameBadSum, false},
      {"the log cut inside its last committed frame", kCutInsideCommitted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Acked acked;
    run_and_kill(dir.path, 0, 12, acked);
    if (HasFatalFailure()) return;
    fs::path db = dir.path / "db.sqlite", wal = db.string() + "-wal";
    Log log = read_log(db);
    ASSERT_GT(log.page, 0u);
    const size_t frame = 24 + log.page;
    ASSERT_GT(log.committed, 0u) << "the killed writer's index names its commits";
    ASSERT_GE(log.bytes.size(), 32 + log.committed * frame);
    // A frame header of this generation: its page number, no commit, the log's salts.
    std::string next(24, '\0');
    next[3] = 2;
    std::memcpy(next.data() + 8, log.bytes.data() + 16, 8);
    std::string tail;
    if (c.tail == kFrameHeaderOnly) tail = next;
    if (c.tail == kHalfAPage) tail = next + std::string(log.page / 2, 'x');
    if (c.tail == kWholeFrameBadSum) tail = next + std::string(log.page, 'x');
    {
      std::ofstream out(wal, std::ios::binary | std::ios::trunc);
      // Frames after the last commit belong to a write nobody was answered for.
      std::string kept = log.bytes.substr(0, 32 + log.committed * frame);
      if (c.tail == kCutInsideCommitted) kept.resize(kept.size() - 100);
      out << kept << tail;
    }
    StoreEnv env;
    auto s = env.open(db);
    EXPECT_EQ(s.carried_over().has_value(), c.damage);
    EXPECT_EQ(fs::exists(db.string() + ".corrupt"), c.damage);
    if (!c.damage) expect_every_answered_write(env, s, acked);
    if (HasFatalFailure()) return;
    env.run(s.close(1s));
  }
}

}  // namespace
