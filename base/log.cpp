/*
 * Turns a level, a target and a message into one stamped line and writes it to standard error,
 * swapping that descriptor for a fresh file once the current one is full. `write` formats outside
 * the lock; `write_all` then holds one mutex over both the output and the size check that follows
 * it. The rotation settings sit in a single process-wide object behind that mutex, and rotation
 * stays off until `rotate_at` supplies a `reopen`.
 */
#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/utf8.h"

namespace base::log {
namespace {

constexpr size_t kMaxChars = 2000;

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
  // Shifts the count so that years begin on 1 March, which puts the leap day last; an era is 400
  // years of 146097 days. Day 0 becomes 719468: era 4, day 135080 of it, year 369, day 306, so mp
  // is 10 and the date is 1970-01-01 once January moves to the next year.
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Collapses white space runs, then drops control characters, then cuts;
// in that order, so a control character between two spaces leaves both.
std::string clean(std::string_view raw) {
  std::string message = base::utf8::decode_lossy(raw);
  std::string joined;
  joined.reserve(message.size());
  bool pending_space = false;
  for (size_t i = 0; i < message.size();) {
    size_t start = i;
    char32_t c = *base::utf8::decode_at(message, i);
    if (base::utf8::is_white_space(c)) {
      // The space is owed, not written: leading white space is dropped while `joined` is empty,
      // and a run at the end of the message adds nothing.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    if (!is_control(c)) joined.append(message, start, i - start);
  }
  std::string_view kept = base::utf8::truncate_chars(joined, kMaxChars);
  if (kept.size() == joined.size()) return joined;
  std::string out(kept);
  out += " \xE2\x80\xA6[cut]";
  return out;
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, std::string_view level,
                        std::string_view target, std::string_view message) {
  using namespace std::chrono;
  long long ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  // A time before 1970 would give negative remainders below, so it is stamped as the epoch.
  if (time < system_clock::time_point{}) ms = 0;
  long long days = ms / 86400000;
  long long in_day = ms % 86400000;
  long long y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", y, mo, d,
                in_day / 3600000, in_day / 60000 % 60, in_day / 1000 % 60, in_day % 1000);
  std::string line = stamp;
  line += ' ';
  line += level;
  for (size_t n = level.size(); n < 5; ++n) line += ' ';
  line += ' ';
  line += target;
  line += ": ";
  line += clean(message);
  return line;
}

namespace {
struct Rotation {
  std::mutex m;
  std::string path;
  std::uint64_t max = 0;
  std::function<int()> reopen;
};
Rotation& rotation() {
  static Rotation* r = new Rotation;  // lives past every static that might log in its end
  return *r;
}

void rotate_if_due_locked(Rotation& r) {
  if (!r.reopen) return;
  struct stat err {};
  if (::fstat(STDERR_FILENO, &err) != 0 || static_cast<std::uint64_t>(err.st_size) < r.max) return;
  struct stat now {};
  // Only a path that still names the open file is renamed; after another process has rotated,
  // renaming would push its new file over `path.1`.
  bool ours = ::stat(r.path.c_str(), &now) == 0 && now.st_dev == err.st_dev && now.st_ino == err.st_ino;
  if (ours && ::rename(r.path.c_str(), (r.path + ".1").c_str()) != 0) return;
  int fd = r.reopen();
  if (fd < 0) return;  // the full file stays standard error: nothing is lost
  // When `reopen` has already returned the standard error descriptor, closing it would close
  // standard error itself.
  if (fd != STDERR_FILENO) {
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
}

void write_all(const std::string& line) {
  Rotation& r = rotation();
  std::lock_guard lock(r.m);
  // One write for the line: it lands whole in one file, whatever the rotation does.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // nowhere better to report a broken stderr
    p += n;
    left -= static_cast<size_t>(n);
  }
  rotate_if_due_locked(r);
}
}  // namespace

void rotate_at(std::string path, std::uint64_t max, std::function<int()> reopen) {
  Rotation& r = rotation();
  std::lock_guard lock(r.m);
  r.path = std::move(path);
  r.max = max;
  r.reopen = std::move(reopen);
  // Checked at once, so a file already at `max` is rotated before the next line.
  rotate_if_due_locked(r);
}

void rotate_if_due() {
  Rotation& r = rotation();
  std::lock_guard lock(r.m);
  rotate_if_due_locked(r);
}

namespace {
std::atomic<bool> g_errors_only{false};
}  // namespace

void errors_only() { g_errors_only.store(true, std::memory_order_relaxed); }

void write(std::string_view level, std::string_view target, std::string_view message) {
  if (g_errors_only.load(std::memory_order_relaxed) && level != "ERROR") return;
  write_all(format_line(std::chrono::system_clock::now(), level, target, message) + '\n');
}

// Neither cleaned nor held back by `errors_only`, but it still counts towards rotation.
void write_plain(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_all(line);
}

}  // namespace base::log
