// End-to-end: the real daemon when its own files are not what they seem: a
// FIFO, a link to /dev/zero, a file over its bound. Each is set aside (or
// refused) by name and the daemon starts, and answers SIGTERM.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/session/tests/e2e_support.h"

namespace {

using namespace runner::testing;
using ::testing::HasSubstr;

// The names beside `file` that a bad file was kept as.
std::vector<fs::path> kept_aside(const fs::path& file) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(file.parent_path(), ec); !ec && it != fs::directory_iterator(); ++it)
    if (it->path().filename().string().starts_with(file.filename().string() + ".bad-")) out.push_back(it->path());
  return out;
}

enum class Kind { fifo, dev_zero, over_bound };

void put(const fs::path& file, Kind kind, std::uintmax_t bound) {
  std::error_code ec;
  fs::remove(file, ec);
  switch (kind) {
    case Kind::fifo:
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      break;
    case Kind::dev_zero:
      fs::create_symlink("/dev/zero", file);
      break;
    case Kind::over_bound:
      // Sparse: over the bound on disk for nothing.
      std::ofstream(file) << "[";
      fs::resize_file(file, bound + 1);
      break;
  }
}

// A record the daemon keeps (sessions.json) is set aside and the daemon starts
// without it; the person's settings (config.json) are refused by name, as a
// config.json that does not parse is; a file of the daemon's own that it only
// consults (daemon.json, state.json) is passed over. Nothing hangs or reads
// without end, and SIGTERM still stops it.
TEST(DaemonOwnFiles, AFileThatIsNotWhatItSeemsIsSetAsideOrRefusedByName) {
  enum class Then { set_aside, refused, passed_over };
  struct Case {
    const char* name;
    const char* file;
    Kind kind;
    std::uintmax_t bound;
    Then then;
  };
  const Case cases[] = {
      {"sessions.json a FIFO", "sessions.json", Kind::fifo, 0, Then::set_aside},
      {"sessions.json a link to /dev/zero", "sessions.json", Kind::dev_zero, 0, Then::set_aside},
      {"sessions.json over its bound", "sessions.json", Kind::over_bound, 1ull << 30, Then::set_aside},
      {"config.json a FIFO", "config.json", Kind::fifo, 0, Then::refused},
      {"config.json a link to /dev/zero", "config.json", Kind::dev_zero, 0, Then::refused},
      {"config.json over its bound", "config.json", Kind::over_bound, 16u << 20, Then::refused},
      {"daemon.json a FIFO", "daemon.json", Kind::fifo, 0, Then::passed_over},
      {"state.json a FIFO", "state.json", Kind::fifo, 0, Then::passed_over},
      {"state.json a link to /dev/zero", "state.json", Kind::dev_zero, 0, Then::passed_over},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempHome h;
    fs::path file = h.home / k.file;
    put(file, k.kind, k.bound);
    DaemonProcess d(h, {}, {{"TAVIK_NO_LOGIN_SHELL", "1"}, {"TAVIK_PORT", "0"}});
    if (k.then == Then::refused) {
      auto rc = d.wait_exit(10000ms);
      ASSERT_TRUE(rc.has_value()) << "still starting";
      EXPECT_NE(*rc, 0);
      EXPECT_THAT(d.err(), HasSubstr("read " + file.string() + ": "));
      continue;
    }
    if (k.file == std::string("daemon.json")) {
      // Replaced by the daemon's own once it serves (and read here only then: a
      // reader of the FIFO would wait for a writer).
      ASSERT_TRUE(eventually([&] { return fs::is_regular_file(file); }, 10000ms)) << d.err();
    }
    EXPECT_TRUE(d.wait_ready(10000ms)) << d.err();
    if (k.then == Then::set_aside) {
      EXPECT_EQ(kept_aside(file).size(), 1u);
      EXPECT_THAT(d.err(), HasSubstr(file.string()));
    }
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(10000ms), std::optional<int>(0)) << d.err();
  }
}

// A session's history that is a link to /dev/zero empties that session's
// history, as a bad one does; the daemon and the session's record stay.
TEST_F(SessionE2E, AHistoryLinkedToDevZeroIsSetAsideAndItsSessionStays) {
  set_script({{"turns", json::array({json::array({json{{"text", "kept"}}})})}});
  start_daemon();
  std::string id;
  {
    auto c = connect();
    id = create(*c)["id"];
    prompt(*c, id, "hi", "t1");
    ASSERT_TRUE(c->until_ended("t1"));
  }
  stop_daemon();
  fs::path history;
  for (const auto& e : fs::directory_iterator(home.home / "history"))
    if (e.path().filename().string().starts_with(id)) history = e.path();
  ASSERT_FALSE(history.empty());
  fs::remove(history);
  fs::create_symlink("/dev/zero", history);
  start_daemon();
  auto c = connect();
  auto listed = c->ok("session.list");
  EXPECT_THAT(listed.dump(), HasSubstr(id));
  // A stored session's history is read at its first use: then it is set aside and the session starts afresh.
  EXPECT_EQ(c->ok("session.history", {{"session_id", id}}), nlohmann::json::array());
  EXPECT_EQ(kept_aside(history).size(), 1u);
}

}  // namespace
