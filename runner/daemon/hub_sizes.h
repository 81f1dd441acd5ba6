#pragma once
// The bounds on the texts a hub has this computer store with a session: its
// name, its prompts and answers, its settings. Each bound fits the text's use
// (a name shown in a list, a prompt pasted in whole), so a hub cannot make the
// data folder, the daemon's memory or every later save of the sessions' record
// grow with a few requests. Stateless; any thread.
#include <cstddef>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace runner::daemon {

// Most bytes of a prompt (`text`) and of each answer.
inline constexpr std::size_t kMaxHubPrompt = 1u << 20;

// Whether the parameters of a hub's session request keep within the bounds;
// the refusal names the field, its size and its bound.
base::Result<void> check_hub_sizes(const nlohmann::json& params);

}  // namespace runner::daemon
