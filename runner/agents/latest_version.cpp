/*
 * Looks up an agent's newest published version over the network and ranks it against the installed
 * one. The agent's `latest_source` decides twice: in `latest_url` which address to ask, and in
 * `latest_version` how to dig the version out of what `curl_fetch` brings back, so a new source
 * needs a case in both. `update_status` works on text alone, through `parse_version` and
 * `compare_versions`. Failures are not told apart: a look-up ends in no value, a comparison in
 * "unknown".
 */
#include "runner/agents/latest_version.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/json/depth.h"
#include "base/json/parse_within.h"
#include "base/split.h"
#include "base/utf8.h"
#include "runner/brand/version.h"
#include "runner/agents/install.h"
#include "runner/agents/processes.h"
#include "runner/agents/shellenv.h"

namespace runner::agents::install {

namespace {

std::string setting(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  std::string s = v && *v ? std::string(v) : std::string(fallback);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}


// Refuses rather than shortens: text over 80 bytes or with white space in it, such as an error
// page, is not a version.
std::optional<std::string> accepted(std::string text) {
  if (text.empty() || text.size() > 80 || base::utf8::has_white_space(text)) return std::nullopt;
  return text;
}

std::optional<std::string> version_member(const std::string& body) {
  auto doc = base::json::parse_within(body, base::json::max_nesting);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("version");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An empty string or a lone "+" is no number, and neither is one that overflows; `compare_pre`
// then ranks it as text.
std::optional<std::uint64_t> numeric_identifier(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently: after
    // 1844674407370955161 a digit 5 still fits, a 6 does not.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Semantic-version order of dotted identifiers: numbers by value (rc.2 before rc.10), a number
// before text (alpha.1 before alpha.beta), text by bytes.
int compare_pre(std::string_view a, std::string_view b) {
  auto as = base::split(a, '.'), bs = base::split(b, '.');
  for (size_t i = 0; i < as.size() && i < bs.size(); ++i) {
    auto na = numeric_identifier(as[i]), nb = numeric_identifier(bs[i]);
    int c = 0;
    if (na && nb)
      c = *na < *nb ? -1 : (*na > *nb ? 1 : 0);
    else if (na)
      c = -1;
    else if (nb)
      c = 1;
    else
      c = as[i] < bs[i] ? -1 : (as[i] > bs[i] ? 1 : 0);
    if (c) return c;
  }
  // The shared identifiers are equal here, so the shorter list is older: alpha comes before
  // alpha.1.
  if (as.size() == bs.size()) return 0;
  return as.size() < bs.size() ? -1 : 1;
}

}  // namespace

std::optional<std::string> latest_url(std::string_view id) {
  auto m = meta(id);
  switch (m.latest_source) {
    case LatestSource::None:
      return std::nullopt;
    case LatestSource::NpmPackage: {
      // A scoped name must stay one path segment: "@scope/name" becomes "@scope%2Fname".
      std::string pkg;
      for (char c : *m.package) pkg += c == '/' ? std::string("%2F") : std::string(1, c);
      return fmt::format("{}/{}/latest", setting("TAVIK_NPM_REGISTRY", "https://registry.npmjs.org"), pkg);
    }
    case LatestSource::ReleaseRedirect:
      return fmt::format("{}/{}/releases/latest", setting("TAVIK_GITHUB_URL", "https://github.com"), m.repository);
    case LatestSource::PlainText:
      return setting("TAVIK_GROK_RELEASES_URL", "https://x.ai") + "/cli/stable";
    case LatestSource::JsonManifest:
      return setting("TAVIK_KIRO_RELEASES_URL", "https://prod.download.cli.kiro.dev") + "/stable/latest/manifest.json";
    case LatestSource::CursorInstaller:
      return setting("TAVIK_CURSOR_INSTALL_URL", "https://cursor.com/install");
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> curl_fetch(std::vector<std::string> extra, std::string url) {
  auto curl = shellenv::which("curl");
  if (!curl) co_return std::nullopt;
  std::vector<std::string> args{"-fsS", "--max-time", "5", "-A", fmt::format("tavik/{}", runner::brand::version())};
  // Redirects are followed only when the caller passes no options of its own; the release look-up
  // needs the redirect itself, not the page behind it.
  if (extra.empty())
    args.push_back("-L");
  else
    args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(std::move(url));
  // The outer limit is longer than curl's own 5 seconds, so curl normally gives up first.
  co_return co_await run_with_timeout_ok(curl->string(), std::move(args), std::chrono::seconds(7));
}

boost::asio::awaitable<std::optional<std::string>> latest_version(std::string id) {
  auto m = meta(id);
  auto url = latest_url(id);
  if (!url) co_return std::nullopt;
  std::vector<std::string> extra;
  // Discards the page and prints the redirect's target, so the body is just an address ending in
  // "/releases/tag/v1.2.3". Without a redirect it is empty and the tag search below finds nothing.
  if (m.latest_source == LatestSource::ReleaseRedirect) extra = {"-o", "/dev/null", "-w", "%{redirect_url}"};
  auto body = co_await curl_fetch(std::move(extra), std::move(*url));
  if (!body) co_return std::nullopt;
  switch (m.latest_source) {
    case LatestSource::NpmPackage:
    case LatestSource::JsonManifest: {
      auto v = version_member(*body);
      if (!v) co_return std::nullopt;
      co_return accepted(std::move(*v));
    }
    case LatestSource::ReleaseRedirect: {
      constexpr std::string_view kTag = "/releases/tag/";
      size_t at = body->find(kTag);
      if (at == std::string::npos) co_return std::nullopt;
      std::string tag(base::utf8::trim(std::string_view(*body).substr(at + kTag.size())));
      if (tag.empty() || tag.size() > 80) co_return std::nullopt;
      co_return tag;
    }
    case LatestSource::PlainText:
      co_return accepted(std::string(base::utf8::trim(*body)));
    case LatestSource::CursorInstaller: {
      auto v = cursor_installer_version(*body);
      if (!v) co_return std::nullopt;
      co_return accepted(std::move(*v));
    }
    case LatestSource::None:
      break;
  }
  co_return std::nullopt;
}

// Reads the version from the first `FINAL_DIR="` assignment: a value of "/opt/versions/1.2-ab/bin"
// gives "1.2-ab". The value has to end in a quote or a line break.
std::optional<std::string> cursor_installer_version(std::string_view script) {
  constexpr std::string_view kKey = "FINAL_DIR=\"";
  size_t at = script.find(kKey);
  if (at == script.npos) return std::nullopt;
  std::string_view rest = script.substr(at + kKey.size());
  size_t end = rest.find_first_of("\n\"");
  if (end == rest.npos) return std::nullopt;
  std::string_view value = rest.substr(0, end);
  constexpr std::string_view kVersions = "/versions/";
  size_t v = value.find(kVersions);
  if (v == value.npos) return std::nullopt;
  std::string_view after = value.substr(v + kVersions.size());
  after = after.substr(0, after.find('/'));
  if (after.empty()) return std::nullopt;
  return std::string(after);
}

std::optional<ParsedVersion> parse_version(std::string_view text) {
  for (size_t start = 0; start < text.size(); ++start) {
    // A candidate may not start inside a word, so the 2 of "codex2 1.4" is passed over and 1.4 is
    // found.
    if (start > 0 && is_alnum(text[start - 1])) continue;
    size_t i = start;
    if (text[i] == 'v') ++i;
    ParsedVersion pv;
    for (;;) {
      if (i >= text.size() || !is_digit(text[i])) break;
      std::uint64_t n = 0;
      while (i < text.size() && is_digit(text[i])) {
        auto d = static_cast<std::uint64_t>(text[i] - '0');
        // An overflowing number ends the whole parse, not just this candidate.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
        ++i;
      }
      pv.numbers.push_back(n);
      if (pv.numbers.size() == 4) break;
      // The dot is consumed only with a digit after it, so "1.2." at the end of a sentence still
      // gives 1.2.
      if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1]))
        ++i;
      else
        break;
    }
    // A lone number is not a version: "build 7 of 1.4" goes on to 1.4.
    if (pv.numbers.size() < 2) continue;
    if (i < text.size() && text[i] == '-') {
      size_t j = i + 1;
      while (j < text.size() && (is_alnum(text[j]) || text[j] == '-' || text[j] == '.')) ++j;
      // A bare "-" leaves the field unset. A "+" ends the suffix, so "1.2.3-rc.1+b5" keeps "rc.1".
      if (j > i + 1) pv.pre_release = std::string(text.substr(i + 1, j - i - 1));
    }
    return pv;
  }
  return std::nullopt;
}

int compare_versions(const ParsedVersion& a, const ParsedVersion& b) {
  size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    // Missing numbers count as zero, which makes 1.2 equal to 1.2.0.
    std::uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0, y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (!a.pre_release && !b.pre_release) return 0;
  // With equal numbers a release is newer than its pre-releases: 1.0.0 beats 1.0.0-rc.1.
  if (!a.pre_release) return 1;
  if (!b.pre_release) return -1;
  return compare_pre(*a.pre_release, *b.pre_release);
}

std::string update_status(std::string_view id, const std::optional<std::string>& installed,
                          const std::optional<std::string>& latest) {
  if (!installed || !latest) return "unknown";
  auto a = parse_version(*installed), b = parse_version(*latest);
  if (!a || !b) return "unknown";
  int c = compare_versions(*a, *b);
  // cursor's build suffixes are not ordered: only the numbers say anything.
  if (id == "cursor" && c != 0 && a->numbers == b->numbers) return "unknown";
  // An installed version newer than the published one is also "current".
  return c < 0 ? "available" : "current";
}

}  // namespace runner::agents::install
