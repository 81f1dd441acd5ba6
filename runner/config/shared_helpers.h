#pragma once
// Small text and list tests shared by the machine tools, computer control,
// the agent drivers and the log lines. Pure functions; any thread.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace runner::config {

// The arguments after `git branch` only list branches: every one is one of
// -a -r -v -vv --all --list --remotes --show-current (whole, case-sensitive).
// No arguments lists too.
bool git_branch_args_are_listing(std::span<const std::string> args);
// Every argument is "--list" or "-l" (the arguments after `git tag`).
bool args_have_list_flag(std::span<const std::string> args);
// Every argument is "--verbose" or "-v" (the arguments after `git remote`).
bool args_have_verbose_flag(std::span<const std::string> args);

// Some entry equals `text` byte for byte.
bool list_contains_text(std::span<const std::string> list, std::string_view text);
// Some entry is a byte prefix of `text` (an empty entry matches everything).
bool starts_with_any_prefix(std::span<const std::string> prefixes, std::string_view text);

// A key chord as the computer-use backend posts it: macOS modifier flags and
// virtual key code.
struct KeyChord {
  uint64_t flags = 0;
  uint16_t key_code = 0;
};
inline constexpr uint64_t kFlagCommand = 0x100000;
inline constexpr uint64_t kFlagOption = 0x80000;
inline constexpr uint64_t kFlagControl = 0x40000;
// Some chord is one the operating system acts on itself (app switcher,
// Spotlight, Force Quit, Spaces), whatever other modifiers are held.
bool keys_have_system_shortcut(std::span<const KeyChord> keys);

// The first `n` characters (Unicode scalar values, never split) of `text`.
std::string first_chars(std::string_view text, size_t n);

// The string `text` members of the elements of `parts`, joined with nothing
// between them; elements without a string `text` add nothing. No array (null
// pointer, or a value that is not an array) gives "".
std::string collect_text_parts(const nlohmann::json* parts);

}  // namespace runner::config
