/*
 * Formats log lines, writes them to one file per UTC day and records fatal errors on the way to
 * process exit. init creates the single process-wide DailyLog, published through an atomic
 * pointer, and hooks it into the logger and the terminate handler. An ordinary line is stamped,
 * cut and redacted first; then, under the lock, open_day switches files if the date differs and
 * write_locked applies the day's cap. A fatal line follows the same path when the lock is free and
 * otherwise goes straight to the open descriptor. Before init, lines are dropped.
 */
#include "desktop-core/telemetry/daily_log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files/env.h"
#include "desktop-core/telemetry/redact.h"

namespace desktop_core::telemetry {

namespace {
// Howard Hinnant's civil-from-days.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 1 March of year 0, which puts the leap day at the end of the counted year; an era
  // is 400 years, or 146,097 days. Day 20455 becomes 739923: era 5, day 9438 of the era, year 25
  // of it, so y is 2025. Day 307 of that year gives mp 10, hence d 2 and m 1.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year, which turns the 2025 above into
  // 2026-01-02.
  y += m <= 2;
}
}  // namespace

std::string iso8601_utc(const UtcTime& t) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", t.year, t.month, t.day, t.hour, t.minute, t.second,
                     t.millisecond);
}

UtcTime utc_from(const timespec& ts) {
  int64_t secs = ts.tv_sec;
  int64_t nanos = ts.tv_nsec;
  // Either part being negative resets both, so the divisions below only see non-negative numbers.
  // For 1767323045 s, the remainder of the day is 11045 s, or 03:04:05.
  if (secs < 0 || nanos < 0) secs = 0, nanos = 0;
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  UtcTime t;
  t.year = static_cast<uint16_t>(y);
  t.month = static_cast<uint8_t>(m);
  t.day = static_cast<uint8_t>(d);
  t.hour = static_cast<uint8_t>(sod / 3600);
  t.minute = static_cast<uint8_t>((sod % 3600) / 60);
  t.second = static_cast<uint8_t>(sod % 60);
  t.millisecond = static_cast<uint16_t>(nanos / 1'000'000);
  return t;
}

timespec timespec_at(int64_t wall_ms) {
  if (wall_ms < 0) return {};
  // 1500 ms becomes 1 s and 500,000,000 ns.
  return {static_cast<time_t>(wall_ms / 1000), static_cast<long>(wall_ms % 1000) * 1'000'000};
}

UtcTime utc_at(int64_t wall_ms) { return utc_from(timespec_at(wall_ms)); }

}  // namespace desktop_core::telemetry

namespace desktop_core::telemetry::logging {

namespace fs = std::filesystem;

namespace {

std::string date_of(const UtcTime& t) { return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day); }

bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

void write_all(int fd, std::string_view s) { (void)base::files::write_all(fd, s); }

// A line goes into the file whole or not at all: when a full disk takes only its
// start, that start is cut off again, or the next line written once there is
// room would be glued to it.
void write_line(int fd, std::string_view line) {
  base::files::Env& env = base::files::current_env();
  size_t done = 0;
  while (done < line.size()) {
    ssize_t w = env.write(fd, line.data() + done, line.size() - done);
    // An interrupted write is tried again; any other error, or a write of nothing, ends the loop
    // with `done` short of the line.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  if (done == 0 || done == line.size()) return;
  // If 40 of 100 bytes went in and the file now ends at 1000, it is cut back to 960. A failed
  // lseek returns -1, which the test below turns away.
  off_t end = env.lseek(fd, 0, SEEK_END);
  if (end >= static_cast<off_t>(done)) (void)env.ftruncate(fd, end - static_cast<off_t>(done));
}

// Later than `b`?
bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}
// Older than the week: age strictly above 604,800 s.
bool past_week(const timespec& now, const timespec& mtime) {
  // A file stamped in the future, as after the clock was set back, has no age and stays.
  if (later(mtime, now)) return false;
  int64_t s = now.tv_sec - mtime.tv_sec;
  int64_t ns = now.tv_nsec - mtime.tv_nsec;
  // Borrows a second: 10.2 s minus 8.7 s starts as 2 s and -500,000,000 ns and ends as 1 s and
  // 500,000,000 ns.
  if (ns < 0) --s, ns += 1'000'000'000;
  return s > kRetentionSeconds || (s == kRetentionSeconds && ns > 0);
}

// Best effort: a folder that cannot be listed or a file that cannot be removed does not stop
// logging.
void retain(const fs::path& folder, const timespec& now) {
  auto files = list_log_files(folder);
  if (!files || files->empty()) return;
  uint64_t total = 0;
  // Walks from newest to oldest, relying on the order list_log_files gives. Dropped files stay in
  // the total, so once the limit is passed every older file goes too: with 60, 50 and 10 MiB,
  // newest first, only the 60 remains. The newest is exempt from the size limit but not from the
  // age limit.
  for (size_t k = files->size(); k-- > 0;) {
    const LogFile& f = (*files)[k];
    total += f.size;
    bool newest = k + 1 == files->size();
    bool drop = past_week(now, f.mtime) || (!newest && total > kRetentionBytes);
    if (drop) (void)base::files::remove_path(f.path);
  }
}

}  // namespace

LogLevel level_from_text(std::string_view text) {
  std::string low(text);
  for (char& c : low) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (low == "error") return LogLevel::kError;
  if (low == "warn") return LogLevel::kWarn;
  if (low == "info") return LogLevel::kInfo;
  if (low == "debug") return LogLevel::kDebug;
  if (low == "trace") return LogLevel::kTrace;
  return LogLevel::kInfo;
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kError: return "ERROR";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kDebug: return "DEBUG";
    default: return "TRACE";
  }
}

std::string format_line(const UtcTime& t, LogLevel level, std::string_view target, std::string_view message) {
  // The limit counts message bytes, not the finished line. The loop steps back to the start of a
  // UTF-8 character: if a three-byte one begins at 16383, n drops from 16384 to 16383.
  size_t n = std::min(message.size(), kLineLimit);
  while (n < message.size() && n > 0 && is_continuation(static_cast<unsigned char>(message[n]))) --n;
  bool cut = n < message.size();
  std::string body;
  if (cut) {
    std::string_view kept = message.substr(0, n);
    // An address running on past the cut cannot be recognised later: mask its start.
    body = redact(mask_cut_tail(kept, message.substr(n)));
  } else {
    body = redact(message);
  }
  std::string line;
  // With a four-digit year, everything besides the target and body takes at most 43 bytes, cut
  // marker included.
  line.reserve(body.size() + target.size() + 48);
  line += iso8601_utc(t);
  line += ' ';
  std::string_view name = level_name(level);
  line += name;
  // Pads to five columns. A level name longer than five characters would make this unsigned
  // subtraction wrap.
  line.append(5 - name.size(), ' ');
  line += ' ';
  line += target;
  line += ": ";
  line += body;
  if (cut) line += kCutMarker;
  line += '\n';
  return line;
}

base::Result<std::vector<LogFile>> list_log_files(const fs::path& folder) {
  base::files::Env& env = base::files::current_env();
  std::vector<std::string> names;
  if (env.list_dir(folder.c_str(), names) != 0) return base::sys_error(errno, "read {}", folder.string());
  std::vector<LogFile> out;
  for (const std::string& name : names) {
    // Twelve is the length of "corvane-" plus ".log", so the two cannot overlap in a short name.
    // The part between them is not checked to be a date.
    if (name.size() < 12 || name.rfind("corvane-", 0) != 0 || name.substr(name.size() - 4) != ".log") continue;
    fs::path path = folder / name;
    struct stat st {};
    // A file that vanished after the listing is skipped and does not fail the whole call.
    if (env.stat(path.c_str(), &st, false) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(LogFile{st.st_mtim, static_cast<uint64_t>(st.st_size), std::move(path)});
  }
  std::sort(out.begin(), out.end(), [](const LogFile& a, const LogFile& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    if (a.size != b.size) return a.size < b.size;
    return a.path < b.path;
  });
  return out;
}

DailyLog::DailyLog(Options options) : o_(std::move(options)) {
  // Both append functions call `now` before taking the lock, so a supplied function must bear
  // concurrent calls.
  if (!o_.now) o_.now = [clock = base::Clock::system()] { return timespec_at(clock->wall_ms()); };
}

DailyLog::~DailyLog() {
  if (fd_ >= 0) base::files::current_env().close(fd_);
}

// Call with the lock held. Retention runs before the file is opened, so a file created here is not
// among those it weighs.
void DailyLog::open_day(const std::string& date) {
  retain(o_.folder, o_.now());
  fs::path file = o_.folder / ("corvane-" + date + ".log");
  // O_NOFOLLOW refuses a symbolic link in the file's place. release() hands over the bare
  // descriptor, which the next open_day or the destructor closes.
  int fd = base::files::open_file(file, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600).release();
  uint64_t size = 0;
  if (fd >= 0) {
    struct stat st {};
    // A file from an older run may have been made readable by all.
    if (base::files::current_env().fstat(fd, &st) == 0) {
      // What an earlier run wrote today counts towards the cap, so a restart does not start the
      // count anew.
      size = static_cast<uint64_t>(st.st_size);
      if ((st.st_mode & 0077) != 0) (void)base::files::current_env().fchmod(fd, st.st_mode & 0700);
    }
  }
  if (fd_ >= 0) base::files::current_env().close(fd_);
  fd_ = fd;
  raw_fd_.store(fd, std::memory_order_release);
  day_ = date;
  bytes_ = fd >= 0 ? size : 0;
  full_ = bytes_ >= o_.day_cap;
}

// Call with the lock held. With a cap of 100 and 90 bytes used, a line of 10 still fits; the next
// line is replaced by the notice, which itself goes beyond the cap, and later ones are dropped
// until another day is opened.
void DailyLog::write_locked(const std::string& line, const UtcTime& t) {
  if (full_) return;
  uint64_t sum = bytes_ + line.size();
  if (sum <= o_.day_cap) {
    bytes_ = sum;
    if (fd_ >= 0) write_line(fd_, line);
    return;
  }
  bytes_ = o_.day_cap;
  full_ = true;
  if (fd_ >= 0) write_line(fd_, iso8601_utc(t) + " WARN  log: today's log is full; later lines are dropped\n");
}

DailyLog::Held::Held(DailyLog& log) : log_(log) {
  // The holder only checks the date and makes one write: spinning briefly beats
  // sleeping on the lock and being woken late.
  bool got = false;
  for (int k = 0; k < 4000 && !(got = log_.m_.try_lock()); ++k) {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  if (!got) log_.m_.lock();
  log_.owner_.store(std::this_thread::get_id());
}
DailyLog::Held::~Held() {
  // Cleared before unlocking; afterwards it could wipe out the id the next holder has just stored.
  log_.owner_.store(std::thread::id{});
  log_.m_.unlock();
}

void DailyLog::append(LogLevel level, std::string_view target, std::string_view message, bool echo) {
  UtcTime t = utc_from(o_.now());
  std::string line = format_line(t, level, target, message);
  // Echoed before the lock is taken, so a slow terminal does not hold up other writers of the
  // file.
  if (echo) write_all(o_.echo_fd, line);
  std::string date = date_of(t);
  Held lk(*this);
  // Any difference counts, so a clock set back to an earlier day reopens that day's file.
  if (date != day_) {
    open_day(date);
    if (full_) return;
  }
  write_locked(line, t);
}

void DailyLog::append_fatal(std::string_view message) {
  UtcTime t = utc_from(o_.now());
  std::string line = format_line(t, LogLevel::kError, "panic", message);
  if (o_.echo) write_all(o_.echo_fd, line);
  // Must come before try_lock: trying a std::mutex that the same thread already holds is undefined
  // behaviour.
  bool mine = owner_.load() == std::this_thread::get_id();
  std::unique_lock<std::mutex> lk;
  if (!mine) lk = std::unique_lock<std::mutex>(m_, std::try_to_lock);
  if (mine || !lk.owns_lock()) {
    int fd = raw_fd_.load(std::memory_order_acquire);
    if (fd >= 0) (void)base::files::current_env().write(fd, line.data(), line.size());
    return;
  }
  // Marks this thread as the holder, so a second failure during the steps below takes the direct
  // write above.
  owner_.store(std::this_thread::get_id());
  // Declared after `lk` and therefore destroyed before it: the owner is cleared while the mutex is
  // still held.
  struct Clear {
    std::atomic<std::thread::id>& o;
    ~Clear() { o.store(std::thread::id{}); }
  } clear{owner_};
  std::string date = date_of(t);
  if (date != day_) {
    open_day(date);
    if (full_) return;
  }
  write_locked(line, t);
}

namespace {

std::mutex g_init;
std::atomic<DailyLog*> g_log{nullptr};

std::error_code make_folder(const fs::path& folder) {
  if (auto made = base::files::make_dirs(folder, 0700); !made.ok())
    return {made.error().os_error(), std::generic_category()};
  return {};
}

std::string backtrace_text() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  // backtrace_symbols returns one malloc block that holds the strings too, so a single free
  // releases it all. If it returns null, each frame prints as "?".
  std::unique_ptr<char*, decltype(&std::free)> syms(::backtrace_symbols(frames, n), &std::free);
  for (int k = 0; k < n; ++k) {
    out += fmt::format("  {:2}: {}", k, syms ? syms.get()[k] : "?");
    if (k + 1 < n) out += '\n';
  }
  return out;
}

std::terminate_handler g_previous = nullptr;

[[noreturn]] void on_terminate() {
  std::string what = "terminated";
  // Null when terminate was called with no exception in flight; the text then stays "terminated".
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = fmt::format("panicked: uncaught exception: {}", x.what());
    } catch (...) {
      what = "panicked: uncaught exception of unknown type";
    }
  }
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == 0) std::snprintf(name, sizeof name, "unnamed");
  panic_hook(name, what);
  // A terminate handler is not meant to return; abort covers one that does, and the case of none.
  if (g_previous) g_previous();
  std::abort();
}

}  // namespace

std::error_code init(const std::string& folder, bool verbose) {
  // Runs on later calls too, so these can report a folder error although the log already exists.
  if (auto ec = make_folder(folder)) return ec;
  std::lock_guard lk(g_init);
  if (g_log.load()) return {};
  DailyLog::Options o;
  o.folder = folder;
  o.max_level = verbose ? LogLevel::kDebug : LogLevel::kInfo;
  o.echo = verbose;
  // Lives as long as the process: the facade and the terminate handler keep pointers.
  auto* log = new DailyLog(std::move(o));
  // Published before the handler is installed, because panic_hook drops its record while this
  // pointer is null.
  g_log.store(log);
  struct NoDelete {
    void operator()(DailyLog*) const {}
  };
  std::shared_ptr<DailyLog> sink(log, NoDelete{});
  install_logger(std::make_shared<const CoreLogger>(log->max_level(), sink, verbose));
  install_terminate_handler();
  return {};
}

void write_log_line(std::string_view level, std::string_view target, std::string_view message) {
  DailyLog* log = g_log.load();
  if (!log) return;
  LogLevel l = level_from_text(level);
  // Relies on LogLevel ranking the more verbose levels higher. The free `append` below has no such
  // filter.
  if (l > log->max_level()) return;
  log->append(l, target, message, false);
}

void append(LogLevel level, std::string_view target, std::string_view message, bool echo) {
  if (DailyLog* log = g_log.load()) log->append(level, target, message, echo);
}

std::optional<std::string> log_dir() {
  DailyLog* log = g_log.load();
  if (!log) return std::nullopt;
  return log->options().folder.string();
}

void panic_hook(std::string_view thread_name, std::string_view description) {
  DailyLog* log = g_log.load();
  if (!log) return;
  // The record passes through format_line as one message, so a long backtrace is cut and redacted
  // like any other text.
  log->append_fatal(fmt::format("thread '{}' {}\n{}", thread_name, description, backtrace_text()));
}

void install_terminate_handler() {
  static std::once_flag once;
  // Once only: a second installation would store on_terminate as its own predecessor, and it would
  // then call itself.
  std::call_once(once, [] { g_previous = std::set_terminate(on_terminate); });
}

}  // namespace desktop_core::telemetry::logging
