#pragma once
// The daily log: one private file per UTC day, "corvane-YYYY-MM-DD.log", capped
// at 100 MiB a day, with a week (and 100 MiB in all) kept. Lines are stamped,
// cut at 16 KiB and redacted before the log's lock is taken; under it only the
// date check (and on a new day retention and the file's opening) and one
// write(2) to an O_APPEND descriptor happen.
//
// Thread safety: every function may be called from any thread.
#include <time.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "desktop-core/kernel/log.h"

namespace desktop_core::telemetry {

struct UtcTime {
  uint16_t year = 1970;
  uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint16_t millisecond = 0;
};

// "2026-01-02T03:04:05.006Z".
std::string iso8601_utc(const UtcTime& t);
// A clock reading broken down; a time before the epoch counts as the epoch.
UtcTime utc_from(const timespec& ts);
// The same for milliseconds since the epoch (`base::Clock::wall_ms`).
UtcTime utc_at(int64_t wall_ms);
timespec timespec_at(int64_t wall_ms);

}  // namespace desktop_core::telemetry

namespace desktop_core::telemetry::logging {

inline constexpr size_t kLineLimit = 16384;
inline constexpr uint64_t kDayCap = 104'857'600;
inline constexpr uint64_t kRetentionBytes = 104'857'600;
inline constexpr int64_t kRetentionSeconds = 604'800;
inline constexpr std::string_view kCutMarker = " \xE2\x80\xA6[cut]";

struct LogFile {
  timespec mtime{};
  uint64_t size = 0;
  std::filesystem::path path;
};
// The log's files in `folder`, oldest first (then by size, then by path).
base::Result<std::vector<LogFile>> list_log_files(const std::filesystem::path& folder);

// "error", "WARN", ... (any case); anything else is INFO.
LogLevel level_from_text(std::string_view text);
std::string_view level_name(LogLevel level);

// One formatted line: stamp, level, target, the cut and redacted message.
std::string format_line(const UtcTime& t, LogLevel level, std::string_view target, std::string_view message);

class DailyLog final : public LogSink {
 public:
  struct Options {
    std::filesystem::path folder;
    LogLevel max_level = LogLevel::kInfo;
    bool echo = false;
    std::function<timespec()> now;  // the system's base::Clock when empty
    uint64_t day_cap = kDayCap;
    int echo_fd = 2;
  };
  explicit DailyLog(Options options);
  ~DailyLog() override;

  void append(LogLevel level, std::string_view target, std::string_view message, bool echo) override;
  // The fatal-error record: never waits for the log's lock. When another thread
  // holds it (or this one, failing inside `append`), the line goes out in one
  // write to the day's descriptor, uncounted.
  void append_fatal(std::string_view message);

  const Options& options() const { return o_; }
  LogLevel max_level() const { return o_.max_level; }
  // Holds the lock the way a writer in the middle of `append` does (tests).
  class Held {
   public:
    explicit Held(DailyLog& log);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    DailyLog& log_;
  };
  Held hold() { return Held(*this); }

 private:
  void open_day(const std::string& date);
  void write_locked(const std::string& line, const UtcTime& t);

  Options o_;
  std::mutex m_;
  // The thread inside the lock, so a failure there never waits on itself.
  std::atomic<std::thread::id> owner_{};
  std::string day_;
  uint64_t bytes_ = 0;
  // Reached the cap: by a line that did not fit (warned), or the file was full when opened.
  bool full_ = false;
  int fd_ = -1;
  std::atomic<int> raw_fd_{-1};
};

// Creates the folder (missing parents too, 0700) and, the first time, the
// process's log, its facade sink and the fatal-error handler. Later calls keep
// the first folder, level and echo.
std::error_code init(const std::string& folder, bool verbose);
// A line from JavaScript: level text as `level_from_text`, no target filter, never echoed.
void write_log_line(std::string_view level, std::string_view target, std::string_view message);
void append(LogLevel level, std::string_view target, std::string_view message, bool echo);
std::optional<std::string> log_dir();

// The fatal-error record of a failing thread: "thread '{}' {}\n{}".
void panic_hook(std::string_view thread_name, std::string_view description);
// Installed by the first `init`: reports an uncaught exception through `panic_hook`.
void install_terminate_handler();

}  // namespace desktop_core::telemetry::logging
