/*
 * Runs a real daemon process against a scripted agent and lets a test talk to it as a client. The
 * fixture lays out a temporary home with a work directory, a script and a shell wrapper, and hands
 * the daemon that wrapper as its agent binary. A connection takes its port and token from the
 * running daemon's `daemon.json`, so `start_daemon` comes before `connect`. A coroutine per
 * connection fills a mutex-guarded queue; the test thread moves events from it into `seen` while
 * it waits, and the lookups read only `seen`.
 */
#pragma once
// Helpers of the session end-to-end tests: the real `corvane-host daemon` on a
// temporary home whose `claude` agent is the scripted fake-claude, and client
// connections whose events are pumped into a queue the test waits on.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runner/client/client.h"
#include "runner/daemon/tests/support.h"
#include "runner/protocol/event.h"

namespace runner::testing {

using json = nlohmann::json;
using protocol::AgentEvent;
using protocol::EventEnvelope;

inline std::string kind(const EventEnvelope& e) { return std::string(e.event.kind_name()); }

template <class K>
const K* as(const EventEnvelope& e) {
  // Null when the event holds another kind; otherwise the pointer aims into `e` and is good only
  // as long as that envelope.
  return std::get_if<K>(&e.event.v);
}

// The event as kind K; another kind fails the test (instead of crashing it on a
// null pointer) and gives an empty K.
template <class K>
const K& the(const EventEnvelope& e) {
  if (const K* k = as<K>(e)) return *k;
  ADD_FAILURE() << "event " << e.seq << " is " << kind(e) << ", not the kind the test expects";
  static const K none{};
  return none;
}

// One client connection and everything it received, in arrival order.
class Conn {
 public:
  Conn(Runtime& rt, runner::client::Client c) : rt_(rt), st_(std::make_shared<St>()) {
    st_->client = std::make_shared<runner::client::Client>(std::move(c));
    // The detached coroutine holds its own reference to the state, so a read still pending when
    // the `Conn` is destroyed does not touch freed memory.
    auto st = st_;
    boost::asio::co_spawn(
        rt.io(),
        [st]() -> boost::asio::awaitable<void> {
          for (;;) {
            auto e = co_await st->client->next_event();
            // Taken only after the wait for the next event, so the test thread can empty the queue
            // while the connection is silent.
            std::lock_guard lk(st->m);
            if (!e) {
              st->ended = true;
              st->cv.notify_all();
              co_return;
            }
            st->q.push_back(std::move(*e));
            st->cv.notify_all();
          }
        },
        boost::asio::detached);
  }

  base::Result<json> request(const std::string& method, json params = json::object()) {
    return rt_.run(st_->client->request(method, std::move(params)));
  }
  json ok(const std::string& method, json params = json::object()) {
    auto r = request(method, std::move(params));
    EXPECT_TRUE(r.ok()) << method << ": " << (r.ok() ? "" : r.error().chain());
    return r.ok() ? *r : json();
  }

  // Takes events until one matches; false when none does within `bound`.
  template <class P>
  bool until(P pred, std::chrono::milliseconds bound = std::chrono::milliseconds(8000)) {
    // One fixed deadline: events that arrive and do not match do not extend the wait.
    auto end = std::chrono::steady_clock::now() + bound;
    std::unique_lock lk(st_->m);
    for (;;) {
      // The queue is emptied before `ended` is looked at, so events that came in just before the
      // connection closed still count. Events behind the match stay queued for the next call.
      while (!st_->q.empty()) {
        seen.push_back(std::move(st_->q.front()));
        st_->q.pop_front();
        if (pred(seen.back())) return true;
      }
      if (st_->ended) return false;
      // A timeout with something in the queue goes round once more, so an event that arrived right
      // at the deadline is still tried.
      if (st_->cv.wait_until(lk, end) == std::cv_status::timeout && st_->q.empty()) return false;
    }
  }
  bool until_kind(const std::string& k, std::chrono::milliseconds bound = std::chrono::milliseconds(8000)) {
    return until([&](const EventEnvelope& e) { return kind(e) == k; }, bound);
  }
  // The `turn_ended` of one turn.
  bool until_ended(const std::string& turn_id, std::chrono::milliseconds bound = std::chrono::milliseconds(8000)) {
    return until(
        [&](const EventEnvelope& e) {
          auto t = as<AgentEvent::TurnEnded>(e);
          return t && t->turn_id == turn_id;
        },
        bound);
  }
  // Events that arrive over a short quiet period, for "nothing more" checks.
  void drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    // Nothing matches, so this runs for the whole period or until the connection ends, and what
    // arrived is in `seen`.
    until([](const EventEnvelope&) { return false; }, quiet);
  }

  // With five events seen, `from` = 2 gives the last three; a `from` past the end gives an empty
  // list.
  std::vector<std::string> kinds(size_t from = 0) const {
    std::vector<std::string> out;
    for (size_t i = from; i < seen.size(); ++i) out.push_back(kind(seen[i]));
    return out;
  }
  // The pointer aims into `seen`, so a later `until` or `drain` that grows the vector can leave it
  // dangling.
  const EventEnvelope* find_turn_ended(const std::string& turn_id) const {
    for (const auto& e : seen)
      if (auto t = as<AgentEvent::TurnEnded>(e); t && t->turn_id == turn_id) return &e;
    return nullptr;
  }

  // The turn's turn_ended; a missing one fails the test and gives an empty one.
  const AgentEvent::TurnEnded& turn_ended(const std::string& turn_id) const {
    if (const EventEnvelope* e = find_turn_ended(turn_id)) return *as<AgentEvent::TurnEnded>(*e);
    ADD_FAILURE() << "no turn_ended for " << turn_id;
    static const AgentEvent::TurnEnded none{};
    return none;
  }

  std::vector<EventEnvelope> seen;

 private:
  struct St {
    std::shared_ptr<runner::client::Client> client;
    std::mutex m;
    std::condition_variable cv;
    std::deque<EventEnvelope> q;
    bool ended = false;
  };
  Runtime& rt_;
  std::shared_ptr<St> st_;
};

inline fs::path fake_claude() {
  const char* b = std::getenv("CORVANE_BUILD_DIR");
  return fs::path(b ? b : ".") / "testing" / "fakes" / "fake-claude";
}

class SessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    work = home.root / "work";
    fs::create_directories(work);
    script = home.root / "script.json";
    agent_log = home.root / "agent.jsonl";
    wrapper = home.root / "claude";
    set_script(json{{"turns", json::array()}});
    // The script and log paths are fixed in the wrapper, and `"$@"` passes on what the daemon
    // adds. `exec` replaces the shell, so the process the daemon started is the fake agent itself.
    // The temporary stream closes at the end of the statement, before the file is made executable.
    std::ofstream(wrapper) << "#!/bin/sh\nexec '" << fake_claude().string() << "' --fake-script '" << script.string()
                           << "' --fake-log '" << agent_log.string() << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
  }

  void set_script(const json& j) const { std::ofstream(script) << j.dump(); }

  // Starts (or restarts) the daemon and waits until it serves.
  DaemonProcess& start_daemon() {
    // Destroys the old process object first; assigning alone would build the second daemon on the
    // same home while the first object still existed.
    daemon.reset();
    daemon = std::make_unique<DaemonProcess>(
        home, std::vector<std::string>{},
        std::map<std::string, std::optional<std::string>>{{"TAVIK_CLAUDE_BIN", wrapper.string()},
                                                          {"TAVIK_NO_LOGIN_SHELL", "1"},
                                                          {"ANTHROPIC_API_KEY", std::nullopt},
                                                          {"ANTHROPIC_AUTH_TOKEN", std::nullopt}});
    EXPECT_TRUE(daemon->wait_ready()) << daemon->err();
    return *daemon;
  }
  // A graceful stop (SIGTERM), waited for.
  void stop_daemon() {
    daemon->signal(SIGTERM);
    auto st = daemon->wait_exit(15000ms);
    EXPECT_EQ(st, std::optional<int>(0)) << daemon->err();
  }

  std::unique_ptr<Conn> connect() {
    // Read anew for each connection, so after a restart the new daemon's port and token are used.
    auto d = json::parse(read_file(home.home / "daemon.json"));
    auto c = rt.run(runner::client::Client::connect(d["port"].get<std::uint16_t>(), d["token"].get<std::string>()));
    if (!c) throw std::runtime_error(c.error().chain());
    return std::make_unique<Conn>(rt, std::move(*c));
  }

  json create(Conn& c, json extra = json::object()) {
    // `extra` is laid over the defaults: {"access": "full"} replaces "ask" and leaves the agent
    // and directory as they are.
    json p = {{"agent", "claude"}, {"cwd", work.string()}, {"access", "ask"}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return c.ok("session.create", p);
  }
  std::string prompt(Conn& c, const std::string& sid, const std::string& text, const std::string& turn_id,
                     const std::string& mode = "queue") {
    auto r = c.ok("session.prompt", {{"session_id", sid}, {"text", text}, {"turn_id", turn_id}, {"mode", mode}});
    return r.value("turn_id", "");
  }

  // Agent processes recorded under the home's `pids/`.
  std::vector<pid_t> agent_pids() const {
    std::vector<pid_t> out;
    std::error_code ec;
    // With no `pids` directory the error code is set and the list is empty instead of an
    // exception.
    for (auto it = fs::directory_iterator(home.home / "pids", ec); !ec && it != fs::directory_iterator(); ++it)
      out.push_back(static_cast<pid_t>(std::stoul(it->path().filename().string())));
    return out;
  }

  // Members are destroyed in reverse order, so the daemon goes first and its home directory last.
  TempHome home;
  Runtime rt;
  fs::path work, script, agent_log, wrapper;
  std::unique_ptr<DaemonProcess> daemon;
};

}  // namespace runner::testing
