#pragma once
// Loading a file the runner stores without ever losing it: a file that exists
// but does not read (no permission, not UTF-8, not what its reader expects) is
// moved aside to "<name>.bad-<ms>" with a WARN line before anything can save
// over it, and the caller starts from nothing. A missing file is not a fault.
// No state; any thread.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json/error.h"
#include "runner/config/home.h"

namespace runner::config {

// Moves `file` to "<name>.bad-<ms>" beside it (never over another file) and
// logs a WARN line naming `what` and `why`. Returns the new path, or the empty
// path when the move failed (logged as an ERROR).
std::filesystem::path set_aside_bad_file(const std::filesystem::path& file, std::string_view what,
                                         std::string_view why);

struct StoredText {
  std::optional<std::string> text;  // none: missing, or kept aside
  std::filesystem::path set_aside;  // where an unreadable file went, if it was moved
};
// How a stored file is read: its bound and whether a link may stand in its place.
struct ReadRule {
  std::size_t limit = kSettingsFileLimit;
  base::files::Links links = base::files::Links::follow;
};
// A record file only the runner writes: the records' bound, never a link.
inline constexpr ReadRule kRecordsFile{kRecordsFileLimit, base::files::Links::refuse};

// The file's UTF-8 text; a file that exists but cannot be read (not a regular
// file, over the bound, not UTF-8) is kept aside.
StoredText read_or_keep_aside(const std::filesystem::path& file, std::string_view what, ReadRule rule = {});

template <class T>
struct Loaded {
  std::optional<T> value;           // none: missing, or kept aside
  std::filesystem::path set_aside;  // where a bad file went, if it was moved
};

namespace detail {
inline std::string describe(const base::json::JsonError& e) { return e.to_string(); }
inline std::string describe(const base::Error& e) { return fmt::format("{:#}", e); }
}  // namespace detail

// Reads the file and parses its text with `parse` (text -> a result of T);
// a file that does not read or parse is kept aside.
template <class T, class Parse>
Loaded<T> load_or_keep_aside(const std::filesystem::path& file, std::string_view what, Parse&& parse,
                             ReadRule rule = {}) {
  Loaded<T> out;
  auto stored = read_or_keep_aside(file, what, rule);
  out.set_aside = std::move(stored.set_aside);
  if (!stored.text) return out;
  auto parsed = parse(std::string_view(*stored.text));
  if (!parsed.ok()) {
    out.set_aside = set_aside_bad_file(file, what, detail::describe(parsed.error()));
    return out;
  }
  out.value.emplace(std::move(parsed).value());
  return out;
}

}  // namespace runner::config
