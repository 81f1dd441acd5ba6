#pragma once
// A scripted in-process agent for session tests. Each prompt's first word
// picks what the agent does:
//   "echo X"    streams X, completes          "hang"     says nothing
//   "perm"      asks permission; the decision "ask"      asks a question;
//               is streamed, then completes               the answer completes
//   "exit"      the process dies ("fake agent crashed")
//   "fail X"    fails with error X            "retry"    reports a model retry, then hangs
//   "tool"      a tool_end with one image, completes
//   anything else streams "ok" and completes.
// Interrupts end a running turn with "aborted" unless `ignore_interrupt`.
// `FakeAgents` records every call so tests can check what reached the agent.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runner/drivers/driver.h"

namespace runner::session::testing {

struct FakeAgents {
  std::mutex m;
  std::vector<std::string> calls;            // "start", "turn:<text>", "approve:<id>:<d>", ...
  std::vector<agents::LaunchSpec> starts;
  drivers::DriverSender tx;                  // the newest start's channel
  uint64_t generation = 0;
  boost::asio::any_io_executor ex;          // where the newest start ran: the runner's own
  std::string start_error;                  // non-empty: every start fails with it
  std::vector<std::string> fail_once;       // turn errors used (failed, no output) before normal behaviour
  bool ignore_interrupt = false;
  bool hang_close = false;                  // close never returns
  std::atomic<int> closes{0};
  std::atomic<int> next_native{1};

  void log(std::string s) {
    std::lock_guard lk(m);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lk(m);
    return calls;
  }
  void send(drivers::DriverMsg msg) {
    std::lock_guard lk(m);
    tx.send(drivers::DriverItem{generation, std::move(msg)});
  }
  // The newest start's channel, its generation and where it ran, taken together.
  struct Newest {
    drivers::DriverSender tx;
    uint64_t generation = 0;
    boost::asio::any_io_executor ex;
  };
  Newest newest() {
    std::lock_guard lk(m);
    return {tx, generation, ex};
  }
  drivers::StartFn starter();
};

class FakeImpl : public drivers::DriverImpl {
 public:
  FakeImpl(FakeAgents& f, drivers::DriverSender tx, uint64_t gen) : f_(f), tx_(std::move(tx)), gen_(gen) {}
  drivers::DriverKind kind() const override { return drivers::DriverKind::Claude; }

  boost::asio::awaitable<base::Result<void>> turn(std::string prompt) override {
    f_.log("turn:" + prompt);
    running_ = true;
    {
      std::lock_guard lk(f_.m);
      if (!f_.fail_once.empty()) {
        auto e = f_.fail_once.front();
        f_.fail_once.erase(f_.fail_once.begin());
        send(drivers::DriverMsg::TurnDone{"failed", e, std::nullopt, std::nullopt});
        co_return base::ok();
      }
    }
    auto word = prompt.substr(0, prompt.find(' '));
    auto rest = prompt.find(' ') == std::string::npos ? std::string() : prompt.substr(prompt.find(' ') + 1);
    using E = protocol::AgentEvent;
    if (word == "echo") {
      send(E::TextDelta{rest, std::nullopt});
      done("completed");
    } else if (word == "hang") {
    } else if (word == "perm") {
      send(drivers::DriverMsg::Permission{"agent-perm", "Bash", "Run ls", {"allow", "allow_session", "deny"},
                                         nlohmann::json{{"command", "ls"}}});
    } else if (word == "ask") {
      protocol::QuestionItem q;
      q.id = "q1";
      q.prompt = "Which?";
      send(drivers::DriverMsg::Question{"agent-q", {q}});
    } else if (word == "exit") {
      send(drivers::DriverMsg::Exited{"fake agent crashed\n"});
    } else if (word == "fail") {
      send(drivers::DriverMsg::TurnDone{"failed", rest, std::nullopt, std::nullopt});
    } else if (word == "retry") {
      send(E::Retrying{"model overloaded"});
    } else if (word == "tool") {
      send(E::ToolStart{"c1", "shot", nullptr});
      send(E::ToolEnd{"c1", true, "done", {protocol::ToolImage{"image/png", "aGk=", false}}});
      done("completed");
    } else {
      send(E::TextDelta{"ok", std::nullopt});
      done("completed");
    }
    co_return base::ok();
  }
  boost::asio::awaitable<base::Result<void>> interrupt() override {
    f_.log("interrupt");
    if (running_ && !f_.ignore_interrupt) done("aborted");
    co_return base::ok();
  }
  boost::asio::awaitable<base::Result<void>> approve(std::string id, drivers::Decision d) override {
    f_.log("approve:" + id + ":" + std::to_string(static_cast<int>(d)));
    if (id == "agent-perm" && running_) {
      send(protocol::AgentEvent::TextDelta{d == drivers::Decision::Deny ? "denied" : "allowed", std::nullopt});
      done("completed");
    }
    co_return base::ok();
  }
  boost::asio::awaitable<base::Result<void>> answer_question(std::string id,
                                                             std::optional<drivers::Answers> a) override {
    f_.log("answer:" + id + ":" + (a ? std::to_string(a->size()) : std::string("none")));
    if (id == "agent-q" && running_) done("completed");
    co_return base::ok();
  }
  boost::asio::awaitable<base::Result<void>> steer(std::string text) override {
    f_.log("steer:" + text);
    co_return base::ok();
  }
  boost::asio::awaitable<void> close() override {
    f_.log("close");
    ++f_.closes;
    if (f_.hang_close) {
      // An agent that never stops: only the caller's bound ends this.
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return;
  }

 private:
  void send(drivers::DriverMsg m) { tx_.send(drivers::DriverItem{gen_, std::move(m)}); }
  void done(const char* outcome) {
    running_ = false;
    send(drivers::DriverMsg::TurnDone{outcome, std::nullopt, std::nullopt, std::nullopt});
  }
  FakeAgents& f_;
  drivers::DriverSender tx_;
  uint64_t gen_;
  bool running_ = false;
};

inline drivers::StartFn FakeAgents::starter() {
  return [this](agents::LaunchSpec spec, drivers::DriverSender tx) -> boost::asio::awaitable<base::Result<drivers::Driver>> {
    log("start");
    std::string err;
    {
      std::lock_guard lk(m);
      starts.push_back(spec);
      this->tx = tx;
      generation = spec.generation;
      ex = co_await boost::asio::this_coro::executor;
      err = start_error;
    }
    if (!err.empty()) co_return base::Error(err);
    if (!spec.resume && !spec.ephemeral)
      tx.send(drivers::DriverItem{spec.generation, drivers::DriverMsg::NativeId{"native-" + std::to_string(next_native++)}});
    co_return drivers::Driver(std::make_unique<FakeImpl>(*this, tx, spec.generation));
  };
}

}  // namespace runner::session::testing
