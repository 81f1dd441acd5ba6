/*
 * Pins the exact text of a daemon log line, which has the form time, level, target, colon,
 * message. The tests pass a fixed time to format_line, so whole lines can be compared as strings.
 * They cover the layout, the clean-up of white space and control characters in the message, and
 * the cut of long messages.
 */
#include "runner/config/daemon_log.h"

#include <gtest/gtest.h>

#include <string>

using std::chrono::milliseconds;
using std::chrono::system_clock;

namespace {
// Turns milliseconds since the Unix epoch into the clock's time point; negative values give times
// before 1970.
system_clock::time_point at_ms(long long ms) { return system_clock::time_point(milliseconds(ms)); }
}  // namespace

TEST(DaemonLogLine, TimestampAndLevelPadding) {
  // 2024-02-29T23:59:59.987Z
  auto t = at_ms(1709251199987);
  EXPECT_EQ(runner::config::daemon_log::format_line(t, "WARN", "agents", "hello"),
            "2024-02-29T23:59:59.987Z WARN  agents: hello");
  EXPECT_EQ(runner::config::daemon_log::format_line(t, "ERROR", "daemon", "x"),
            "2024-02-29T23:59:59.987Z ERROR daemon: x");
  // Levels are padded to five characters but not cut: WARN gets one extra space, ERROR none, and
  // the seven letters of VERBOSE push the rest of the line along.
  EXPECT_EQ(runner::config::daemon_log::format_line(t, "VERBOSE", "t", "x"),
            "2024-02-29T23:59:59.987Z VERBOSE t: x");
  EXPECT_EQ(runner::config::daemon_log::format_line(at_ms(0), "INFO", "t", "x"),
            "1970-01-01T00:00:00.000Z INFO  t: x");
  // Five seconds before the epoch is written as the epoch itself, not as a time in 1969.
  EXPECT_EQ(runner::config::daemon_log::format_line(at_ms(-5000), "INFO", "t", "x"),
            "1970-01-01T00:00:00.000Z INFO  t: x");
  EXPECT_EQ(runner::config::daemon_log::format_line(at_ms(4102444799999), "INFO", "t", "x"),
            "2099-12-31T23:59:59.999Z INFO  t: x");
}

TEST(DaemonLogLine, MessageCleaning) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  two\n\twords  ", "two words"},
      {"a\u2028b\u00a0\u3000c", "a b c"},
      {"esc\x1b[31mred", "esc[31mred"},
      {"a \x01 b", "a  b"},  // the control goes, both spaces stay
      {"del\x7f\u0085x", "del x"},  // U+0085 is white space, DEL a control
      {"c1\u009bz", "c1z"},
      {" \n\t ", ""},
      {"bad\xffutf8", "bad\uFFFDutf8"},
  };
  for (const auto& c : cases) {
    std::string line = runner::config::daemon_log::format_line(at_ms(0), "INFO", "t", c.in);
    // The colons in the timestamp are followed by digits, so the first colon with a space ends the
    // target. For a message cleaned down to nothing the offset equals the line's length, and
    // substr then gives an empty string.
    EXPECT_EQ(line.substr(line.find(": ") + 2), c.out) << c.in;
  }
}

TEST(DaemonLogLine, CutsAtTwoThousandCharacters) {
  std::string two_byte = "\u00e9";
  std::string exact;
  // Each character takes two bytes, so this text is 4000 bytes long and still passes uncut: the
  // limit counts characters, not bytes.
  for (int i = 0; i < 2000; ++i) exact += two_byte;
  std::string line = runner::config::daemon_log::format_line(at_ms(0), "INFO", "t", exact);
  EXPECT_EQ(line.substr(line.find(": ") + 2), exact);

  std::string longer = exact + two_byte;
  line = runner::config::daemon_log::format_line(at_ms(0), "INFO", "t", longer);
  // With 2001 characters the first 2000 stay and the marker is added after them, so a cut line is
  // longer than the limit.
  EXPECT_EQ(line.substr(line.find(": ") + 2), exact + " \u2026[cut]");
}
