#pragma once
// Versions the whole build shares.
namespace base {
// The agent runner's version, reported by `--version`, `daemon.status` and `MachineInfo`.
inline constexpr const char* kRunnerVersion = "0.3.31";
inline constexpr int kProtocolVersion = 1;
const char* runner_version();
}  // namespace base
