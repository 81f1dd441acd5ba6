#pragma once
// The runner's handle on a live agent (`Driver`), the messages it receives
// (`DriverMsg` on the driver channel) and the approval `Decision`.
//
// A `Driver` holds one protocol alternative (`DriverKind`); each alternative
// implements `DriverImpl`. The runner owns the `Driver` exclusively and awaits
// each operation before calling the next; the driver's own tasks (output
// reader, exit watcher) keep sending on the channel meanwhile.
//
// Channel: unbounded, multi-producer, single consumer; every item is a
// (generation, message) pair and the runner drops items of any generation but
// its current start's. Sends never wait; a send after the runner is gone is
// dropped. Messages from one sender arrive in the order sent.
//
// Approving or answering an id that is not open succeeds and writes nothing.
// Header-only, so users of the interface need not link the drivers.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/channel.h"
#include "base/error.h"
#include "runner/agents/launch_spec.h"
#include "runner/config/decision.h"
#include "runner/protocol/event.h"
#include "runner/protocol/records.h"

namespace runner::drivers {

// What a driver starts: the registry's definition of the agent and the record
// of one start.
using agents::AgentDef;
using agents::LaunchSpec;
using agents::Protocol;

// The answer to a permission request, and its words.
using config::Decision;
using config::parse_decision;

// Answers to a question request: question id -> chosen texts.
using Answers = std::map<std::string, std::vector<std::string>>;

// One message from a driver or its tasks. Kinds 0-19 are `Event`s (the kind of
// the event they carry); kinds 20-26 follow in the order below.
struct DriverMsg {
  struct Event {
    protocol::AgentEvent event;
  };
  struct NativeId {
    std::string native_id;  // the agent's own conversation id
  };
  struct Permission {
    std::string id;  // agent-side request id, given back to `approve`
    std::string tool;
    std::string title;
    std::vector<std::string> options;  // from "allow", "allow_session", "deny"
    nlohmann::json input;
  };
  struct PermissionCancelled {
    std::string id;
  };
  struct Question {
    std::string id;  // agent-side, given back to `answer_question`
    std::vector<protocol::QuestionItem> questions;
  };
  struct QuestionCancelled {
    std::string id;
  };
  struct TurnDone {
    std::string outcome;
    std::optional<std::string> error;
    std::optional<std::string> text;  // the turn's final answer
    std::optional<nlohmann::json> usage;
  };
  struct Exited {
    std::string detail;  // last stderr lines joined with "\n"; may be empty
  };

  using Variant = std::variant<Event, NativeId, Permission, PermissionCancelled, Question,
                               QuestionCancelled, TurnDone, Exited>;
  Variant v;

  template <class K, class = std::enable_if_t<std::is_constructible_v<Variant, K&&> &&
                                              !std::is_same_v<std::decay_t<K>, DriverMsg>>>
  DriverMsg(K&& kind) : v(std::forward<K>(kind)) {}
  DriverMsg(protocol::AgentEvent ev) : v(Event{std::move(ev)}) {}
  // Straight from one event kind: `DriverMsg(AgentEvent::TextDelta{...})`.
  template <class K, class = std::enable_if_t<std::is_constructible_v<protocol::AgentEvent::Variant, K&&> &&
                                              !std::is_constructible_v<Variant, K&&> &&
                                              !std::is_same_v<std::decay_t<K>, protocol::AgentEvent>>,
            class = void>
  DriverMsg(K&& kind) : v(Event{protocol::AgentEvent(std::forward<K>(kind))}) {}

  // 0-19 for events (the event's kind), 20-26 for the others.
  std::uint32_t kind() const {
    if (auto* e = std::get_if<Event>(&v)) return static_cast<std::uint32_t>(e->event.kind());
    return static_cast<std::uint32_t>(19 + v.index());
  }

  template <class K>
  const K* get() const { return std::get_if<K>(&v); }
  template <class K>
  K* get() { return std::get_if<K>(&v); }
};

// One item of the driver channel.
struct DriverItem {
  std::uint64_t generation = 0;
  DriverMsg msg;
};

using DriverSender = base::async::Sender<DriverItem>;
using DriverReceiver = base::async::Receiver<DriverItem>;

// A new driver channel (one per session, made by the runner).
inline std::pair<DriverSender, DriverReceiver> driver_channel() { return base::async::channel<DriverItem>(); }

// The driving styles. `OneShot` covers the cursor and pi protocols.
enum class DriverKind : std::uint8_t { Claude, Codex, Acp, OneShot };

// One protocol alternative. Operations follow the order the runner guarantees:
// turns, then interrupt/approve/answer at any time, `close` last.
class DriverImpl {
 public:
  virtual ~DriverImpl() = default;
  virtual DriverKind kind() const = 0;

  // Hands one prompt to the agent; the turn's messages follow on the channel.
  virtual boost::asio::awaitable<base::Result<void>> turn(std::string prompt) = 0;
  virtual boost::asio::awaitable<base::Result<void>> interrupt() = 0;
  virtual boost::asio::awaitable<base::Result<void>> approve(std::string id, Decision decision) = 0;
  // Denies with `reason` told to the agent, where it takes one.
  virtual boost::asio::awaitable<base::Result<void>> deny(std::string id, std::string reason) {
    (void)reason;
    return approve(std::move(id), Decision::Deny);
  }
  virtual boost::asio::awaitable<base::Result<void>> answer_question(std::string id,
                                                                     std::optional<Answers> answers) = 0;
  // Adds a prompt to the running turn (claude: one more user line; codex:
  // "turn/steer"). Only `Claude` and `Codex` steer; the others refuse and the
  // runner queues the prompt instead.
  virtual boost::asio::awaitable<base::Result<void>> steer(std::string text) {
    co_return base::Error("steering is not supported by this agent");
  }
  // Stops the agent (its whole process tree). Never fails.
  virtual boost::asio::awaitable<void> close() = 0;
};

// The runner's handle on a live agent. Move-only; dropping it kills only the
// direct child, `close` stops the tree.
class Driver {
 public:
  Driver() = default;
  explicit Driver(std::unique_ptr<DriverImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  DriverKind kind() const { return impl_->kind(); }

  boost::asio::awaitable<base::Result<void>> turn(std::string prompt) { return impl_->turn(std::move(prompt)); }
  boost::asio::awaitable<base::Result<void>> interrupt() { return impl_->interrupt(); }
  boost::asio::awaitable<base::Result<void>> approve(std::string id, Decision d) {
    return impl_->approve(std::move(id), d);
  }
  boost::asio::awaitable<base::Result<void>> deny(std::string id, std::string reason) {
    return impl_->deny(std::move(id), std::move(reason));
  }
  boost::asio::awaitable<base::Result<void>> answer_question(std::string id, std::optional<Answers> a) {
    return impl_->answer_question(std::move(id), std::move(a));
  }
  boost::asio::awaitable<base::Result<void>> steer(std::string text) { return impl_->steer(std::move(text)); }
  // Consumes the driver.
  boost::asio::awaitable<void> close() {
    auto impl = std::move(impl_);
    if (impl) co_await impl->close();
  }

  DriverImpl* impl() { return impl_.get(); }

 private:
  std::unique_ptr<DriverImpl> impl_;
};

// Starts an agent by the protocol of `spec.def` (defined with the protocol
// drivers). Fails with "agent `{}` is not installed (looked for {} on PATH)"
// or "spawn {}".
boost::asio::awaitable<base::Result<Driver>> start(LaunchSpec spec, DriverSender tx);

// How the runner starts agents: `start` in the daemon, a scripted fake in tests.
using StartFn = std::function<boost::asio::awaitable<base::Result<Driver>>(LaunchSpec, DriverSender)>;

}  // namespace runner::drivers
