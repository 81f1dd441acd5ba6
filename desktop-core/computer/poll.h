#pragma once
// The pieces of the computer-call long-poll that need no server: the poll
// body, the strict reading of the server's answer, the answer of one call,
// the back-off, and the gate that bounds how many calls run at once.
//
// Thread safety: plain values; `CallGate` may be shared by any tasks.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/sync.h"
#include "base/error.h"
#include "base/json/schema.h"
#include "desktop-core/computer/fs_ops.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/kernel/model/files.h"

namespace desktop_core::computer::poller {

extern const std::vector<std::string> kLocalTools;
extern const std::vector<std::string> kScreenTools;

// A poll answer is bounded before it is decoded.
inline constexpr std::size_t kPollAnswerBound = 16u << 20;
inline constexpr std::size_t kMaxCallsPerAnswer = 256;
// Calls that run at once; the rest wait their turn.
inline constexpr std::size_t kMaxRunningCalls = 8;

// The poll answer's records are the data model's.
using desktop_core::PollResponse;
using desktop_core::QueuedCall;

// The whole answer or one error: a duplicate or missing member, a wrong
// type, too many calls, or a body past its bound.
base::Result<PollResponse> decode_poll(std::string_view body);

struct PollFacts {
  std::string install_id;
  std::optional<std::string> machine_id;
  std::string name;
  std::optional<std::string> home_dir;
  std::string app_version;
  bool daemon_json = false;
  bool screen_allowed = false;  // computer use allowed for the account's origin
  bool immediate = true;
};
nlohmann::json poll_body(const PollFacts& f);
// The processor of this build, as the server names it.
std::string build_arch();

// {"result": value} or {"error": {"code", "message"}}.
nlohmann::json answer_body(const ToolResult& r);

// "/api/app/computer/calls/{id}" with the id as exactly one encoded segment.
Result<std::string> call_answer_path(std::string_view id);

// 1, 2, 4, 8, 15, 15, ... seconds.
class Backoff {
 public:
  std::chrono::seconds current() const { return current_; }
  void reset() { current_ = std::chrono::seconds(1); }
  void grow() { current_ = std::min(current_ * 2, std::chrono::seconds(15)); }

 private:
  std::chrono::seconds current_{1};
};

// At most `kMaxRunningCalls` holders at once.
class CallGate {
 public:
  explicit CallGate(std::size_t permits = kMaxRunningCalls) : sem_(permits) {}
  boost::asio::awaitable<base::async::Permit> enter() { return sem_.acquire(1); }
  std::size_t available() const { return sem_.available(); }
  std::size_t waiting() const { return sem_.waiters(); }

 private:
  base::async::Semaphore sem_;
};

}  // namespace desktop_core::computer::poller
