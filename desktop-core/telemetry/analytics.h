#pragma once
// The core's one analytics object: checks each event against the contract,
// turns the sent ones into PostHog records and keeps them in a bounded queue
// (1000) that the batch sender empties. Owns the identity: a fresh anonymous id
// per run and per reset, and the user id once known (one `$identify` then).
//
// Thread safety: every member may be called from any thread. Each slot has its
// own mutex, held only for in-memory work; the send-state lock is the only one
// held while another (the client context's, inside its function) is taken.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "desktop-core/kernel/client_context.h"
#include "desktop-core/telemetry/contract.h"

namespace desktop_core::telemetry::posthog {

inline constexpr size_t kQueueLimit = 1000;
inline constexpr size_t kBatchSize = 100;

std::string new_uuid();
// The record stamp: "YYYY-MM-DDTHH:MM:SS.mmmZ" of `wall_ms`, in UTC.
std::string timestamp_at(int64_t wall_ms);

struct SendState {
  std::string environment;
  std::string anonymous_id;
  std::deque<nlohmann::json> queue;
  std::function<ClientContext()> client;

  void enqueue(const std::string& name, const std::string& distinct_id, nlohmann::json properties,
               std::string timestamp);
};

struct ScreenState {
  std::optional<std::string> focused_window;
  std::optional<std::string> current_screen;
  std::map<std::string, std::string> window_pages;
};

class Analytics {
 public:
  // The records are stamped by `clock`.
  explicit Analytics(std::shared_ptr<base::Clock> clock = base::Clock::system()) : clock_(std::move(clock)) {}

  void enable(std::string environment, std::function<ClientContext()> client);
  bool enabled() const;

  // Checks and, when analytics is on and the event is a sent one, queues it.
  std::optional<ContractError> capture(std::string_view name, nlohmann::json properties);
  void set_user_id(const std::string& user_id);
  void reset_identity();
  std::optional<std::string> user_id() const;
  std::optional<std::string> anonymous_id() const;

  // The sender's side: up to 100 records from the front; a failed batch back
  // at the front, newest first, as far as the queue has room.
  std::vector<nlohmann::json> take_batch();
  void requeue(std::vector<nlohmann::json> records);
  size_t queued() const;
  std::vector<nlohmann::json> queue_copy() const;

  // Screen state, read and written under its own lock.
  template <class F>
  auto with_screen(F&& f) {
    std::lock_guard lk(screen_m_);
    return f(screen_);
  }
  // The stream routes whose failure has been reported already.
  template <class F>
  auto with_failing_routes(F&& f) {
    std::lock_guard lk(routes_m_);
    return f(failing_routes_);
  }

  std::atomic<bool> foreground{true};
  std::atomic<bool> online{true};

 private:
  void identify_locked(const std::string& user_id);

  const std::shared_ptr<base::Clock> clock_;

  mutable std::mutex user_m_;
  std::optional<std::string> user_id_;
  mutable std::mutex send_m_;
  std::optional<SendState> send_;
  std::mutex screen_m_;
  ScreenState screen_;
  std::mutex routes_m_;
  std::set<std::string> failing_routes_;
};

}  // namespace desktop_core::telemetry::posthog
