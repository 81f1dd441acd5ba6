#pragma once
// Holds a foreground action back while the person uses the machine.
#include <chrono>
#include <functional>

#include "base/error.h"

namespace runner::computer {

inline constexpr double kIdleThreshold = 1.5;
// The desktop counts idle time in whole milliseconds.
inline constexpr std::chrono::milliseconds kIdleResolution{2};
inline constexpr int kLongestWaitSecs = 6;

base::Result<void> wait_for_person(const std::function<bool()>& stopped);

}  // namespace runner::computer
