/*
 * Turns command-line input into values and values into short terminal text, and ends the process
 * with a code that fits a turn's outcome. Functions that depend on a descriptor or the clock have
 * a variant taking it as an argument, and the short form only supplies standard input or the
 * system clock. Fallible steps return a `base::Result`, while `exit_for` may not return at all.
 */
#include "runner/cli/text.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files/env.h"
#include "base/json/write.h"
#include "base/utf8.h"

namespace runner::cli {

base::Result<std::string> prompt_text(const std::vector<std::string>& words, int fd) {
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) joined.push_back(' ');
    joined += words[i];
  }
  // A single empty word also leads to reading `fd`, but two empty words join to " " and are
  // returned as the prompt.
  if (!joined.empty() && joined != "-") return joined;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return base::Error::from_errno(errno);
    }
    if (n == 0) break;
    // Checked before appending, so `text` never grows past the limit; input of exactly
    // `kMaxPrompt` bytes still passes.
    if (text.size() + static_cast<size_t>(n) > kMaxPrompt)
      return base::Error(fmt::format("the prompt on standard input is over {} bytes", kMaxPrompt));
    text.append(buf, static_cast<size_t>(n));
  }
  // Checked on the whole text, since a read may end in the middle of a multi-byte character.
  if (!base::utf8::valid(text)) return base::Error("stream did not contain valid UTF-8");
  return text;
}

base::Result<std::string> prompt_text(const std::vector<std::string>& words) { return prompt_text(words, 0); }

std::string ago_at(std::uint64_t ms, std::uint64_t now_ms) {
  // The subtraction is unsigned and would wrap to a huge age if `ms` were ahead. Units round down:
  // 119'000 ms gives "1m ago".
  std::uint64_t d = now_ms > ms ? now_ms - ms : 0;
  if (d < 60'000) return fmt::format("{}s ago", d / 1'000);
  if (d < 3'600'000) return fmt::format("{}m ago", d / 60'000);
  if (d < 86'400'000) return fmt::format("{}h ago", d / 3'600'000);
  return fmt::format("{}d ago", d / 86'400'000);
}

std::string ago(std::uint64_t ms) { return ago_at(ms, base::Clock::system()->epoch_ms()); }

bool stderr_is_tty() { return ::isatty(2) == 1; }

std::string dim(std::string_view text) {
  if (!stderr_is_tty()) return std::string(text);
  return fmt::format("\x1b[2m{}\x1b[0m", text);
}

std::string summarize(const nlohmann::json& input) {
  std::string s;
  bool found = false;
  if (input.is_object()) {
    for (const char* key : {"command", "file_path", "path", "pattern", "url", "query", "description"}) {
      auto it = input.find(key);
      if (it != input.end() && it->is_string()) {
        s = it->get<std::string>();
        found = true;
        break;
      }
    }
  }
  if (!found) s = base::json::dump_compact(input);
  // Byte-wise replacement is sound in UTF-8, where a line feed byte never occurs inside a longer
  // character.
  for (auto& c : s)
    if (c == '\n') c = ' ';
  if (base::utf8::char_count(s) <= 100) return s;
  return std::string(base::utf8::truncate_chars(s, 100)) + "…";
}

void exit_now(int code) {
  // `_exit` runs no destructors or exit handlers and leaves stdio buffers unwritten, so they are
  // flushed here first.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void exit_for(std::string_view outcome) {
  if (outcome == "completed") return;
  exit_now(outcome == "aborted" ? 130 : 1);
}

std::optional<std::uint64_t> busy_count(const std::optional<nlohmann::json>& status) {
  if (!status || !status->is_object()) return std::nullopt;
  auto it = status->find("busy");
  if (it == status->end()) return std::nullopt;
  // Tested first because `is_number_integer` is also true for unsigned values, and one above the
  // signed 64-bit maximum would not survive the signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

base::Result<std::filesystem::path> cwd_context(base::Result<std::filesystem::path> resolved,
                                                const std::filesystem::path& dir) {
  if (resolved) return resolved;
  return std::move(resolved).error().wrap("cwd {}", dir.string());
}

base::Result<std::filesystem::path> resolve_cwd(const std::optional<std::filesystem::path>& dir) {
  std::error_code ec;
  // The working folder itself: "/here/." without its last name.
  std::filesystem::path given = dir ? *dir : std::filesystem::absolute(".", ec).parent_path();
  if (ec) return base::Error(ec.message());
  // Both failures inside leave through the lambda's result, so `cwd_context` can add the directory
  // as it was given.
  auto resolved = [&]() -> base::Result<std::filesystem::path> {
    std::error_code e;
    auto abs = std::filesystem::absolute(given, e);
    if (e) return base::Error::from_errno(e.value());
    auto canon = base::files::real_path(abs);
    if (!canon) return base::Error::from_errno(canon.error().os_error());
    return canon;
  }();
  return cwd_context(std::move(resolved), given);
}

}  // namespace runner::cli
