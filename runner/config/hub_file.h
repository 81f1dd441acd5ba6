#pragma once
// `hub.json`: a self-hosted hub's own access token and its paired machines.
//
// The hub server reads it at start and rewrites it whole (owner-only, atomic)
// whenever the token or the machines change. A file that exists but does not
// read is moved aside before anything can overwrite it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/error.h"

namespace runner::config {

struct MachineRecord {
  std::string token_sha256;  // 64 lowercase hex digits; the token itself is never stored
  std::string hostname;
  uint64_t paired_at = 0;
  bool operator==(const MachineRecord&) const = default;
};

struct Persisted {
  std::string token;
  std::map<std::string, MachineRecord> machines;  // by machine id; written in key order
  bool operator==(const Persisted&) const = default;

  std::string to_text() const;
  static base::json::Result<Persisted> from_text(std::string_view text);

  // Whether `presented` is the hub's token: constant time, and an empty
  // stored or presented token never matches.
  bool token_matches(std::string_view presented) const { return hub_token_matches(token, presented); }
  // The same against a token held elsewhere (the running hub keeps its own copy).
  static bool hub_token_matches(std::string_view stored, std::string_view presented);
};

// What the hub starts from.
struct LoadedHub {
  Persisted state;         // empty token and no machines when nothing was read
  bool read_ok = false;    // the file existed and read as a `Persisted`
  std::filesystem::path set_aside;  // where an unreadable file was moved, if any
};

// Reads `path`. A missing file gives the empty state. A file that cannot be
// read or parsed is renamed to "<name>.bad-<ms>" (and logged) so that the
// next save cannot destroy it; then the empty state is returned.
LoadedHub load_hub_file(const std::filesystem::path& path);
// Writes the state through `write_private`.
base::Result<void> save_hub_file(const std::filesystem::path& path, const Persisted& state);

}  // namespace runner::config
