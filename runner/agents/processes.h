#pragma once
// Agent child processes: pid files under `pids/` so a later daemon can reap
// what a crashed one left, process-tree stops, the stderr tail, and short
// commands run under a time limit.
//
// `track`, `untrack`, `reap_orphans`, `descendants` and `process_start_time`
// block (file access, maybe `ps`); the rest are asynchronous. None report
// failures except `run_with_timeout`.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/doorbell.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/process/process.h"

namespace runner::agents {

using base::process::Child;
using base::process::Command;
using base::process::Pipe;
using base::process::Stdio;

inline constexpr size_t kStderrTailLines = 12;
inline constexpr size_t kStderrLineChars = 400;

std::optional<std::string> process_start_time(std::uint32_t pid);
std::filesystem::path pids_dir();
// Records `pid` with its start time under `pids/`; a record that cannot be
// written is said in the daemon log.
void track(std::uint32_t pid);
void untrack(std::uint32_t pid);
// `untrack` once the group that `pid` led has no process left; a group its
// ended leader left running keeps its record.
void untrack_ended_group(std::uint32_t pid);
// Kills the process group of every recorded pid whose start time still matches,
// or whose leader has ended while the group it started lives on; removes every
// file. At a daemon's start it ends what a previous one left; at the end of its
// shutdown, what this one leaves.
unsigned reap_orphans();
// The variable an agent's environment carries its session's id in.
inline constexpr std::string_view kSessionMarker = "TAVIK_SESSION_ID";
// Ends what agents left running after they ended, which the daemon (their
// subreaper, base::process::become_subreaper) adopted: those of one session,
// its agents' holders (base/process/holder.h) and whatever carries
// `kSessionMarker` in its environment, or with no session given all of them,
// with whatever each of them started. Reaps them. The number ended.
unsigned end_left_behind(std::optional<std::string_view> session_id);
// Every process below `root` (root excluded), children before grandchildren.
std::vector<std::uint32_t> descendants(std::uint32_t root);
// The walk of `descendants` over a given (pid, parent) table; visits each pid once.
std::vector<std::uint32_t> descendants_in(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& table,
                                          std::uint32_t root);

// SIGTERM to the group and the tree, up to 3 s for the child, 150 ms, then SIGKILL to
// the group and to each descendant whose start time is unchanged; reaps the child.
boost::asio::awaitable<void> kill_tree(Child& child, base::Clock& clock = *base::Clock::system());

// The last lines an agent wrote to standard error.
class StderrTail {
 public:
  StderrTail();
  void push(std::string line);
  std::vector<std::string> lines() const;
  std::string joined() const;
  // The stream has ended: every line it had is in.
  void close();
  // Waits until the stream has ended, at most `limit`. The two output pipes end
  // in no fixed order, so an exit report waits here for the agent's last words;
  // a child left holding stderr open delays it by `limit` only.
  boost::asio::awaitable<void> settled(std::chrono::milliseconds limit);

 private:
  mutable std::mutex m_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  std::shared_ptr<base::async::Doorbell> bell_;
};

// How long an exit report waits for the end of stderr.
inline constexpr std::chrono::milliseconds kStderrSettle{1000};

// Escape sequences removed; empty for blank lines; at most 400 characters.
std::string clean_stderr_line(std::string_view raw);
// Starts the task that drains `pipe` into the returned tail.
std::shared_ptr<StderrTail> spawn_stderr_tail(std::optional<Pipe> pipe);

// "prog arg1 arg2" as shown in messages.
std::string command_text(const std::string& program, const std::vector<std::string>& args);
boost::asio::awaitable<base::Result<std::string>> run_with_timeout(std::string program,
                                                                   std::vector<std::string> args,
                                                                   std::chrono::nanoseconds limit);
// The same for a command already built (environment, working directory);
// its standard streams and process group are set here.
boost::asio::awaitable<base::Result<std::string>> run_command_with_timeout(Command cmd,
                                                                           std::chrono::nanoseconds limit);
boost::asio::awaitable<std::optional<std::string>> run_with_timeout_ok(std::string program,
                                                                       std::vector<std::string> args,
                                                                       std::chrono::nanoseconds limit);
// The limit of each run that probes an agent (its version, its features): 8 s,
// or TAVIK_AGENT_PROBE_MS when that reads as 1 to 60000 milliseconds.
std::chrono::milliseconds agent_probe_limit();
// First non-empty line of `exe --version` (agent_probe_limit), cut to 160 characters.
boost::asio::awaitable<std::optional<std::string>> probe_version(std::string exe);

}  // namespace runner::agents
