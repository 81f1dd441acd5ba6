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

struct WorkspaceEntered { std::string workspace_id; };
struct Resumed {};
struct HintsConnected {};
struct HintReceived { nlohmann::json hint; };
struct WriteSucceeded { std::string path; std::optional<std::string> workspace_id; };
struct TurnFinished { std::string workspace_id; std::string conv_stream_id; };
struct SendRefusedForCredits { std::string workspace_id; std::string reason; };
struct SpeechRefusedForCredits { std::string workspace_id; };
struct InboxChanged {
  std::string workspace_id;
  std::shared_ptr<const std::vector<nlohmann::json>> rows;
  std::shared_ptr<const std::vector<nlohmann::json>> read;  // may be null
  uint64_t first_page_rows = 0;  // rows the first page gave, beside `read`
};
struct ConversationReadMarked { std::string workspace_id; std::string conv_stream_id; };
struct ReadWriteFailed { std::string workspace_id; };
struct LocalComputerChanged { std::string workspace_id; };

using KernelEvent = std::variant<WorkspaceEntered, Resumed, HintsConnected, HintReceived, WriteSucceeded, TurnFinished,
                                 SendRefusedForCredits, SpeechRefusedForCredits, InboxChanged, ConversationReadMarked,
                                 ReadWriteFailed, LocalComputerChanged>;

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
