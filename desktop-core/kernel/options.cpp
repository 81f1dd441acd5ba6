/*
 * Reads the start options and settles stage, version and build, with a fixed fallback for each.
 */
#include "desktop-core/kernel/options.h"

#include <charconv>

#include "base/utf8.h"

namespace desktop_core {

OptionsOutcome read_core_options(std::optional<std::string_view> text) {
  OptionsOutcome out;
  if (!text) {
    out.options.emplace();
    return out;
  }
  std::string_view t = *text;
  if (base::utf8::is_blank(t)) {
    out.options.emplace();
    return out;
  }
  auto r = base::json::read_text<DesktopCoreOptions>(t);
  if (!r) {
    out.error = "invalid DesktopCoreOptions: " + r.error().message();
    return out;
  }
  out.options = std::move(*r);
  return out;
}

ClientStage resolved_stage(const DesktopCoreOptions& o) { return o.stage.value_or(ClientStage::kProd); }

std::string resolved_version(const DesktopCoreOptions& o) { return o.version.value_or("1.0.0"); }

uint64_t resolved_build(const DesktopCoreOptions& o, std::optional<std::string_view> bundle_build) {
  if (bundle_build) {
    std::string_view b = *bundle_build;
    // `from_chars` takes no leading plus, so one is removed: "+42" gives 42, "++42" does not
    // parse.
    if (!b.empty() && b.front() == '+') b.remove_prefix(1);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), v);
    // The whole text must be a number. "42a" stops early and an overflow sets `ec`; both fall
    // through to the build from the options, or 1.
    if (!b.empty() && ec == std::errc() && p == b.data() + b.size()) return v;
  }
  return o.build.value_or(1);
}

}  // namespace desktop_core
