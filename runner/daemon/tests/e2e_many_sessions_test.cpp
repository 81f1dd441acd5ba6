// End-to-end: the real daemon on a home of many stored sessions. Removals and
// a stop store sessions.json once for many records, not once for each: with a
// whole rewrite per record, the stop and the collection grow with the square
// of the count.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "base/crypto.h"
#include "runner/client/client.h"
#include "runner/config/session_meta.h"
#include "runner/protocol/wire.h"
#include "runner/daemon/tests/support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace runner::testing;

// The times a file named `name` (any "*.json", when empty) in `dir` was written
// or put in place (renamed onto), counted from the watch's start.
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
        if (e->len && (name_.empty() ? std::string_view(e->name).ends_with(".json") : name_ == e->name)) ++n;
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

// `count` suspended sessions as a daemon that ran them stores them; `shape`
// sets what differs from one to the next.
void write_sessions(const fs::path& file, int count,
                    const std::function<void(int, runner::config::SessionMeta&)>& shape = {}) {
  runner::config::SessionsText text;
  for (int i = 0; i < count; ++i) {
    runner::config::SessionMeta m;
    m.id = base::crypto::uuid_v4();
    m.agent = "claude";
    m.cwd = "/tmp";
    m.status = "suspended";
    m.last_active_at = now_ms() - 60'000;
    m.created_at = m.last_active_at;
    m.history = false;
    m.last_seq = 7;
    if (shape) shape(i, m);
    ASSERT_TRUE(text.add(m, m.last_seq));
  }
  std::ofstream(file) << std::move(text).take();
}

// `kept` suspended sessions and `expired` ones idle past the default time to live.
void write_sessions(const fs::path& file, int kept, int expired) {
  write_sessions(file, kept + expired, [&](int i, runner::config::SessionMeta& m) {
    if (i >= kept) m.created_at = m.last_active_at = now_ms() - 30ull * 24 * 3600 * 1000;
  });
}

const std::map<std::string, std::optional<std::string>> kEnv{{"TAVIK_NO_LOGIN_SHELL", "1"}};

// A client of the daemon serving `h`.
runner::client::Client connect(Runtime& rt, const TempHome& h) {
  json disc = json::parse(read_file(h.home / "daemon.json"));
  auto c = rt.run(runner::client::Client::connect(disc["port"].get<std::uint16_t>(), disc["token"].get<std::string>()));
  if (!c) throw std::runtime_error("no connection to the daemon: " + c.error().message());
  return std::move(*c);
}

TEST(DaemonManySessions, RemovalsAndAStopStoreTheSessionsOnceForMany) {
  constexpr int kKept = 300, kExpired = 300;
  TempHome h;
  write_sessions(h.home / "sessions.json", kKept, kExpired);
  const auto& env = kEnv;
  Runtime rt;
  {
    // Watched from before the start: the daemon's own first collection may
    // remove them before the test asks.
    Replacements stores(h.home, "sessions.json");
    DaemonProcess d(h, {}, env);
    ASSERT_TRUE(d.wait_ready()) << d.err();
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
    EXPECT_LE(at_gc, passes + 3) << "sessions.json stored once per removal";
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


// A stored session costs about what its record costs: no runner, no history
// and no copies of its record before anything asks for them.
TEST(DaemonManySessions, AStoredSessionCostsAboutWhatItsRecordCosts) {
  constexpr int kMany = 20'000;
  // What a daemon adds for a session its file holds (its record there is about
  // 450 bytes): well above that for the allocator and the table; a runner and a
  // history per session cost many times more.
  constexpr double kMostBytesPerSession = 4096;
  Runtime rt;
  auto resident_kib = [&](int count) {
    TempHome h;
    write_sessions(h.home / "sessions.json", count, [](int i, runner::config::SessionMeta& m) {
      m.history = true;  // with no file yet, as for a session that never ran a turn
      m.cwd = "/tmp/project-" + std::to_string(i % 50);
    });
    DaemonProcess d(h, {}, kEnv);
    EXPECT_TRUE(d.wait_ready(60000ms)) << d.err();
    auto c = connect(rt, h);
    // As a caller would use it: its list, its counts, a look at a session.
    auto listed = rt.run(c.request("session.list", json::object()));
    // Past what one reply holds, the reply says it holds a part.
    EXPECT_TRUE(listed && (count <= 10'000 ? listed->is_array() && listed->size() == static_cast<size_t>(count)
                                           : listed->is_object() && (*listed)["truncated"] == true &&
                                                 (*listed)["sessions"].size() == 10'000));
    EXPECT_TRUE(rt.run(c.request("daemon.status", json::object())));
    long kib = corvane_testing::proc_status_kib(d.pid(), "VmRSS:");
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(60000ms), std::optional<int>(0)) << d.err();
    return kib;
  };
  long none = resident_kib(0), many = resident_kib(kMany);
  ASSERT_GT(none, 0);
  ASSERT_GT(many, 0);
  double per_session = double(many - none) * 1024.0 / kMany;
  EXPECT_LT(per_session, kMostBytesPerSession) << "resident " << none << " KiB with no session, " << many
                                               << " KiB with " << kMany;
}

// Paging walks every record exactly once, newest created first, while
// sessions are created and closed between the pages; the unpaged form is the
// array it always was.
TEST(DaemonManySessions, PagesListEveryRecordOnceWhileSessionsComeAndGo) {
  constexpr int kStored = 1'500;
  constexpr size_t kPage = 100;
  TempHome h;
  const std::uint64_t base = now_ms() - 3'600'000;
  std::vector<std::string> ids;
  // Three sessions for each creation time: ties are ordered too.
  write_sessions(h.home / "sessions.json", kStored, [&](int i, runner::config::SessionMeta& m) {
    m.created_at = base - static_cast<std::uint64_t>(i / 3) * 1000;
    m.last_active_at = base + static_cast<std::uint64_t>(i % 7);
    ids.push_back(m.id);
  });
  Runtime rt;
  DaemonProcess d(h, {}, kEnv);
  ASSERT_TRUE(d.wait_ready(60000ms)) << d.err();
  auto c = connect(rt, h);

  auto whole = rt.run(c.request("session.list", json::object()));
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_TRUE(whole->is_array());
  EXPECT_EQ(whole->size(), static_cast<size_t>(kStored));

  std::set<std::string> closed;
  std::map<std::string, int> seen;
  std::optional<std::string> cursor;
  std::uint64_t last_created = UINT64_MAX;
  int pages = 0;
  for (;;) {
    json params = {{"limit", kPage}};
    if (cursor) params["cursor"] = *cursor;
    auto page = rt.run(c.request("session.list", params));
    ASSERT_TRUE(page) << page.error();
    ASSERT_TRUE(page->is_object()) << page->dump().substr(0, 200);
    const json& records = (*page)["sessions"];
    ASSERT_TRUE(records.is_array());
    EXPECT_LE(records.size(), kPage);
    for (const auto& r : records) {
      ++seen[r["id"].get<std::string>()];
      auto created = r["created_at"].get<std::uint64_t>();
      EXPECT_LE(created, last_created) << "not newest created first";
      last_created = created;
    }
    ++pages;
    ASSERT_LT(pages, 100) << "the pages do not end";
    if ((*page)["next"].is_null()) break;
    cursor = (*page)["next"].get<std::string>();
    // Between pages: a new session, one stored session closed before its page
    // comes and one closed after its page came.
    auto made = rt.run(c.request("session.create", json{{"agent", "claude"}, {"cwd", "/tmp"}}));
    ASSERT_TRUE(made) << made.error();
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      if (seen.count(*it) || closed.count(*it)) continue;
      ASSERT_TRUE(rt.run(c.request("session.close", json{{"session_id", *it}})));
      closed.insert(*it);
      break;
    }
    for (const auto& [id, n] : seen) {
      if (closed.count(id) || std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
      ASSERT_TRUE(rt.run(c.request("session.close", json{{"session_id", id}})));
      closed.insert(id);
      break;
    }
  }
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id << " listed " << n << " times";
  int missing = 0;
  for (const auto& id : ids)
    if (!seen.count(id) && !closed.count(id)) ++missing;
  EXPECT_EQ(missing, 0) << "stored sessions never listed";
  EXPECT_GE(pages, kStored / static_cast<int>(kPage) - 1);

  // Parameters that cannot page are refused with their name, nothing listed.
  const json bad[] = {{{"limit", 0}},           {{"limit", -1}},         {{"limit", "10"}},
                      {{"limit", 2.5}},         {{"cursor", 5}},         {{"cursor", "nonsense"}},
                      {{"cursor", "12x.abc"}}, {{"cursor", ".abc"}},    {{"cursor", "99999999999999999999999.a"}}};
  for (const auto& p : bad) {
    auto r = rt.run(c.request("session.list", p));
    ASSERT_FALSE(r) << p.dump();
    std::string word = p.contains("limit") ? "limit" : "cursor";
    EXPECT_NE(r.error().message().find(word), std::string::npos) << p.dump() << ": " << r.error().message();
  }
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(30000ms), std::optional<int>(0)) << d.err();
}

// The records of `h`'s daemon as `corvane-host sessions --json` prints them.
json cli_sessions(const TempHome& h) {
  const fs::path out = h.root / "sessions.out";
  base::process::Command cmd(host_exe().string());
  cmd.args({"sessions", "--json"});
  cmd.env("TAVIK_HOME", h.home.string()).env_remove("TAVIK_LOCAL_TOKEN").env_remove("TAVIK_PORT");
  base::files::UniqueFd fd = base::files::open_file(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  cmd.stdin_from(base::process::Stdio::kNull).stdout_to_fd(fd.get()).stderr_to(base::process::Stdio::kNull);
  auto child = base::process::spawn(cmd);
  if (!child.ok()) return json();
  std::optional<base::process::ExitStatus> ended;
  eventually([&] {
    auto st = child->try_wait();
    if (st.ok() && *st) ended = **st;
    return ended.has_value();
  }, 120s);
  if (!ended || !ended->success()) return json();
  return json::parse(read_file(out), nullptr, false);
}

// An unpaged list longer than one reply holds (by count, or by bytes) says so:
// `truncated`, the `total` the caller may see, and the paged form's `next`,
// which pages through the rest; `sessions` on the command line reads them all.
// Up to the bound the reply is the array it always was.
TEST(DaemonManySessions, AListTooLongForOneReplySaysSoAndTheRestPages) {
  struct Case {
    const char* what;
    int stored;
    size_t instructions;  // bytes of each record's instructions
    bool truncated;
  } cases[] = {
      {"as many as one reply holds", 10'000, 0, false},
      {"more than one reply holds", 10'050, 0, true},
      {"more bytes than one reply holds", 1'200, 16u << 10, true},
  };
  Runtime rt;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TempHome h;
    std::set<std::string> ids;
    write_sessions(h.home / "sessions.json", k.stored, [&](int i, runner::config::SessionMeta& m) {
      m.created_at = m.last_active_at - static_cast<std::uint64_t>(i);
      if (k.instructions) m.instructions = std::string(k.instructions, 'i');
      ids.insert(m.id);
    });
    DaemonProcess d(h, {}, kEnv);
    ASSERT_TRUE(d.wait_ready(60000ms)) << d.err();
    auto c = connect(rt, h);
    auto whole = rt.run(c.request("session.list", json::object()));
    ASSERT_TRUE(whole) << whole.error();
    std::set<std::string> seen;
    if (!k.truncated) {
      ASSERT_TRUE(whole->is_array()) << whole->dump().substr(0, 200);
      for (const auto& r : *whole) seen.insert(r["id"].get<std::string>());
    } else {
      ASSERT_TRUE(whole->is_object()) << "a part given as the whole list: " << whole->size() << " records";
      EXPECT_EQ((*whole)["truncated"], true);
      EXPECT_EQ((*whole)["total"], k.stored);
      ASSERT_TRUE((*whole)["next"].is_string()) << (*whole)["next"].dump();
      ASSERT_LT((*whole)["sessions"].size(), static_cast<size_t>(k.stored));
      json page = *whole;
      for (int pages = 0; pages < 100; ++pages) {
        for (const auto& r : page["sessions"]) EXPECT_TRUE(seen.insert(r["id"].get<std::string>()).second);
        if (page["next"].is_null()) break;
        auto next = rt.run(c.request("session.list", json{{"limit", 10'000}, {"cursor", page["next"]}}));
        ASSERT_TRUE(next) << next.error();
        page = *next;
      }
    }
    EXPECT_EQ(seen, ids);
    json printed = cli_sessions(h);
    ASSERT_TRUE(printed.is_array()) << printed.dump().substr(0, 200);
    std::set<std::string> by_cli;
    for (const auto& r : printed) by_cli.insert(r["id"].get<std::string>());
    EXPECT_EQ(by_cli, ids) << "the command line printed " << printed.size() << " of " << ids.size();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(60000ms), std::optional<int>(0)) << d.err();
  }
}

// A stop does the work of the sessions that ran, not of every stored one: a
// stored session's history file is neither read nor written again, and what a
// caller read of one comes back after the restart.
TEST(DaemonManySessions, AStopLeavesTheStoredSessionsHistoriesAlone) {
  constexpr int kStored = 400;
  TempHome h;
  fs::create_directories(h.home / "history");
  std::vector<std::string> ids;
  write_sessions(h.home / "sessions.json", kStored, [&](int, runner::config::SessionMeta& m) {
    m.history = true;
    m.last_seq = 2;
    ids.push_back(m.id);
  });
  using runner::protocol::AgentEvent;
  for (const auto& id : ids) {
    std::vector<runner::protocol::EventEnvelope> events{
        {id, 1, 1000, AgentEvent::UserMessage{"t1", "hello"}},
        {id, 2, 1001, AgentEvent::TurnEnded{"t1", "completed", std::nullopt, std::nullopt, std::nullopt, "hi"}}};
    std::string text;
    runner::protocol::write_history(events, text);
    std::ofstream(h.home / "history" / (id + ".json")) << text;
  }
  Runtime rt;
  {
    DaemonProcess d(h, {}, kEnv);
    ASSERT_TRUE(d.wait_ready(60000ms)) << d.err();
    Replacements writes(h.home / "history", "");
    auto c = connect(rt, h);
    auto read = rt.run(c.request("session.history", json{{"session_id", ids[7]}}));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 2u);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30000ms), std::optional<int>(0)) << d.err();
    EXPECT_LE(writes.take(), 1) << "history files written at the stop";
  }
  DaemonProcess again(h, {}, kEnv);
  ASSERT_TRUE(again.wait_ready(60000ms)) << again.err();
  auto c = connect(rt, h);
  for (int k : {0, 7, kStored - 1}) {
    auto read = rt.run(c.request("session.history", json{{"session_id", ids[k]}}));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), 2u) << "session " << k;
    auto get = rt.run(c.request("session.get", json{{"session_id", ids[k]}}));
    ASSERT_TRUE(get) << get.error();
    EXPECT_EQ((*get)["last_seq"], 2) << "numbering moved at a clean stop";
  }
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(30000ms), std::optional<int>(0)) << again.err();
}

}  // namespace
