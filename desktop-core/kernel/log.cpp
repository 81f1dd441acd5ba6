/*
 * Sends each record that passes a level test to the sink of one process-wide logger, and copies
 * log files line by line for the diagnostics archive. A mutex guards the shared logger pointer
 * only while it is swapped or copied, so appends run outside it. The copy loop does not touch that
 * logger.
 */
#include "desktop-core/kernel/log.h"

#include <array>
#include <mutex>

#include <spdlog/spdlog.h>

#include "base/utf8.h"

namespace desktop_core {

namespace {

class SpdlogSink final : public LogSink {
 public:
  void append(LogLevel level, std::string_view target, std::string_view text, bool) override {
    auto lvl = level == LogLevel::kError  ? spdlog::level::err
               : level == LogLevel::kWarn ? spdlog::level::warn
               : level == LogLevel::kInfo ? spdlog::level::info
               : level == LogLevel::kDebug ? spdlog::level::debug
                                           : spdlog::level::trace;
    // The text goes in as an argument, not as the format string, so braces in a message are
    // printed as they are.
    spdlog::log(lvl, "[{}] {}", target, text);
  }
};

std::mutex g_mutex;
// Call with `g_mutex` held. The static is built on first use, so logging works before
// `install_logger` runs.
std::shared_ptr<const CoreLogger>& slot() {
  static std::shared_ptr<const CoreLogger> l =
      std::make_shared<const CoreLogger>(LogLevel::kInfo, std::make_shared<SpdlogSink>());
  return l;
}

}  // namespace

bool is_own_target(std::string_view target) {
  static constexpr std::array<std::string_view, 5> kOwn = {"desktop_core", "corvane_bridge", "platform_pal",
                                                           "corvane_link", "panic"};
  // A plain prefix match: "desktop_core::scope" passes, while "pan" is compared as "pan" against
  // "panic" and fails.
  for (auto p : kOwn)
    if (target.substr(0, p.size()) == p && target.size() >= p.size()) return true;
  return false;
}

// Levels grow with detail, so a limit of kInfo (3) admits kWarn (2) and refuses kDebug (4).
bool CoreLogger::enabled(LogLevel level, std::string_view target) const {
  if (is_own_target(target)) return level <= max_level_;
  return level <= LogLevel::kWarn;
}

void CoreLogger::log(LogLevel level, std::string_view target, std::string_view message) const {
  if (!enabled(level, target)) return;
  sink_->append(level, target, message, echo_);
}

// The pointer must not be null, since the `log` template calls through it unchecked.
void install_logger(std::shared_ptr<const CoreLogger> l) {
  std::lock_guard lk(g_mutex);
  slot() = std::move(l);
}

// Returns a copy, so a caller in the middle of a record keeps its logger alive when another is
// installed.
std::shared_ptr<const CoreLogger> logger() {
  std::lock_guard lk(g_mutex);
  return slot();
}

namespace diagnostics {

base::Result<void> copy_log_lines(LineSource& in, EntryWriter& out, std::deque<std::string>& recent,
                                  const std::function<std::string(std::string_view)>& redact) {
  for (;;) {
    auto line = in.next_line();
    if (!line) return std::move(line).error();
    if (!*line) return base::ok();
    // Redaction comes before both uses, so the archive entry and `recent` hold only redacted text.
    std::string text = redact(base::utf8::decode_lossy(**line));
    BASE_TRY(out.write(text));
    if (text.find(" ERROR ") != std::string::npos || text.find(" WARN ") != std::string::npos ||
        text.find(" FATAL ") != std::string::npos) {
      // `recent` is not cleared at the start, so passing the same deque for several files keeps
      // the last 200 matches across them.
      if (recent.size() >= kRecentErrorLines) recent.pop_front();
      recent.push_back(std::move(text));
    }
  }
}

}  // namespace diagnostics

}  // namespace desktop_core
