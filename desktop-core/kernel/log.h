#pragma once
// The core's logger: which records reach the daily log, and the lines the
// diagnostics archive copies. A record goes to a `LogSink`: the daily log
// (telemetry/daily_log.h) in the app, spdlog by default, a capturing sink in tests.
//
// Thread safety: `install_logger`, `logger()` and `log()` may be called from any
// thread; a sink must accept concurrent appends.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace desktop_core {

enum class LogLevel : uint8_t { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void append(LogLevel level, std::string_view target, std::string_view text, bool echo_to_stderr) = 0;
};

class CoreLogger {
 public:
  CoreLogger(LogLevel max_level, std::shared_ptr<LogSink> sink, bool echo_to_stderr = false)
      : max_level_(max_level), sink_(std::move(sink)), echo_(echo_to_stderr) {}

  // The core's own targets log up to `max_level`; every other target only errors and warnings.
  bool enabled(LogLevel level, std::string_view target) const;
  void log(LogLevel level, std::string_view target, std::string_view message) const;

 private:
  LogLevel max_level_;
  std::shared_ptr<LogSink> sink_;
  bool echo_;
};

// A target the core counts as its own ("desktop_core::scope" and the like).
bool is_own_target(std::string_view target);

void install_logger(std::shared_ptr<const CoreLogger> logger);
std::shared_ptr<const CoreLogger> logger();

template <class... A>
void log(LogLevel level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  auto l = logger();
  if (!l->enabled(level, target)) return;  // disabled records cost only the test
  l->log(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(LogLevel::kWarn, target, f, std::forward<A>(args)...);
}

namespace diagnostics {

// Lines of a log file, each with its line end; none at the end.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual base::Result<std::optional<std::string>> next_line() = 0;
};
class EntryWriter {
 public:
  virtual ~EntryWriter() = default;
  virtual base::Result<void> write(std::string_view bytes) = 0;
};

inline constexpr size_t kRecentErrorLines = 200;

// Copies every line (bad UTF-8 replaced, then redacted) into the archive entry and
// keeps the last 200 lines holding " ERROR ", " WARN " or " FATAL " in `recent`.
base::Result<void> copy_log_lines(LineSource& in, EntryWriter& out, std::deque<std::string>& recent,
                                  const std::function<std::string(std::string_view)>& redact);

}  // namespace diagnostics

}  // namespace desktop_core
