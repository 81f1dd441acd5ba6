#pragma once
// The host's identity and its places on disk: the brand record, the web
// origins of this build, the product root and the runner home inside it,
// version texts, installed app bundles and the hub-link helpers of the
// migration. Plain computation on texts and paths, except `prepare_home`.
// No state; any thread.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/brand/brand.h"

namespace product {

// The two production web origins, current first.
inline constexpr std::string_view kCurrentOrigin = "https://corvane.app";
inline constexpr std::string_view kLegacyOrigin = "https://app.tavik.dev";
// Bundle identifiers of the desktop app and of the host app.
inline constexpr std::string_view kHostBundleId = "com.corvane.host";
// The desktop app's, a setting of the build; `dev` gives its development form.
std::string desktop_bundle_id(bool dev = false);
// The eight bundle identifiers of our own apps: the desktop app and its helpers
// in both forms, then the host app in both.
std::vector<std::string> own_bundle_ids();
// The hub link paths under a web origin, current first.
inline constexpr std::array<std::string_view, 2> kHubLinkPaths = {"/api/corvane-host/w", "/api/tavik/w"};

// The package version and the build's stamp; the host version joins them.
inline constexpr std::string_view kPackageVersion = "0.1.0";
std::string build_stamp();
// "0.1.0+{stamp}".
std::string own_host_version();

// The origins of a comma-separated list: each piece trimmed of white space and
// trailing "/", empty pieces dropped; the production origins when none is left.
std::vector<std::string> origins_of_list(std::string_view list);
// The built-in origin list of this build, read as `origins_of_list`.
std::vector<std::string> host_origins();
// True when forced, when `origins` is empty, or when no entry is exactly a
// production origin.
bool host_is_dev(bool forced, const std::vector<std::string>& origins);
// Whether the host this build makes is a development build: it names its
// home and its bundle by this flag, and the desktop that carries it finds the
// installed host by the same flag, whatever the desktop's own stage.
bool own_host_is_dev();

// For each origin (trimmed, trailing "/" removed, skipped when empty): the
// origin with each hub link path, current path first.
std::vector<std::string> hub_link_prefixes(const std::vector<std::string>& origins);

// The values that differ between the production and the development build.
struct BuildNames {
  std::string display_name;
  std::string root_name;
  std::string service_label;
  std::string systemd_unit;
  std::string product_name;
};
BuildNames build_names(bool dev);

// The user's home ("." when unknown) joined with ".corvane" or ".corvane-dev".
std::filesystem::path corvane_root(bool dev);

// Our homes of both stages, ~/.tavik, and the desktop app's data, cache and
// config folders of both stages: what a hub's confined command never sees.
std::vector<std::filesystem::path> private_folders();

// The complete host brand; `autostart` stays absent. The host is one plain
// executable wherever it lies, never part of the desktop app: computer use is
// off until the person turns it on for a hub, and agents get launchers of their own.
runner::brand::Brand host_brand(const std::string& version, bool dev, const std::vector<std::string>& origins);

// Creates the home owner-only and, when it has none, a `config.json` holding
// {"port": 0}. An existing config.json is left alone as long as it is JSON.
base::Result<void> prepare_home(const std::filesystem::path& home);

// (major, minor, patch, build) of a host version text "M.m.p[+build]".
using HostVersion = std::array<std::uint64_t, 4>;
std::optional<HostVersion> host_version(std::string_view text);
// The first white-space separated word of `output` that is a host version.
std::optional<std::string> host_version_of_output(std::string_view output);

// `TAVIK_HOME` when set (even empty), else ~/.tavik.
std::filesystem::path tavik_home();

// A hub address on the legacy origin moved to the current origin; nothing when
// the address needs no rewrite.
std::optional<std::string> rewrite_legacy_url(std::string_view url);
// Whether `url` is one of `prefixes` or lies under one ("/" after it).
bool is_hub(std::string_view url, const std::vector<std::string>& prefixes);
// The normalised `url` member of a hub link record; "" when none.
std::string url_of(const nlohmann::json& link);
// The elements of the `hubs` array of a configuration; empty when none.
std::vector<nlohmann::json> hubs_of(const nlohmann::json& config);

}  // namespace product
