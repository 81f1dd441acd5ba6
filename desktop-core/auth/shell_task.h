#pragma once
// The account's shell task: keeps the cached shell answer and the spaces'
// unread flags current from the scope's bus, with at most one pending reload
// (deadline and priority) and at most one reload running. A reload's answer is
// stored only when no local inbox change happened while it ran and no read
// mark is being written.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/watch.h"
#include "base/clock.h"
#include "desktop-core/auth/accounts_index.h"
#include "desktop-core/kernel/bus.h"
#include "desktop-core/net/request.h"

namespace desktop_core::scope {
class AccountScope;
}

namespace desktop_core::auth::shell {

enum class Priority : uint8_t { kCheckUnread = 0, kCheckRead = 1, kReload = 2 };

struct PendingRefresh {
  base::Clock::TimePoint deadline;
  Priority priority = Priority::kReload;
  std::string trace_id;

  // A higher priority takes over the trace id; a lower one is dropped; the
  // deadline only ever moves earlier here.
  static void merge(std::optional<PendingRefresh>& pending, PendingRefresh request);
};

// Whether an inbox row belongs to the stream "group:…", "direct:…" or "session:…".
bool row_matches_stream(const nlohmann::json& row, std::string_view stream_id);

// What a hint means to the shell: activity in a space, a read change on a stream, or nothing.
struct HintActivity {
  std::string workspace_id;
  bool operator==(const HintActivity&) const = default;
};
struct HintRead {
  std::string stream_id;
  bool operator==(const HintRead&) const = default;
};
using HintMeaning = std::variant<std::monostate, HintActivity, HintRead>;
HintMeaning classify_hint(const nlohmann::json& hint);

struct FetchedAnswer {
  uint64_t change_count = 0;
  nlohmann::json answer;
};
// GET the shell with `trace_id` as its request id; none on any failure.
boost::asio::awaitable<std::optional<FetchedAnswer>> fetch_shell_answer(net::request::Env env,
                                                                        std::shared_ptr<scope::AccountScope> s,
                                                                        std::string trace_id, uint64_t change_count);

struct TaskDeps {
  net::request::Env env;
  std::shared_ptr<AccountsIndexStore> accounts;
};
// The loop; `gate` counts the read-mark writes in flight. Ends when the bus
// closes, the gate's sender goes, or a reload answers for a scope no longer current.
boost::asio::awaitable<void> run(TaskDeps deps, std::shared_ptr<scope::AccountScope> s, bus::Receiver listener,
                                 base::async::WatchReceiver<uint64_t> gate);

}  // namespace desktop_core::auth::shell
