#pragma once
// The table of command executions behind `exec`, `exec.start`, `exec.read` and
// `exec.cancel`, and the built-in `exec` tool. Ids are kept apart per caller
// (the origin's tag: "local" or the hub URL); a repeated start with the same
// id and the same parameters answers the execution it started, never a second
// run. Each caller has its own share: at most 4 of its commands run at once
// and it holds at most 1024 ids; finished results are kept 600 s, the output
// of only its 4 latest ones.
//
// Thread safety: every member may be called from any thread. The table lock
// is never held across a wait; job locks nest inside it (table, then job).
// Destroying the table cancels what still runs in it and waits for nothing.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/watch.h"
#include "base/clock.h"
#include "base/error.h"
#include "runner/config/session_params.h"

namespace runner::machine::executions {

inline constexpr std::size_t kMaxExecutions = 1024;
inline constexpr std::size_t kMaxRunning = 4;
inline constexpr std::chrono::seconds kRetention{600};
inline constexpr std::size_t kKeptResults = 4;
inline constexpr std::size_t kOutputLimit = 16777216;
inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::chrono::milliseconds kReaderGrace{500};

struct JobState {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> error;
  std::optional<std::int32_t> exit_code;
  std::optional<base::Clock::TimePoint> finished_at;
  bool done = false;
  bool timed_out = false;
  bool cancelled = false;
  bool truncated = false;
  bool expired = false;
};

// One execution, shared by the table, its tasks and its waiters.
struct Job {
  std::string id;
  std::string scope;
  std::array<unsigned char, 32> fingerprint{};
  base::async::Watch<bool> cancel_signal{false};
  std::mutex lock;  // guards `state`
  JobState state;
  // Bumped after every piece of output and once at the end: subscribe before
  // looking at `state`, then wait for `changed()`.
  base::async::Watch<std::uint64_t> changed{0};

  void notify() {
    changed.modify([](std::uint64_t& v) {
      ++v;
      return true;
    });
  }
  // A copy of the state under the job lock.
  JobState snapshot();
};

class Executions {
 public:
  // Supervising and reader tasks run on `ex`; time limits, waits and
  // retention on `clock`.
  explicit Executions(boost::asio::any_io_executor ex,
                      std::shared_ptr<base::Clock> clock = base::Clock::system());
  ~Executions();
  Executions(const Executions&) = delete;
  Executions& operator=(const Executions&) = delete;

  // Starts an execution (or finds the one with this id and parameters).
  // `default_app`: the caller's link app name, used when the parameters have
  // no `app_name`.
  // `confined`: the command runs in the sandbox (a hub's unapproved run).
  base::Result<std::shared_ptr<Job>> launch(const nlohmann::json& params,
                                            const std::optional<std::string>& default_app,
                                            const config::Origin& origin, bool confined = false);
  // {"execution_id"}.
  base::Result<nlohmann::json> start(const nlohmann::json& params, const std::optional<std::string>& default_app,
                                     const config::Origin& origin, bool confined = false);
  // Runs to the end: {stdout, stderr, exit_code, timed_out, cancelled, truncated, error}.
  boost::asio::awaitable<base::Result<nlohmann::json>> exec(nlohmann::json params,
                                                            std::optional<std::string> default_app,
                                                            config::Origin origin);
  // A piece of output from two byte cursors, waiting up to `wait_ms` (at most
  // 30 s) for more.
  boost::asio::awaitable<base::Result<nlohmann::json>> read(nlohmann::json params, config::Origin origin);
  // {"execution_id", "ok": true}; does not wait for the process to end.
  base::Result<nlohmann::json> cancel(const nlohmann::json& params, const config::Origin& origin);
  // A local caller may name a hub's execution when its id is unique.
  base::Result<std::shared_ptr<Job>> get(const std::string& id, const config::Origin& origin);
  // Forgets results older than the retention.
  void gc();
  // (running for this origin, running for others); a local origin counts all as its own.
  std::pair<std::uint64_t, std::uint64_t> busy_counts(const config::Origin& origin);
  // Refuses new executions, cancels every one and waits until all are done.
  boost::asio::awaitable<void> shutdown();

  struct Table;

 private:
  std::shared_ptr<Table> t_;
};

}  // namespace runner::machine::executions
