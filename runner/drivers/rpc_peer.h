#pragma once
// The host's end of a JSON-RPC 2.0 conversation over an agent's standard
// input and output (codex app-server, ACP agents, model probes). The peer
// writes; the protocol's output task reads lines and hands replies to
// `route_reply`. Copies share all state; any task may use it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/process/process.h"
#include "runner/drivers/line_writer.h"
#include "runner/drivers/output_loop.h"

namespace runner::drivers::rpc {

class Peer {
 public:
  Peer(std::shared_ptr<LineWriter> writer, std::string name,
       std::shared_ptr<base::Clock> clock = base::Clock::system());

  boost::asio::awaitable<base::Result<nlohmann::json>> request(std::string method, nlohmann::json params,
                                                               base::Clock::Duration limit);
  boost::asio::awaitable<base::Result<void>> notify(std::string method, nlohmann::json params);
  boost::asio::awaitable<base::Result<void>> respond(nlohmann::json id, nlohmann::json result);
  boost::asio::awaitable<base::Result<void>> respond_error(nlohmann::json id, std::int64_t code, std::string message);
  // True when `msg` was a reply (delivered or dropped); false for the agent's requests and notifications.
  bool route_reply(const nlohmann::json& msg);
  // Fails every waiting request with "process exited".
  void fail_all();

  const std::string& name() const { return s_->name; }
  size_t pending() const;

 private:
  using Answer = std::variant<nlohmann::json, std::string>;  // result, or error text
  struct State {
    std::shared_ptr<LineWriter> writer;
    std::string name;
    std::shared_ptr<base::Clock> clock;
    std::mutex m;
    std::map<std::uint64_t, base::async::OneshotSender<Answer>> pending;
    std::atomic<std::uint64_t> next_id{1};
  };
  std::shared_ptr<State> s_;
};

// What the agent sent that is not a reply of its peer's.
struct Incoming {
  const nlohmann::json* id;      // null for a notification
  std::string method;            // empty when absent or not a string
  const nlohmann::json& params;  // null when absent
};

// The output side of a JSON-RPC agent, for `read_output`: replies go to the
// peer, every other object to `incoming`. When the output has ended no reply
// can come any more, so every request still waiting fails at once, not at its
// limit.
class PeerOutput : public OutputProtocol {
 public:
  explicit PeerOutput(Peer peer) : peer_(std::move(peer)) {}
  bool take(nlohmann::json& frame) final;
  void ended() final { peer_.fail_all(); }

 protected:
  virtual void incoming(const Incoming& in) = 0;
  Peer peer_;
};

}  // namespace runner::drivers::rpc
