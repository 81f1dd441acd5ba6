#include "runner/config/shared_helpers.h"

#include <algorithm>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace runner::config {
namespace {

bool all_in(std::span<const std::string> args, std::initializer_list<std::string_view> words) {
  return std::all_of(args.begin(), args.end(), [&](const std::string& a) {
    return std::find(words.begin(), words.end(), a) != words.end();
  });
}

constexpr uint16_t kTab = 0x30, kSpace = 0x31, kEscape = 0x35;
constexpr uint16_t kLeft = 0x7B, kRight = 0x7C, kDown = 0x7D, kUp = 0x7E;

}  // namespace

bool git_branch_args_are_listing(std::span<const std::string> args) {
  return all_in(args, {"-a", "-r", "-v", "-vv", "--all", "--list", "--remotes", "--show-current"});
}

bool args_have_list_flag(std::span<const std::string> args) { return all_in(args, {"--list", "-l"}); }

bool args_have_verbose_flag(std::span<const std::string> args) {
  return all_in(args, {"--verbose", "-v"});
}

bool list_contains_text(std::span<const std::string> list, std::string_view text) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return e == text; });
}

bool starts_with_any_prefix(std::span<const std::string> prefixes, std::string_view text) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return text.starts_with(p); });
}

bool keys_have_system_shortcut(std::span<const KeyChord> keys) {
  return std::any_of(keys.begin(), keys.end(), [](const KeyChord& k) {
    bool cmd = k.flags & kFlagCommand, opt = k.flags & kFlagOption, ctrl = k.flags & kFlagControl;
    uint16_t c = k.key_code;
    bool arrow = c == kLeft || c == kRight || c == kDown || c == kUp;
    return (cmd && (c == kTab || c == kSpace)) || (cmd && opt && c == kEscape) ||
           (ctrl && c == kSpace) || (ctrl && arrow);
  });
}

std::string first_chars(std::string_view text, size_t n) {
  return std::string(base::utf8::truncate_chars(text, n));
}

std::string collect_text_parts(const nlohmann::json* parts) {
  std::string out;
  if (!parts || !parts->is_array()) return out;
  for (const auto& e : *parts) {
    if (!e.is_object()) continue;
    auto it = e.find("text");
    if (it != e.end() && it->is_string()) out += it->get_ref<const std::string&>();
  }
  return out;
}

}  // namespace runner::config
