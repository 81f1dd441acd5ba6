#pragma once
// The newest published version of an agent (npm registry, a GitHub release
// redirect, a vendor's text document, manifest or install script, all fetched
// with the system's curl under a time limit) and how it compares with the
// installed one. A look-up never fails: anything wrong gives no version.
//
// The addresses are settings, read from the host's environment on each
// look-up (defaults: the public services):
//   TAVIK_NPM_REGISTRY        npm registry              https://registry.npmjs.org
//   TAVIK_GITHUB_URL          GitHub web host           https://github.com
//   TAVIK_GROK_RELEASES_URL   grok's release host       (+ /cli/stable)
//   TAVIK_KIRO_RELEASES_URL   kiro's download host      (+ /stable/latest/manifest.json)
//   TAVIK_CURSOR_INSTALL_URL  cursor-agent's install script
// Any task on any thread; no state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace runner::agents::install {

struct ParsedVersion {
  std::vector<std::uint64_t> numbers;      // 2 to 4
  std::optional<std::string> pre_release;  // never empty when present
  bool operator==(const ParsedVersion&) const = default;
};

// The address `latest_version` asks for `id`, none for agents without a release source.
std::optional<std::string> latest_url(std::string_view id);
boost::asio::awaitable<std::optional<std::string>> latest_version(std::string id);
// curl's output for `url` (5 s transfer, 7 s run), none on any failure or HTTP error.
boost::asio::awaitable<std::optional<std::string>> curl_fetch(std::vector<std::string> extra, std::string url);

std::optional<std::string> cursor_installer_version(std::string_view script);
// The first version-like token anywhere in `text` ("codex-cli 0.46.0" -> 0.46.0).
std::optional<ParsedVersion> parse_version(std::string_view text);
// -1, 0, 1 as `a` is older than, equal to or newer than `b`.
int compare_versions(const ParsedVersion& a, const ParsedVersion& b);
// "available", "current" or "unknown".
std::string update_status(std::string_view id, const std::optional<std::string>& installed,
                          const std::optional<std::string>& latest);

}  // namespace runner::agents::install
