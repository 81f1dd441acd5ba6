/*
 * Turns a text of key combinations into flags and key codes. `parse` splits at white space into
 * combinations and at plus signs into pieces; the last piece is looked up in `kKeys`, those before
 * it in `modifier`, both regardless of ASCII case. One bad piece fails the whole text, so a caller
 * never gets part of a list. `is_system_shortcut` judges a finished combination by the same codes
 * and flags.
 */
#include "runner/computer/keys.h"

#include <utility>

#include "base/split.h"
#include "base/utf8.h"
#include "base/ascii.h"

namespace runner::computer::keys {

namespace {

// Expects lower case, which `parse` provides. Aliases give the same flag, so "cmd" and "super"
// cannot be told apart afterwards.
std::optional<std::uint64_t> modifier(const std::string& w) {
  if (w == "cmd" || w == "command" || w == "meta" || w == "super") return kCommand;
  if (w == "shift") return kShift;
  if (w == "ctrl" || w == "control") return kControl;
  if (w == "alt" || w == "opt" || w == "option") return kOption;
  if (w == "fn") return kSecondaryFn;
  return std::nullopt;
}

// `fn` marks keys whose combination gets `kSecondaryFn` even when the text does not name it.
struct Key {
  const char* name;
  std::uint16_t code;
  bool fn;
};

// Names must be lower case, as the lookup compares lowered text. The codes follow no order ("6" is
// 22, "5" is 23), and "delete" (51, as backspace) is a different key from "del" (117).
constexpr Key kKeys[] = {
    {"a", 0, false},        {"s", 1, false},         {"d", 2, false},          {"f", 3, false},
    {"h", 4, false},        {"g", 5, false},         {"z", 6, false},          {"x", 7, false},
    {"c", 8, false},        {"v", 9, false},         {"b", 11, false},         {"q", 12, false},
    {"w", 13, false},       {"e", 14, false},        {"r", 15, false},         {"y", 16, false},
    {"t", 17, false},       {"1", 18, false},        {"2", 19, false},         {"3", 20, false},
    {"4", 21, false},       {"6", 22, false},        {"5", 23, false},         {"=", 24, false},
    {"equal", 24, false},   {"9", 25, false},        {"7", 26, false},         {"-", 27, false},
    {"minus", 27, false},   {"8", 28, false},        {"0", 29, false},         {"]", 30, false},
    {"o", 31, false},       {"u", 32, false},        {"[", 33, false},         {"i", 34, false},
    {"p", 35, false},       {"enter", 36, false},    {"return", 36, false},    {"l", 37, false},
    {"j", 38, false},       {"'", 39, false},        {"quote", 39, false},     {"k", 40, false},
    {";", 41, false},       {"semicolon", 41, false}, {"\\", 42, false},       {"backslash", 42, false},
    {",", 43, false},       {"comma", 43, false},    {"/", 44, false},         {"slash", 44, false},
    {"n", 45, false},       {"m", 46, false},        {".", 47, false},         {"period", 47, false},
    {"tab", 48, false},     {"space", 49, false},    {"`", 50, false},         {"grave", 50, false},
    {"delete", 51, false},  {"backspace", 51, false}, {"esc", 53, false},      {"escape", 53, false},
    {"f5", 96, false},      {"f6", 97, false},       {"f7", 98, false},        {"f3", 99, false},
    {"f8", 100, false},     {"f9", 101, false},      {"f11", 103, false},      {"f10", 109, false},
    {"f12", 111, false},    {"home", 115, true},     {"pageup", 116, true},    {"page_up", 116, true},
    {"del", 117, true},     {"forwarddelete", 117, true}, {"forward_delete", 117, true}, {"f4", 118, false},
    {"end", 119, true},     {"f2", 120, false},      {"pagedown", 121, true},  {"page_down", 121, true},
    {"f1", 122, false},     {"left", 123, true},     {"right", 124, true},     {"down", 125, true},
    {"up", 126, true},
};

}  // namespace

// "cmd+a delete" gives two entries: `kCommand` with code 0 and menu character 'A', then code 51
// with no flags and no menu character.
base::Result<std::vector<Combo>> parse(std::string_view text) {
  auto combos = base::split_white(text);
  if (combos.empty()) return base::Error("`keys` is empty");
  std::vector<Combo> out;
  for (std::string_view combo : combos) {
    std::vector<std::string_view> pieces;
    std::size_t s = 0;
    // Runs one past the end to close the last piece, so `pieces` is never empty. "cmd+" yields
    // "cmd" and an empty key, which is refused below.
    for (std::size_t i = 0; i <= combo.size(); ++i)
      if (i == combo.size() || combo[i] == '+') {
        pieces.push_back(combo.substr(s, i - s));
        s = i + 1;
      }
    std::string_view key = pieces.back();
    if (key.empty()) return base::make_error("missing key in `{}`", combo);
    Combo c;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      auto f = modifier(base::ascii::lower(pieces[i]));
      if (!f) return base::make_error("unknown modifier `{}` in `{}` (cmd, shift, ctrl, alt, fn)", pieces[i], combo);
      c.flags |= *f;
    }
    std::string lk = base::ascii::lower(key);
    const Key* found = nullptr;
    for (const auto& k : kKeys)
      if (lk == k.name) found = &k;
    if (!found) return base::make_error("unknown key `{}`; use computer_type for text", key);
    c.key_code = found->code;
    if (found->fn) c.flags |= kSecondaryFn;
    std::size_t pos = 0;
    auto d = base::utf8::decode_at(key, pos);
    // Only a key written as a single character gets a menu character: "l" gives 'L', while "tab"
    // stops after its 't' with `pos` 1 of 3. So "=" has one and "equal" does not, though both have
    // code 24.
    if (d && pos == key.size()) {
      char32_t ch = *d;
      if (ch >= U'a' && ch <= U'z') ch = ch - U'a' + U'A';
      c.menu_char = ch;
    }
    out.push_back(c);
  }
  return out;
}

// The codes are tab 48, space 49, escape 53 and the arrows 123 to 126. Further modifiers do not
// matter: cmd+shift+tab counts as well.
bool is_system_shortcut(const Combo& c) {
  bool cmd = c.flags & kCommand, opt = c.flags & kOption, ctrl = c.flags & kControl;
  if (cmd && (c.key_code == 48 || c.key_code == 49)) return true;
  if (cmd && opt && c.key_code == 53) return true;
  if (ctrl && (c.key_code == 49 || (c.key_code >= 123 && c.key_code <= 126))) return true;
  return false;
}

}  // namespace runner::computer::keys
