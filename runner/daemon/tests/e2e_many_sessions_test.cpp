// End-to-end: the real daemon on a home of many stored sessions. Removals and
// a stop store sessions.json once for many records, not once for each: with a
// whole rewrite per record, the stop and the collection grow with the square
// of the count.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "runner/client/client.h"
#include "runner/config/session_meta.h"
#include "runner/daemon/tests/support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace runner::testing;

// The times a file named `name` in `dir` was written or put in place (renamed
// onto), counted from the watch's start.
class Replacements {
 public:
  Replacements(const fs::path& dir, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~Replacements() { ::close(fd_); }
  // Counted so far; the count starts again from here.
  int take() {
    alignas(inotify_event) char buf[65536];
    int n = 0;
    for (;;) {
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) break;
      for (char* p = buf; p < buf + got;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len && name_ == e->name) ++n;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return n;
  }

 private:
  int fd_ = -1;
  std::string name_;
};

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// `kept` suspended sessions and `expired` ones idle past the default time to live.
void write_sessions(const fs::path& file, int kept, int expired) {
  runner::config::SessionsText text;
  for (int i = 0; i < kept + expired; ++i) {
    runner::config::SessionMeta m;
    m.id = base::crypto::uuid_v4();
    m.agent = "claude";
    m.cwd = "/tmp";
    m.status = "suspended";
    m.last_active_at = i < kept ? now_ms() - 60'000 : now_ms() - 30ull * 24 * 3600 * 1000;
    m.created_at = m.last_active_at;
    m.history = false;
    m.last_seq = 7;
    ASSERT_TRUE(text.add(m, m.last_seq));
  }
  std::ofstream(file) << std::move(text).take();
}

TEST(DaemonManySessions, RemovalsAndAStopStoreTheSessionsOnceForMany) {
  constexpr int kKept = 300, kExpired = 300;
  TempHome h;
  write_sessions(h.home / "sessions.json", kKept, kExpired);
  std::map<std::string, std::optional<std::string>> env{{"TAVIK_NO_LOGIN_SHELL", "1"}};
  Runtime rt;
  {
    DaemonProcess d(h, {}, env);
    ASSERT_TRUE(d.wait_ready()) << d.err();
    Replacements stores(h.home, "sessions.json");
    json disc = json::parse(read_file(h.home / "daemon.json"));
    auto c = rt.run(runner::client::Client::connect(disc["port"].get<std::uint16_t>(), disc["token"].get<std::string>()));
    ASSERT_TRUE(c) << c.error();
    // A runner still busy starting is left for the next pass, as the collector does.
    int passes = 0;
    size_t listed = 0;
    do {
      auto gc = rt.run(c->request("gc.run", json::object()));
      ASSERT_TRUE(gc) << gc.error();
      ++passes;
      auto l = rt.run(c->request("session.list", json::object()));
      ASSERT_TRUE(l) << l.error();
      listed = l->size();
    } while (listed > static_cast<size_t>(kKept) && passes < 10);
    EXPECT_EQ(listed, static_cast<size_t>(kKept));
    int at_gc = stores.take();
    EXPECT_GE(at_gc, 1) << "the removals were not stored";
    EXPECT_LE(at_gc, passes + 2) << "sessions.json stored once per removal";
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30000ms), std::optional<int>(0)) << d.err();
    EXPECT_LE(stores.take(), 3) << "sessions.json stored once per session at the stop";
  }
  // What was removed stays removed; what was kept reads back.
  DaemonProcess again(h, {}, env);
  ASSERT_TRUE(again.wait_ready()) << again.err();
  json disc = json::parse(read_file(h.home / "daemon.json"));
  auto c = rt.run(runner::client::Client::connect(disc["port"].get<std::uint16_t>(), disc["token"].get<std::string>()));
  ASSERT_TRUE(c) << c.error();
  auto listed = rt.run(c->request("session.list", json::object()));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), static_cast<size_t>(kKept));
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(30000ms), std::optional<int>(0)) << again.err();
}

}  // namespace
