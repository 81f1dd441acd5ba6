#pragma once
// The kernel event bus: internal notices between the tasks of one account scope
// (never shown to windows). Events published after the scope stopped being the
// kernel's current one are dropped, so an old account's task cannot disturb
// the new one.
//
// Thread safety: `publish` from any thread; each receiver is used by one task.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/broadcast.h"

namespace desktop_core::bus {

// A window entered a space (the scope, on entry); the data modules reload it.
struct WorkspaceEntered { std::string workspace_id; };
// The machine woke or the network came back (the kernel); the shell, the data
// modules and the computer worker refresh.
struct Resumed {};
// The hint stream (re)connected (sync's hint stream): what a hint would have said
// may have been missed, so the shell, hint dispatch and data modules refresh.
struct HintsConnected {};
// One hint from the server's hint stream, as it came (sync's hint stream); read by
// hint dispatch, the shell task and the data modules.
struct HintReceived { nlohmann::json hint; };
// A write through the gateway, or a read mark, succeeded for `path`; the shell,
// hint dispatch and the data modules refresh what it touched.
struct WriteSucceeded { std::string path; std::optional<std::string> workspace_id; };
// An agent's turn in a conversation ended (hint dispatch, from a hint); the billing
// module refreshes the space.
struct TurnFinished { std::string workspace_id; std::string conv_stream_id; };
// The server refused a send for lack of credits (outbox delivery); the billing
// module refreshes.
struct SendRefusedForCredits { std::string workspace_id; std::string reason; };
// Voice input was refused for lack of credits (speech); the billing module refreshes.
struct SpeechRefusedForCredits { std::string workspace_id; };
// A space's inbox rows changed (the inbox refresh, the scope's warm-up, the inbox
// commands); the shell task and the notifications read them.
struct InboxChanged {
  std::string workspace_id;
  std::shared_ptr<const std::vector<nlohmann::json>> rows;
  std::shared_ptr<const std::vector<nlohmann::json>> read;  // may be null
  uint64_t first_page_rows = 0;  // rows the first page gave, beside `read`
};
// A person marked a conversation read (the inbox commands); the shell task clears
// the space's unread mark once no row is unread.
struct ConversationReadMarked { std::string workspace_id; std::string conv_stream_id; };
// A read mark failed to reach the server (read marks); the shell task reloads if
// it had cleared the space's unread mark.
struct ReadWriteFailed { std::string workspace_id; };
// This machine's computer changed state in a space (host control); the data
// modules refresh the computers list.
struct LocalComputerChanged { std::string workspace_id; };

// Every event the bus carries.
using KernelEvent = std::variant<WorkspaceEntered, Resumed, HintsConnected, HintReceived, WriteSucceeded, TurnFinished,
                                 SendRefusedForCredits, SpeechRefusedForCredits, InboxChanged, ConversationReadMarked,
                                 ReadWriteFailed, LocalComputerChanged>;

// One published event with the trace id it carries into logs, and the scope
// generation it was published in.
struct BusMessage {
  KernelEvent event;
  std::string trace_id;
  uint64_t generation = 0;
};

// The debug form of an event, as the trace line shows it.
std::string describe(const KernelEvent& e);
// A hint as the trace names it: "HintReceived(k=v ...)" with only its kind and
// its ids ("type" and members ending in "_id"), in name order.
std::string hint_description(const nlohmann::json& hint);

using MessagePtr = std::shared_ptr<const BusMessage>;

// One task's subscription: it sees each message published after it subscribed.
class Receiver {
 public:
  explicit Receiver(base::async::BroadcastReceiver<MessagePtr> rx) : rx_(std::move(rx)) {}
  // The next message, lagged (with the count missed, after a warning) or closed.
  boost::asio::awaitable<base::async::BroadcastRecv<MessagePtr>> recv();
  // Completes when `recv` would not wait; consumes nothing, so it may lose a race.
  boost::asio::awaitable<void> ready() { return rx_.ready(); }
  // What `recv` would answer now (lag warned the same way); none when nothing waits.
  std::optional<base::async::BroadcastRecv<MessagePtr>> try_recv();

 private:
  base::async::BroadcastReceiver<MessagePtr> rx_;
};

// One account scope's bus; `publish` fans out to every receiver without waiting.
class Bus {
 public:
  static constexpr size_t kCapacity = 256;
  Bus(uint64_t generation, std::shared_ptr<const std::atomic<uint64_t>> current)
      : tx_(kCapacity), generation_(generation), current_(std::move(current)) {}

  Receiver subscribe() const { return Receiver(tx_.subscribe()); }
  // Publishes, or drops when the scope is stale or nobody listens. Never waits.
  void publish(std::string trace_id, KernelEvent event) const;

 private:
  base::async::Broadcast<MessagePtr> tx_;
  uint64_t generation_;
  std::shared_ptr<const std::atomic<uint64_t>> current_;
};

}  // namespace desktop_core::bus
