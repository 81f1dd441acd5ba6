/*
 * Works out which optional tools a codex installation can offer by crossing two sources. The
 * feature listing, handed in as text, gives the candidates; the configuration under the codex
 * home, checked against the plugin cache on disk, gives the plugins. The filter then drops
 * candidates whose plugin is absent. The functions share no state: the caller carries each result
 * to the next step. The configuration is scanned line by line for one table form and one key, not
 * parsed as full TOML.
 */
#include "runner/agents/codex_capabilities.h"

#include <algorithm>
#include <system_error>

#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/home.h"
#include "base/utf8.h"
#include "runner/agents/shellenv.h"

namespace runner::agents::codex {

namespace fs = std::filesystem;

namespace {

// A user's config file is small; past this it is not one we can use.
constexpr size_t kConfigLimit = 4u << 20;

// Hands f views into text, valid only as long as text is. "a\r\nb" gives "a" and "b"; a final
// newline adds no empty last line.
template <typename F>
void for_each_line(std::string_view text, F f) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == text.npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    start = nl + 1;
  }
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

void add_once(std::vector<std::string>& v, std::string s) {
  if (!contains(v, s)) v.push_back(std::move(s));
}

}  // namespace

fs::path codex_home() {
  if (auto v = shellenv::var("CODEX_HOME")) return fs::path(*v);
  if (auto h = base::user_home()) return *h / ".codex";
  return fs::path(".codex");
}

std::vector<std::string> installed_plugins(const fs::path& home) {
  std::vector<std::string> out;
  auto text = base::files::read_file(home / "config.toml", kConfigLimit);
  // An unreadable configuration counts as no plugins, not as an error.
  if (!text) return out;
  std::optional<std::pair<std::string, std::string>> current;  // (name, marketplace)
  for_each_line(*text, [&](std::string_view raw) {
    std::string_view line = base::utf8::trim(raw);
    if (line.starts_with("[")) {
      // Every table header ends the plugin before it, so "enabled = true" in an unrelated table is
      // not credited to that plugin.
      current.reset();
      // The prefix is 10 characters and the suffix 2. Without the length test, the 11-character
      // [plugins."] would pass both other tests by sharing its quote, and size - 12 would wrap
      // around. [plugins."chrome@market"] is 25 long, so the inner part is the 13 characters
      // chrome@market.
      if (line.size() >= 12 && line.starts_with("[plugins.\"") && line.ends_with("\"]")) {
        std::string_view inner = line.substr(10, line.size() - 12);
        size_t at = inner.find('@');
        if (at != inner.npos) current.emplace(std::string(inner.substr(0, at)), std::string(inner.substr(at + 1)));
      }
      return;
    }
    if (!current) return;
    size_t eq = line.find('=');
    if (eq == line.npos) return;
    std::string_view key = base::utf8::trim(line.substr(0, eq));
    std::string_view value = line.substr(eq + 1);
    // Cuts a trailing comment; with no '#', find gives npos and substr keeps the whole value.
    value = base::utf8::trim(value.substr(0, value.find('#')));
    if (key != "enabled" || value != "true") return;
    // The cache puts the marketplace above the name, the reverse of the header. Only the name is
    // kept, so one plugin from two marketplaces is listed once.
    if (base::files::is_dir(home / "plugins" / "cache" / current->second / current->first)) add_once(out, current->first);
  });
  return out;
}

std::vector<std::string> parse_capabilities(std::string_view text) {
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\v' || line[i] == '\f')) ++i;
      size_t s = i;
      while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\v' || line[i] == '\f')) ++i;
      if (i > s) words.push_back(line.substr(s, i - s));
    }
    // The first word names the feature and the last is its state; words between them are ignored,
    // so extra columns do no harm.
    if (words.empty() || words.back() != "true") return;
    if (words.front() == "browser_use")
      add_once(out, "browser");
    else if (words.front() == "computer_use")
      add_once(out, "computer_use");
    else if (words.front() == "image_generation")
      add_once(out, "image_generation");
  });
  return out;
}

std::vector<std::string> filter_capabilities(std::vector<std::string> candidates,
                                             const std::vector<std::string>& plugins) {
  std::vector<std::string> out;
  for (auto& c : candidates) {
    // Either of two plugins is enough for the browser. Computer use is spelled with an underscore
    // as a capability but with a hyphen as a plugin; other candidates pass unchecked.
    if (c == "browser" && !contains(plugins, "browser") && !contains(plugins, "chrome")) continue;
    if (c == "computer_use" && !contains(plugins, "computer-use")) continue;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace runner::agents::codex
