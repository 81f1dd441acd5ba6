/*
 * Computes the host's names, folders, origins and versions, and recognises hub addresses. A single
 * dev flag, derived from the build's origin list, picks the names and the root folder, and
 * host_brand gathers these into one record. Origins are trimmed in one place and combined with the
 * hub link paths to form the prefixes that mark an address as a hub's. Malformed input gives an
 * empty result rather than an exception in the parsing helpers, and only prepare_home writes to
 * disk.
 */
#include "product/brand.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

#include "base/files/env.h"
#include "base/home.h"
#include "base/utf8.h"
#include "product/private_files.h"
#include "platform/app_folders.h"
#include "runner/brand/hub_url.h"

#ifndef CORVANE_HOST_ORIGINS
// Used when the build sets no list. A list from the build has to be comma-separated too, as
// origins_of_list splits it.
#define CORVANE_HOST_ORIGINS "https://corvane.app,https://app.tavik.dev"
#endif
#ifndef CORVANE_BUILD_STAMP
#error "CORVANE_BUILD_STAMP comes from the build (product/CMakeLists.txt)"
#endif

namespace product {

namespace fs = std::filesystem;

namespace {

// White space goes first, so that slashes before trailing blanks are reached: " x// " becomes "x".
std::string trim_origin(std::string_view s) {
  s = base::utf8::trim(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

fs::path user_home_or_dot() { return base::user_home().value_or(fs::path(".")); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Takes the text only when all of it is a decimal number that fits 64 bits. from_chars does not
// accept a plus sign, so one is removed first if allowed: "+7" gives 7, while "++7", "7a" and ""
// give nothing.
std::optional<std::uint64_t> u64_of(std::string_view s, bool allow_plus) {
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at runs of Unicode white space.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t at = i;
    auto cp = base::utf8::decode_at(s, i);
    bool ws = cp && base::utf8::is_white_space(*cp);
    // A byte that does not decode counts as part of a word, and the scan steps over just that
    // byte, so broken UTF-8 can neither split a word nor stop the loop.
    if (!cp) i = at + 1;
    if (ws) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::string build_stamp() { return CORVANE_BUILD_STAMP; }

// host_version can read this text back only when the stamp is 1 to 20 decimal digits that fit 64
// bits.
std::string own_host_version() { return fmt::format("{}+{}", kPackageVersion, build_stamp()); }

std::vector<std::string> origins_of_list(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  // The test is <= so that an empty list still yields one piece, which is then dropped. For "a,b"
  // the pieces start at 0 and 2, and the next start, 4, ends the loop.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string o = trim_origin(list.substr(start, comma - start));
    if (!o.empty()) out.push_back(std::move(o));
    start = comma + 1;
  }
  if (out.empty()) out = {std::string(kCurrentOrigin), std::string(kLegacyOrigin)};
  return out;
}

std::vector<std::string> host_origins() { return origins_of_list(CORVANE_HOST_ORIGINS); }

bool host_is_dev(bool forced, const std::vector<std::string>& origins) {
  if (forced || origins.empty()) return true;
  for (const auto& o : origins)
    if (o == kCurrentOrigin || o == kLegacyOrigin) return false;
  return true;
}

// Forcing is off here, and host_origins is never empty, so the answer rests on the origins alone.
// An empty built-in list falls back to the production origins and so means a production build.
bool own_host_is_dev() { return host_is_dev(false, host_origins()); }

std::vector<std::string> hub_link_prefixes(const std::vector<std::string>& origins) {
  std::vector<std::string> out;
  for (const auto& raw : origins) {
    std::string o = trim_origin(raw);
    if (o.empty()) continue;
    for (auto path : kHubLinkPaths) out.push_back(o + std::string(path));
  }
  return out;
}

// The two stages share none of these values, so a development host and a production host can stand
// side by side without using the same folder or service.
BuildNames build_names(bool dev) {
  BuildNames n;
  n.display_name = dev ? "Corvane Host Dev" : "Corvane Host";
  n.root_name = dev ? ".corvane-dev" : ".corvane";
  n.service_label = dev ? std::string(kHostBundleId) + ".dev" : std::string(kHostBundleId);
  n.systemd_unit = dev ? "corvane-host-dev.service" : "corvane-host.service";
  n.product_name = dev ? "corvane-host-dev" : "corvane-host";
  return n;
}

std::string desktop_bundle_id(bool dev) { return dev ? CORVANE_DESKTOP_DEV_BUNDLE_ID : CORVANE_DESKTOP_BUNDLE_ID; }

std::vector<std::string> own_bundle_ids() {
  std::string d = desktop_bundle_id(false), v = desktop_bundle_id(true), h(kHostBundleId);
  return {d, d + ".helper", d + ".helper.Renderer", v, v + ".helper", v + ".helper.Renderer", h, h + ".dev"};
}

fs::path corvane_root(bool dev) { return user_home_or_dot() / build_names(dev).root_name; }

// Every home of ours and the desktop app's data and cache folders, both stages.
std::vector<fs::path> private_folders() {
  // Nine paths in all: three homes, then data, cache and config for each of the two stages.
  std::vector<fs::path> out = {corvane_root(false), corvane_root(true), user_home_or_dot() / ".tavik"};
  for (bool dev : {false, true}) {
    auto folders = platform::app_folders(desktop_bundle_id(dev));
    out.insert(out.end(), {folders.data, folders.cache, folders.config});
  }
  return out;
}

runner::brand::Brand host_brand(const std::string& version, bool dev, const std::vector<std::string>& origins) {
  BuildNames n = build_names(dev);
  runner::brand::Brand b;
  b.cli_name = "corvane-host";
  b.display_name = n.display_name;
  b.service_label = n.service_label;
  b.systemd_unit = n.systemd_unit;
  b.own_bundle_ids = own_bundle_ids();
  // The runner's home lies one level below the product root. The bundle ids and private folders
  // that follow cover both stages whatever dev is.
  b.home = corvane_root(dev) / "host";
  b.private_dirs = private_folders();
  b.hub_origins = hub_link_prefixes(origins);
  b.isolated_agents = true;
  b.hub_instructions = true;
  b.product = runner::brand::Product{n.product_name, version};
  return b;
}

base::Result<void> prepare_home(const fs::path& home) {
  BASE_TRY(private_dir(home));
  auto cfg = read_json(home / "config.json");
  // A config.json that cannot be read or parsed ends the call with its error, before the write
  // below could replace it. The default is written only when the read succeeds and finds no file.
  if (!cfg) return std::move(cfg).error();
  if (!cfg->has_value()) BASE_TRY(write_private(home / "config.json", nlohmann::json{{"port", 0}}));
  return {};
}

std::optional<HostVersion> host_version(std::string_view text) {
  text = base::utf8::trim(text);
  std::string_view core = text, build;
  bool has_build = false;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    core = text.substr(0, plus);
    build = text.substr(plus + 1);
    has_build = true;
  }
  // The fourth number stays 0 without a build part, so "1.2.3" and "1.2.3+0" give the same
  // version.
  HostVersion v{0, 0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    std::string_view part = i < 2 ? core.substr(0, dot) : core;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (i == 2 && part.find('.') != std::string_view::npos) return std::nullopt;
    auto n = u64_of(part, true);
    if (!n) return std::nullopt;
    v[i] = *n;
    if (i < 2) core.remove_prefix(dot + 1);
  }
  if (has_build) {
    // The largest 64-bit number has 20 digits. Twenty digits can still be too large, which u64_of
    // rejects below.
    if (build.empty() || build.size() > 20) return std::nullopt;
    for (char c : build)
      if (c < '0' || c > '9') return std::nullopt;
    auto n = u64_of(build, false);
    if (!n) return std::nullopt;
    v[3] = *n;
  }
  return v;
}

std::optional<std::string> host_version_of_output(std::string_view output) {
  // Returns the word as printed, not the parsed numbers: "corvane-host 0.1.0+42" gives "0.1.0+42".
  for (auto w : words_of(output))
    if (host_version(w)) return std::string(w);
  return std::nullopt;
}

fs::path tavik_home() {
  if (const char* h = std::getenv("TAVIK_HOME")) return fs::path(h);
  return user_home_or_dot() / ".tavik";
}

std::optional<std::string> rewrite_legacy_url(std::string_view url) {
  std::string n = runner::brand::normalize_url(url);
  for (auto path : kHubLinkPaths) {
    // The closing slash is part of the prefix, so a longer path segment that merely starts the
    // same way is not rewritten. Only the origin changes: "/api/tavik/w/abc" keeps its path on the
    // current origin.
    std::string prefix = std::string(kLegacyOrigin) + std::string(path) + "/";
    if (starts_with(n, prefix))
      return std::string(kCurrentOrigin) + std::string(path) + "/" + n.substr(prefix.size());
  }
  return std::nullopt;
}

bool is_hub(std::string_view url, const std::vector<std::string>& prefixes) {
  std::string n = runner::brand::normalize_url(url);
  for (const auto& raw : prefixes) {
    std::string p = runner::brand::normalize_url(raw);
    // The character after the prefix must be a slash: for a prefix ending in "/w", an address
    // going on with "/5" matches and one going on with "5" does not.
    if (n == p || (n.size() > p.size() && starts_with(n, p) && n[p.size()] == '/')) return true;
  }
  return false;
}

std::string url_of(const nlohmann::json& link) {
  if (!link.is_object()) return "";
  auto it = link.find("url");
  if (it == link.end() || !it->is_string()) return "";
  return runner::brand::normalize_url(it->get_ref<const std::string&>());
}

// Returns copies and does not check the elements; url_of gives "" for one that is not an object,
// so the two can be chained.
std::vector<nlohmann::json> hubs_of(const nlohmann::json& config) {
  if (!config.is_object()) return {};
  auto it = config.find("hubs");
  if (it == config.end() || !it->is_array()) return {};
  return std::vector<nlohmann::json>(it->begin(), it->end());
}

}  // namespace product
