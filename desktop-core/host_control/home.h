#pragma once
// What the desktop core reads of the host's home (it never links the host)
// and its own per-space record of this computer's settings,
// `host_preferences.json`.
//
// The readers never fail: a missing, unreadable or malformed file reads as
// absent. Thread safety: the readers take no lock; `HostPreferences` holds a
// plain mutex only while it copies, changes or writes the store.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/config/config.h"
#include "base/json/schema.h"
#include "desktop-core/kernel/model/files.h"
#include "desktop-core/kernel/error.h"

namespace desktop_core::host_control {

// Bounds on what the host writes; each file is far smaller.
inline constexpr std::size_t kHostFileBound = 1u << 20;
inline constexpr std::size_t kPreferencesBound = 8u << 20;

struct PermissionTexts {
  std::string accessibility = "unknown";
  std::string screen_recording = "unknown";
  static PermissionTexts unknown() { return {}; }
  bool operator==(const PermissionTexts&) const = default;
};
// "granted" or "denied" for exactly those texts, "unknown" for anything else.
std::string permission_text(const nlohmann::json& v);

struct DaemonEndpoint {
  std::uint16_t port = 0;
  std::string token;
  bool operator==(const DaemonEndpoint&) const = default;
};
// From `daemon.json`: present only for a port in 1..65535 and a non-empty token.
// A larger number is not taken modulo 2^16: 65536 + p is not port p.
std::optional<DaemonEndpoint> daemon_endpoint(const std::filesystem::path& home);

// The `machine_id` of config.json when it is a non-empty text.
std::optional<std::string> read_machine_id(const std::filesystem::path& home);
bool daemon_json_exists(const std::filesystem::path& home);
// config.json of the host home through the host's own reader; none when it is
// missing, too large or unreadable (then nothing is linked or allowed).
std::optional<runner::config::Config> read_host_config(const std::filesystem::path& home);
// Whether config.json links to a hub on `origin` with computer use not switched off.
bool origin_computer_use_allowed(const std::filesystem::path& home, std::string_view origin);
// `bin/corvane-host`, else `daemon.json`.
bool host_installed(const std::filesystem::path& home);
std::filesystem::path daemon_log_path(const std::filesystem::path& home);

// The stored records are the data model's: one reader for host_preferences.json.
using ::desktop_core::HostPreferencesStore;
using ::desktop_core::LocalComputerPref;

// "{canonical origin}|{trimmed workspace id}".
std::string preference_key(std::string_view origin, std::string_view workspace_id);

// What loading found: the store, and where a damaged file was moved (it is
// kept for the user, never overwritten by the next save).
struct LoadedPreferences {
  HostPreferencesStore store;
  std::optional<std::filesystem::path> set_aside;
  std::optional<std::string> damage;  // the reader's error text
};

class HostPreferences {
 public:
  explicit HostPreferences(std::filesystem::path path);

  static LoadedPreferences load(const std::filesystem::path& path);
  static HostPreferencesStore normalize_keys(HostPreferencesStore store);
  // Atomic: "{name}.tmp" written, synced and renamed over the file.
  // Errors "host_prefs_{dir,open,serialize,write,sync,rename}_failed" (internal).
  static Result<void> save(const std::filesystem::path& path, const HostPreferencesStore& store);
  // The file's exact text.
  static std::string text_of(const HostPreferencesStore& store);

  std::optional<LocalComputerPref> get(std::string_view origin, std::string_view workspace_id) const;
  // Replaces the entry and saves; a failed save leaves the change in memory only.
  void update(std::string_view origin, std::string_view workspace_id, const LocalComputerPref& pref);
  // Computer ids of the entries that are not off, with the machine id; sorted, unique.
  std::vector<std::string> local_computer_ids(const std::optional<std::string>& machine_id) const;
  // Adds the entries whose (repaired) key is new, then saves; "host_prefs_damaged_in_place"
  // while a damaged file that could not be moved aside is still at the path.
  // The save's outcome: the entries stay in memory either way.
  Result<void> import_legacy(std::map<std::string, LocalComputerPref> entries);

  const LoadedPreferences& loaded() const { return loaded_; }
  HostPreferencesStore snapshot() const;

 private:
  // The damaged file renamed to "{name}.damaged"; none when the rename failed
  // (`error` gets its errno).
  static std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path, int* error = nullptr);
  // Saves the store unless a damaged file still sits at the path (with m_ held).
  Result<void> save_locked();

  std::filesystem::path path_;
  LoadedPreferences loaded_;
  mutable std::mutex m_;
  HostPreferencesStore store_;
};

}  // namespace desktop_core::host_control
