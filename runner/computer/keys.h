#pragma once
// Key combination texts ("cmd+l", "shift+tab", "cmd+a delete") as virtual key
// codes and modifier flags.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace runner::computer::keys {

inline constexpr std::uint64_t kCommand = 0x100000;
inline constexpr std::uint64_t kShift = 0x20000;
inline constexpr std::uint64_t kControl = 0x40000;
inline constexpr std::uint64_t kOption = 0x80000;
inline constexpr std::uint64_t kSecondaryFn = 0x800000;

struct Combo {
  std::uint64_t flags = 0;
  std::optional<char32_t> menu_char;
  std::uint16_t key_code = 0;
  bool operator==(const Combo&) const = default;
};

base::Result<std::vector<Combo>> parse(std::string_view text);

// Switching apps, Spotlight, Force Quit, Spaces.
bool is_system_shortcut(const Combo& c);

}  // namespace runner::computer::keys
