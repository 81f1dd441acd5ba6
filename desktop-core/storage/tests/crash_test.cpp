// kill -9 at seeded points while a child writes; every reopen must find a
// sound file and every write whose reply reached us.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
    auto inbox = env.run(storage::inbox::rows(s, "w"));
    ASSERT_TRUE(inbox.ok());
    if (acked.inbox >= 0) {
      ASSERT_EQ(inbox->value.size(), 10u);
      EXPECT_GE(inbox->value[0]["gen"].get<int64_t>(), acked.inbox);
    }
    env.run(s.close(1s));
  }
}

}  // namespace
