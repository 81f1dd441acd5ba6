#pragma once
// The bounds on what hubs below `full` may make this computer store: every
// write they cause (file tools, downloads, what their session requests add to
// the data folder) must leave a reserve of free space and inodes on its file
// system, and each link may write so many bytes per rolling window. Local
// callers and `full` links have no bounds here.
//
// One budget per daemon, in memory only. Thread safety: every member, the
// holds and the guards may be used from any thread; the budget's state lives
// as long as the last hold or guard that uses it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "runner/config/config.h"
#include "runner/config/session_params.h"

namespace runner::machine {

struct WriteLimits {
  // The free space a write must leave: the larger of the floor and the share,
  // the share at most `reserve_share_cap`. The floor keeps room on a small disk
  // for what the daemon itself must still save (sessions' history, the
  // configuration, its log) and for the person's next file; the share scales it
  // on a large one. Free space here is what the person's programs see (ext4's
  // own 5 % for root is already left out), and people run disks nine tenths
  // full: a larger share would refuse a hub's one-line prompt on a disk with
  // tens of gigabytes free.
  std::uint64_t reserve_bytes = std::uint64_t{1} << 30;
  unsigned reserve_percent = 1;
  std::uint64_t reserve_share_cap = std::uint64_t{10} << 30;
  // What a session's text (a prompt, a name, an answer) must leave free
  // beside its own size: the large reserve above is for files, and would
  // refuse a one-line prompt on a large disk with gigabytes free.
  std::uint64_t text_reserve_bytes = std::uint64_t{8} << 20;
  // Bytes one link may write within `window`, counted as they reach the disk.
  std::uint64_t link_bytes = std::uint64_t{1} << 30;
  std::chrono::seconds window = std::chrono::hours(1);
};

struct WriteBudgetState;

// Bytes a write may put on disk, held against both limits until the write
// ends: `commit` counts them as written, dropping the hold without a commit
// gives them back (the write failed and left nothing). An empty hold (a
// caller without bounds) does nothing.
class WriteHold {
 public:
  WriteHold() = default;
  WriteHold(WriteHold&& other) noexcept;
  WriteHold& operator=(WriteHold&& other) noexcept;
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;
  ~WriteHold();

  void commit();

 private:
  friend class WriteBudget;
  void release();
  void finish(bool written);
  std::shared_ptr<WriteBudgetState> state_;
  std::string link_;
  std::uint64_t bytes_ = 0;  // against the link's window
  std::uint64_t disk_ = 0;   // against the free space
};

// What a write asks before it writes `bytes` to `target` (a file about to be
// made or replaced; missing parent folders count too). A refusal names the
// limit it hit; nothing is written then.
using WriteGuard = std::function<base::Result<WriteHold>(const std::filesystem::path& target, std::uint64_t bytes)>;

class WriteBudget {
 public:
  explicit WriteBudget(std::shared_ptr<base::Clock> clock = base::Clock::system(), WriteLimits limits = {});

  // Whether `origin`'s writes are bounded: a hub whose link is below `full`.
  static bool bounded(const config::Config& cfg, const config::Origin& origin);

  // Which reserve a write leaves: a file's, or a session text's (small).
  enum class Reserve { File, Text };

  // Room for `origin`'s `operation` to write `bytes` at `target`: an empty
  // hold for a caller without bounds; else the reserve of the file system
  // that holds `target` (its nearest existing folder) and the link's window.
  base::Result<WriteHold> hold(const config::Config& cfg, const config::Origin& origin, std::string_view operation,
                               const std::filesystem::path& target, std::uint64_t bytes,
                               Reserve reserve = Reserve::File);

  // The same check bound to one caller; empty for a caller without bounds.
  WriteGuard guard(const config::Config& cfg, const config::Origin& origin, std::string operation,
                   Reserve reserve = Reserve::File);

 private:
  std::shared_ptr<WriteBudgetState> state_;
};

// `budget->guard(...)`; without a budget a bounded caller's writes are
// refused, never let through unbounded.
WriteGuard write_guard(const std::shared_ptr<WriteBudget>& budget, const config::Config& cfg,
                       const config::Origin& origin, std::string operation);

}  // namespace runner::machine
