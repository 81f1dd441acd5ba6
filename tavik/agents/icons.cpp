#include "tavik/agents/icons.h"

#include <array>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tavik::agents::icons {

namespace {

// One badge per agent: a rounded square in the vendor's colour with a letter.
#define TAVIK_ICON(bg, letter)                                                                             \
  "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"24\" height=\"24\">"            \
  "<rect width=\"24\" height=\"24\" rx=\"6\" fill=\"" bg "\"/>"                                            \
  "<text x=\"12\" y=\"16.5\" text-anchor=\"middle\" font-family=\"sans-serif\" font-size=\"13\" "          \
  "font-weight=\"700\" fill=\"#ffffff\">" letter "</text></svg>"

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kBuiltin{{
    {"claude", TAVIK_ICON("#d97757", "C")},
    {"codex", TAVIK_ICON("#111111", "X")},
    {"gemini", TAVIK_ICON("#4285f4", "G")},
    {"antigravity", TAVIK_ICON("#34a853", "A")},
    {"kiro", TAVIK_ICON("#7b3ff2", "K")},
    {"opencode", TAVIK_ICON("#2b2b2b", "O")},
    {"kimi", TAVIK_ICON("#1a73e8", "K")},
    {"grok", TAVIK_ICON("#000000", "G")},
    {"droid", TAVIK_ICON("#ef6c00", "D")},
    {"openclaw", TAVIK_ICON("#e53935", "C")},
    {"hermes", TAVIK_ICON("#6d4c41", "H")},
    {"omp", TAVIK_ICON("#00897b", "M")},
    {"cursor", TAVIK_ICON("#222222", "U")},
    {"pi", TAVIK_ICON("#5e35b1", "P")},
}};

#undef TAVIK_ICON

constexpr std::array<std::string_view, 11> kRejected{
    "<script", "javascript:", "<foreignobject", "<iframe", "<object", "<embed",
    "<use",    "href=\"http", "href='http",     "url(http", "@import",
};

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// What may stand before an attribute name in markup browsers accept:
// `<svg/onload=…>` and `<svg x="1"onload=…>` run the handler as well.
bool before_attribute(char c) { return space(c) || c == '/' || c == '"' || c == '\''; }

std::string_view trim(std::string_view s) { return base::utf8::trim(s); }

bool has_event_handler(std::string_view l) {
  if (l.size() < 4) return false;
  for (size_t p = 0; p + 4 <= l.size(); ++p) {
    if (!before_attribute(l[p]) || l[p + 1] != 'o' || l[p + 2] != 'n') continue;
    size_t i = p + 3;
    if (i >= l.size() || !letter(l[i])) continue;
    while (i < l.size() && letter(l[i])) ++i;
    while (i < l.size() && space(l[i])) ++i;
    if (i < l.size() && l[i] == '=') return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> builtin(std::string_view id) {
  for (const auto& [k, v] : kBuiltin)
    if (k == id) return v;
  return std::nullopt;
}

bool acceptable(std::string_view markup) {
  std::string l(trim(markup));
  for (auto& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view v = l;
  if (v.size() < 4) return false;
  bool svg_start = v.starts_with("<svg") || (v.size() > 4 && v.starts_with("<?xml") && v.find("<svg") != v.npos);
  if (!svg_start) return false;
  std::string_view tail = base::utf8::trim_end(v);
  if (tail.size() < 6 || !tail.ends_with("</svg>")) return false;
  if (v.size() > kMaxCustomIcon) return false;
  for (auto bad : kRejected)
    if (v.find(bad) != v.npos) return false;
  return !has_event_handler(v);
}

std::optional<std::string> for_agent(std::string_view id, const std::optional<std::string>& custom) {
  auto fallback = [&]() -> std::optional<std::string> {
    if (auto b = builtin(id)) return std::string(*b);
    return std::nullopt;
  };
  if (!custom) return fallback();
  std::string_view t = trim(*custom);
  if (t.empty()) return fallback();
  if (acceptable(t)) return std::string(t);
  std::string line = fmt::format(
      "custom agent `{}`: icon ignored (it must be plain SVG markup under {} bytes, with no scripts, event "
      "handlers, external references or foreignObject)\n",
      id, kMaxCustomIcon);
  std::fputs(line.c_str(), stderr);
  return fallback();
}

}  // namespace tavik::agents::icons
