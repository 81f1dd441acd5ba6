#pragma once
// The secrets a person may hand over in the environment (TAVIK_HUB_TOKEN,
// TAVIK_MACHINE_TOKEN, TAVIK_LOCAL_TOKEN, TAVIK_PAIR_CODE): taken once at
// start-up, wiped where the process's start-up environment holds them (what
// /proc/self/environ shows) and removed, so no child is started with them.
//
// `take_environment_secrets` runs first in main, before any thread starts;
// `environment_secret` may then be called from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace runner::config {

inline constexpr std::string_view kEnvironmentSecrets[] = {"TAVIK_HUB_TOKEN", "TAVIK_MACHINE_TOKEN",
                                                           "TAVIK_LOCAL_TOKEN", "TAVIK_PAIR_CODE"};

void take_environment_secrets();

// The value one of the names above had at start-up; for another name, the
// environment's current value.
std::optional<std::string> environment_secret(std::string_view name);

}  // namespace runner::config
