/*
 * Keeps the last plausible gap between server and local time and shifts local stamps by it. A new
 * reading replaces the old one under the mutex, and conversion works on a copy taken with the lock
 * already released. The date parser shares no state with the clock and yields milliseconds, the
 * unit the clock takes.
 */
#include "desktop-core/net/server_clock.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

namespace desktop_core::net {

void ServerClock::observe(int64_t server_ms, int64_t local_ms) {
  // A stamp centuries away is a broken answer, not a clock.
  constexpr int64_t kMaxSkewMs = int64_t(366) * 24 * 3600 * 1000;
  // With both stamps positive, the subtraction below cannot overflow.
  if (server_ms <= 0 || local_ms <= 0) return;
  int64_t offset = server_ms - local_ms;
  if (offset > kMaxSkewMs || offset < -kMaxSkewMs) return;
  std::lock_guard lk(m_);
  latest_ = offset;
}

std::optional<int64_t> ServerClock::offset_ms() const {
  std::lock_guard lk(m_);
  return latest_;
}

int64_t ServerClock::to_server(int64_t local_ms) const {
  int64_t off = offset_ms().value_or(0);
  // Saturates: a stored stamp may be anything.
  if (off > 0 && local_ms > std::numeric_limits<int64_t>::max() - off) return std::numeric_limits<int64_t>::max();
  // With off = -5 the bound is min + 5, so a local_ms of min + 3 gives min instead of wrapping.
  if (off < 0 && local_ms < std::numeric_limits<int64_t>::min() - off) return std::numeric_limits<int64_t>::min();
  return local_ms + off;
}

namespace {

std::optional<int> digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Cannot overflow for the two and four character fields passed here.
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::optional<int64_t> parse_http_date(std::string_view t) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions, 29 bytes.
  if (t.size() != 29 || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
      t[22] != ':' || t.substr(25) != " GMT")
    return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto month = std::find(kMonths.begin(), kMonths.end(), t.substr(8, 3));
  auto day = digits(t.substr(5, 2));
  auto year = digits(t.substr(12, 4));
  auto hour = digits(t.substr(17, 2));
  auto minute = digits(t.substr(20, 2));
  auto second = digits(t.substr(23, 2));
  if (month == kMonths.end() || !day || !year || !hour || !minute || !second) return std::nullopt;
  // Second 60 is let through for leap seconds and runs on: 23:59:60 equals 00:00:00 of the next
  // day.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(*year), std::chrono::month(unsigned(month - kMonths.begin() + 1)),
                     std::chrono::day(unsigned(*day))};
  // Refuses days the month lacks, such as 30 Feb or day 00; the weekday name is not compared with
  // the date.
  if (!ymd.ok()) return std::nullopt;
  int64_t days = sys_days(ymd).time_since_epoch().count();
  // For 06 Nov 1994 08:49:37, days is 9075 and the result 784,111,777,000.
  return ((days * 24 + *hour) * 60 + *minute) * 60'000 + int64_t(*second) * 1000;
}

}  // namespace desktop_core::net
