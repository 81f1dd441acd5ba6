#include "link/origins.h"

#include "base/utf8.h"
#include "link/brand.h"
#include "link/private_files.h"

namespace corvane_link {

std::string canonical_origin(std::string_view origin) {
  std::string_view t = base::utf8::trim(origin);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t == kLegacyOrigin) return std::string(kCurrentOrigin);
  return std::string(t);
}

std::vector<std::string> origin_aliases(std::string_view origin) {
  std::string c = canonical_origin(origin);
  if (c == kCurrentOrigin) return {c, std::string(kLegacyOrigin)};
  return {c};
}

base::Result<void> set_keep_awake_on_ac(const std::filesystem::path& dir, bool on) {
  return write_private(dir / "power.json", nlohmann::json{{"keep_awake_on_ac", on}});
}

}  // namespace corvane_link
