#pragma once
// The options text of `createCore` and the values the core starts with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "desktop-core/kernel/model/shell.h"

namespace desktop_core {

struct DesktopCoreOptions {
  std::optional<std::string> v2DataDir;
  std::optional<std::string> legacyDataDir;
  std::optional<std::string> cacheDir;
  std::optional<ClientStage> stage;
  std::optional<std::string> version;
  std::optional<uint64_t> build;
  bool inMemory = false;
  std::vector<std::string> systemLanguages;
  std::optional<std::string> analytics;
  // Where analytics go (the app's configuration; nothing is built in): the
  // batch host ("host" or "host:port") and the project key. Without both,
  // analytics stay off.
  std::optional<std::string> analyticsHost;
  std::optional<std::string> analyticsKey;
  // The product's web origin (development builds; release builds use their own).
  std::optional<std::string> webOrigin;
  bool operator==(const DesktopCoreOptions&) const = default;
};
constexpr auto json_schema(std::type_identity<DesktopCoreOptions>) {
  using namespace base::json;
  using O = DesktopCoreOptions;
  return record<O>("struct DesktopCoreOptions", field("v2DataDir", &O::v2DataDir).also("v2_data_dir"),
                   field("legacyDataDir", &O::legacyDataDir).also("legacy_data_dir"),
                   field("cacheDir", &O::cacheDir).also("cache_dir"), field("stage", &O::stage),
                   field("version", &O::version), field("build", &O::build),
                   field("inMemory", &O::inMemory).also("in_memory"),
                   field("systemLanguages", &O::systemLanguages), field("analytics", &O::analytics),
                   field("analyticsHost", &O::analyticsHost).also("analytics_host"),
                   field("analyticsKey", &O::analyticsKey).also("analytics_key"),
                   field("webOrigin", &O::webOrigin).also("web_origin"));
}

// Absent, or blank after trimming: every default. Otherwise the text is read
// whole; the error is the rejection text "invalid DesktopCoreOptions: {reader's message}".
struct OptionsOutcome {
  std::optional<DesktopCoreOptions> options;
  std::string error;
};
OptionsOutcome read_core_options(std::optional<std::string_view> text);

// Stage, version and build as the core reports them. `bundle_build` is the
// running app's build text, when there is one.
ClientStage resolved_stage(const DesktopCoreOptions& o);
std::string resolved_version(const DesktopCoreOptions& o);
uint64_t resolved_build(const DesktopCoreOptions& o, std::optional<std::string_view> bundle_build);

}  // namespace desktop_core
