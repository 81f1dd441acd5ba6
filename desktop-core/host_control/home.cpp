/*
 * Reads the host's JSON files into optional values and keeps this computer's per-workspace
 * preferences in memory, backed by a file. The readers open their file again on every call, so
 * they follow changes made by the host. Preferences are loaded once at construction, with a
 * damaged file moved aside; from then on lookups use the in-memory store, and each change writes
 * the whole store back under the same mutex. Keys combine origin and workspace id, and both
 * lookups and updates build them through one function so that they agree.
 */
#include "desktop-core/host_control/home.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/files/atomic_write.h"
#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/json/json.h"
#include "base/utf8.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "platform/file_vault.h"
#include "product/brand.h"
#include "product/origins.h"
#include "platform/file_vault.h"

namespace desktop_core::host_control {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A file that cannot be read and one that does not parse both come back empty. A file holding a
// bare JSON null does give a value, which is why the callers also check for an object.
std::optional<json> read_json(const fs::path& path) {
  auto text = base::files::read_file(path, kHostFileBound);
  if (!text) return std::nullopt;
  auto v = base::json::parse_value(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

Error internal(std::string code, std::string message) {
  return Error::with_category(ErrorCategory::kInternal, std::move(code), std::move(message), false);
}

}  // namespace

std::string permission_text(const json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "granted" || s == "denied") return s;
  }
  return "unknown";
}

std::optional<DaemonEndpoint> daemon_endpoint(const fs::path& home) {
  auto v = read_json(home / "daemon.json");
  if (!v || !v->is_object()) return std::nullopt;
  auto port = v->find("port");
  auto token = v->find("token");
  // A negative, fractional or quoted port is rejected here, before the range check.
  if (port == v->end() || !port->is_number_unsigned()) return std::nullopt;
  if (token == v->end() || !token->is_string()) return std::nullopt;
  auto p = port->get<std::uint64_t>();
  // Only 1..65535 names a port; taking the low bits would turn 65537 into 1.
  if (p == 0 || p > 65535) return std::nullopt;
  auto t = token->get<std::string>();
  if (t.empty()) return std::nullopt;
  return DaemonEndpoint{static_cast<std::uint16_t>(p), std::move(t)};
}

std::optional<std::string> read_machine_id(const fs::path& home) {
  auto v = read_json(home / "config.json");
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("machine_id");
  if (it == v->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool daemon_json_exists(const fs::path& home) { return base::files::path_exists(home / "daemon.json"); }

// The first hub whose origin matches decides, and later entries for the same origin are not looked
// at. Without a readable config or a matching hub the answer is no.
bool origin_computer_use_allowed(const fs::path& home, std::string_view origin) {
  auto cfg = read_host_config(home);
  if (!cfg) return false;
  std::string want = product::canonical_origin(origin);
  for (const auto& h : cfg->hubs) {
    if (h.url.find("://") == std::string::npos) continue;  // no URL
    if (product::canonical_origin(platform::normalize_origin(h.url)) != want) continue;
    // An absent setting counts as allowed; only an explicit false switches it off.
    return !h.computer_use || *h.computer_use;
  }
  return false;
}

std::optional<runner::config::Config> read_host_config(const fs::path& home) {
  auto text = base::files::read_file(home / "config.json", kHostFileBound);
  if (!text) return std::nullopt;
  auto cfg = runner::config::Config::parse(*text, home / "config.json");
  if (!cfg) return std::nullopt;
  return std::move(cfg).value();
}

bool host_installed(const fs::path& home) {
  if (base::files::path_exists(home / "bin" / "corvane-host")) return true;
  return daemon_json_exists(home);
}

fs::path daemon_log_path(const fs::path& home) { return home / "daemon.log"; }

std::string preference_key(std::string_view origin, std::string_view workspace_id) {
  return product::canonical_origin(platform::normalize_origin(origin)) + "|" +
         std::string(base::utf8::trim(workspace_id));
}

// `loaded_` is built from `path_`, so `path_` must stay declared before it in the class.
HostPreferences::HostPreferences(fs::path path) : path_(std::move(path)), loaded_(load(path_)) {
  // `store_` is the live copy that changes; `loaded_.store` keeps what was read at start.
  store_ = loaded_.store;
  if (loaded_.damage) {
    warn("desktop_core::host_control::controller", "host: host_preferences.json is damaged ({}); {}", *loaded_.damage,
              loaded_.set_aside ? "kept as " + loaded_.set_aside->filename().string() : std::string("left in place"));
  }
}

LoadedPreferences HostPreferences::load(const fs::path& path) {
  LoadedPreferences out;
  auto text = base::files::read_file(path, kPreferencesBound);
  if (!text) {
    // Too large to be ours is damage too; a missing file is a first run.
    auto info = base::files::file_info(path);
    // Reading fails for an oversized file as well as a missing one, so the size tells them apart.
    if (!info.ok() || info->size <= kPreferencesBound) return out;
    out.damage = "file too large";
  } else {
    auto r = base::json::read_text<HostPreferencesStore>(*text);
    if (r) {
      out.store = normalize_keys(std::move(*r));
      return out;
    }
    out.damage = r.error().message();
  }
  out.set_aside = set_aside(path);
  return out;
}

std::optional<fs::path> HostPreferences::set_aside(const fs::path& path, int* error) {
  // Moved aside rather than overwritten by the next save: the "off" choices in
  // it are the user's, and a later version may read what this one cannot.
  fs::path aside = path;
  // The suffix is appended to the full name: `host_preferences.json` becomes
  // `host_preferences.json.damaged`.
  aside += ".damaged";
  if (base::files::rename_file(path, aside) == 0) return aside;
  // errno is read straight after the failed rename, before another call can change it.
  if (error) *error = errno;
  return std::nullopt;
}

Result<void> HostPreferences::save_locked() {
  // A damaged file that could not be moved aside is not saved over: the next
  // save tries the move again, and until it succeeds changes live in memory.
  if (loaded_.damage && !loaded_.set_aside) {
    int error = 0;
    loaded_.set_aside = set_aside(path_, &error);
    if (!loaded_.set_aside && error == ENOENT) loaded_.damage.reset();  // gone meanwhile: nothing to keep
    if (!loaded_.set_aside && loaded_.damage)
      return internal("host_prefs_damaged_in_place",
                      "the damaged preferences file cannot be moved aside; changes kept in memory only");
  }
  return save(path_, store_);
}

// Rewrites keys whose origin is not in canonical form. Keys already canonical are placed first and
// `emplace` never replaces, so they win a clash: if A is another spelling of canonical origin B,
// and both `A|w` and `B|w` exist, the preference of `B|w` stays and that of `A|w` is dropped. Keys
// without a bar pass through unchanged.
HostPreferencesStore HostPreferences::normalize_keys(HostPreferencesStore store) {
  HostPreferencesStore out;
  std::vector<std::pair<std::string, LocalComputerPref>> moved;
  for (auto& [key, pref] : store.workspaces) {
    // The split is at the first bar, so `o|a|b` gives origin `o` and workspace id `a|b`.
    auto bar = key.find('|');
    if (bar != std::string::npos) {
      std::string_view origin = std::string_view(key).substr(0, bar);
      if (product::canonical_origin(origin) != origin) {
        moved.emplace_back(preference_key(origin, std::string_view(key).substr(bar + 1)), pref);
        continue;
      }
    }
    out.workspaces.emplace(key, pref);
  }
  for (auto& [key, pref] : moved) out.workspaces.emplace(std::move(key), std::move(pref));
  return out;
}

std::string HostPreferences::text_of(const HostPreferencesStore& store) {
  return base::json::to_pretty(store);
}

Result<void> HostPreferences::save(const fs::path& path, const HostPreferencesStore& store) {
  // A core without a data folder keeps its preferences in memory: an empty
  // path must not become a temporary file in the current folder.
  if (path.empty()) return internal("host_prefs_no_file", "no preferences file: kept in memory only");
  // A bare file name has no parent, and then there is no folder to make.
  if (path.has_parent_path()) {
    if (auto made = base::files::make_dirs(path.parent_path()); !made.ok())
      return internal("host_prefs_dir_failed", std::generic_category().message(made.error().os_error()));
  }
  std::string text = text_of(store);
  fs::path temp = path;
  // `host_preferences.json` gives `host_preferences.json.tmp` in the same folder, which keeps the
  // final rename within one file system.
  temp.replace_extension("json.tmp");
  (void)base::files::remove_path(temp);  // an earlier failed save's leftover
  // Mode 0600 lets only the owner read or write the file.
  auto written = base::files::write_atomic_via(path, temp, text, 0600);
  if (written.ok()) return Result<void>();
  const base::files::WriteFailure* failure = &written.error();
  using Step = base::files::WriteFailure::Step;
  switch (failure->step) {
    case Step::open_temp:
      return internal("host_prefs_open_failed", failure->error.message());
    case Step::write:
      return internal("host_prefs_write_failed", failure->error.message());
    case Step::sync:
      return internal("host_prefs_sync_failed", failure->error.message());
    // Rename shares the return after the switch, so every path out of the function has a value.
    case Step::rename:
      break;
  }
  return internal("host_prefs_rename_failed", failure->error.message());
}

// The entry is returned as a copy, since a reference into the map could be changed by an update
// once the lock is released.
std::optional<LocalComputerPref> HostPreferences::get(std::string_view origin, std::string_view workspace_id) const {
  std::string key = preference_key(origin, workspace_id);
  std::lock_guard lock(m_);
  auto it = store_.workspaces.find(key);
  if (it == store_.workspaces.end()) return std::nullopt;
  return it->second;
}

// Saving happens inside the lock because every save uses the same temporary path, and two at once
// would disturb each other. The outcome is dropped: each save writes the whole store, so the next
// one that succeeds also carries this change.
void HostPreferences::update(std::string_view origin, std::string_view workspace_id, const LocalComputerPref& pref) {
  std::string key = preference_key(origin, workspace_id);
  std::lock_guard lock(m_);
  store_.workspaces[key] = pref;
  (void)save_locked();
}

// The lock covers only the walk over the map. Several workspaces can name the same computer, and
// `unique` removes only neighbours, so the sort must come first: entries b, a, b with machine id a
// collect as b, a, b, a, sort to a, a, b, b and end as a, b.
std::vector<std::string> HostPreferences::local_computer_ids(const std::optional<std::string>& machine_id) const {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(m_);
    for (const auto& [key, pref] : store_.workspaces)
      if (!pref.off && pref.computer_id) ids.push_back(*pref.computer_id);
  }
  if (machine_id) ids.push_back(*machine_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Entries already in the store win over imported ones, so running the import again does not undo
// later choices.
Result<void> HostPreferences::import_legacy(std::map<std::string, LocalComputerPref> entries) {
  auto repaired = normalize_keys(HostPreferencesStore{std::move(entries)});
  std::lock_guard lock(m_);
  for (auto& [key, pref] : repaired.workspaces) store_.workspaces.emplace(key, pref);
  return save_locked();
}

HostPreferencesStore HostPreferences::snapshot() const {
  std::lock_guard lock(m_);
  return store_;
}

}  // namespace desktop_core::host_control
