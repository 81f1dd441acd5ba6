/*
 * Turns the overlay's argument list into an OverlayConfig that starts from the struct's defaults
 * and is overwritten pair by pair. The argc form copies its strings and hands them to the vector
 * form, which passes numeric values on to the two readers. A later pair replaces an earlier one
 * with the same key, so order matters.
 */
#include "updater/overlay_config.h"

#include <clocale>
#include <cstdlib>
#include <limits>

#include <locale.h>

namespace updater {

int32_t parse_pid(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return 0;
  // Accumulated as a negative number so that the 32-bit minimum reads too.
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return 0;
    v = v * 10 - (c - '0');
    // Checked after each digit, so v enters the next round no lower than the 32-bit minimum and v
    // * 10 - 9 cannot overflow 64 bits, however long the text.
    if (v < int64_t{std::numeric_limits<int32_t>::min()}) return 0;
  }
  if (!negative) {
    v = -v;
    // 2147483648 passes the loop as -2147483648, so the upper bound needs its own check once the
    // sign is turned.
    if (v > std::numeric_limits<int32_t>::max()) return 0;
  }
  return static_cast<int32_t>(v);
}

std::optional<double> parse_seconds(const std::string& text) {
  // strtod skips leading white space; the whole value must be the number.
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  unsigned char first = static_cast<unsigned char>(text[0]);
  if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  // The C locale's decimal point, whatever the toolkit later sets.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  char* end = nullptr;
  double v = c_locale ? strtod_l(text.c_str(), &end, c_locale) : std::strtod(text.c_str(), &end);
  // end stays at the start when no number was read and otherwise stops at the first leftover
  // character: "3s" leaves it at 's'.
  if (end == text.c_str() || *end != '\0') return std::nullopt;
  return v;
}

OverlayConfig parse_overlay_config(const std::vector<std::string>& args) {
  OverlayConfig c;
  if (args.size() < 3) return c;
  // The bound drops a last key without a value: with four arguments, i = 1 is read and i = 3 is
  // not.
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    const std::string& key = args[i];
    const std::string& value = args[i + 1];
    if (key == "--bundle-id") {
      c.bundleId = value;
    } else if (key == "--old-pid") {
      c.oldPid = parse_pid(value);
    } else if (key == "--app-path") {
      c.appPath = value;
    } else if (key == "--title") {
      c.title = value;
    } else if (key == "--body") {
      c.body = value;
    } else if (key == "--stalled-body") {
      c.stalledBody = value;
    } else if (key == "--reopen-label") {
      c.reopenLabel = value;
    } else if (key == "--close-label") {
      c.closeLabel = value;
    } else if (key == "--preview-seconds") {
      c.previewSeconds = parse_seconds(value);
    } else if (key == "--stall-seconds" || key == "--installer-gone-stall-seconds") {
      auto v = parse_seconds(value);
      // NaN fails the comparison too. A refused value leaves the field as it was, so a bad repeat
      // keeps an earlier good one.
      if (v && *v >= 0) (key == "--stall-seconds" ? c.stallSeconds : c.installerGoneStallSeconds) = *v;
    }
  }
  return c;
}

OverlayConfig parse_overlay_config(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return parse_overlay_config(args);
}

}  // namespace updater
