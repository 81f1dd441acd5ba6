#pragma once
// `daemon.json` in the runner home: how local clients find the daemon's port and
// token. The daemon writes it once it listens and removes it at shutdown; the
// daemon (the pid of a predecessor) and the client (port and token) read it.
//
// Pure functions of their inputs and the file; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace runner::config {

// What the daemon publishes.
struct DaemonRecord {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string token;
  std::string version;
};

// Compact JSON, keys `pid`, `port`, `token`, `version` in this order, no trailing
// newline; without the token when `with_token` is false (the start-up line of a
// daemon with no parent).
std::string daemon_record_json(const DaemonRecord& r, bool with_token = true);

// What a `daemon.json` text says, member by member: one that is missing or of
// the wrong form is empty, the others still count.
struct DaemonFile {
  std::optional<std::uint32_t> pid;   // a non-negative integer: its low 32 bits
  std::optional<std::uint16_t> port;  // an integer 0..65535
  std::optional<std::string> token;
  std::optional<std::string> version;
};

// Nothing when the text is not one JSON object.
std::optional<DaemonFile> parse_daemon_file(std::string_view text);

// `daemon.json` in `home`; nothing when it does not read or is not a JSON object.
// Reads at most 64 KiB (the daemon writes well under 1 KiB).
std::optional<DaemonFile> read_daemon_file(const std::filesystem::path& home);

std::filesystem::path daemon_file_path(const std::filesystem::path& home);

}  // namespace runner::config
