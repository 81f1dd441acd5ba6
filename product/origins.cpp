/*
 * Reduces a hub origin to one canonical spelling, with the legacy origin mapped to the current
 * one, and builds the desktop's brand from it. desktop_brand derives its link prefixes from the
 * origin's aliases, so both origins are covered. A separate setter stores the keep-awake switch.
 */
#include "product/origins.h"

#include "base/utf8.h"
#include "product/brand.h"
#include "product/private_files.h"

namespace product {

std::string canonical_origin(std::string_view origin) {
  std::string_view t = base::utf8::trim(origin);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  // Compared only after trimming and dropping the trailing slashes, since the match is exact: the
  // legacy origin followed by // still maps to the current one.
  if (t == kLegacyOrigin) return std::string(kCurrentOrigin);
  return std::string(t);
}

std::vector<std::string> origin_aliases(std::string_view origin) {
  std::string c = canonical_origin(origin);
  if (c == kCurrentOrigin) return {c, std::string(kLegacyOrigin)};
  return {c};
}

namespace {
// Component by component, so "/a/b-dev" is not under "/a/b".
bool lies_under(const std::filesystem::path& p, const std::filesystem::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing "/" of the root
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}
}  // namespace

runner::brand::Brand desktop_brand(std::string_view origin, const std::string& version,
                                  const std::filesystem::path& home,
                                  const std::optional<std::filesystem::path>& extra) {
  // Normalised first, because the comparison goes by component and a ".." would otherwise count as
  // a name. The result only picks the product name.
  bool dev = lies_under(home.lexically_normal(), corvane_root(true).lexically_normal());
  runner::brand::Brand b;
  b.cli_name = "corvane-desktop";
  b.display_name = "Corvane";
  b.service_label = desktop_bundle_id() + ".link";
  b.systemd_unit = "corvane-desktop-link.service";
  b.own_bundle_ids = own_bundle_ids();
  b.home = home;
  b.hub_origins = hub_link_prefixes(origin_aliases(origin));
  b.computer_app = extra;
  b.product = runner::brand::Product{dev ? "corvane-desktop-dev" : "corvane-desktop", version};
  b.computer_use = true;
  b.isolated_agents = true;
  b.hub_instructions = true;
  return b;
}

base::Result<void> set_keep_awake_on_ac(const std::filesystem::path& dir, bool on) {
  return write_private(dir / "power.json", nlohmann::json{{"keep_awake_on_ac", on}});
}

}  // namespace product
