#pragma once
// The sandbox a hub's command runs in when it runs without the person:
// bubblewrap with the whole file system read-only, the secrets of the
// protected places (tavik's own folders, the user's runtime folder with the
// daemon's sockets, the person's keys, credentials, keyrings and browser
// profiles) hidden under empty ones, its own /proc, no network, no
// capabilities, and an environment built from a short list with no secret in it.
//
// Any thread. `available` runs bubblewrap once per process (a few ms) and
// keeps the answer.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/process/process.h"
#include "runner/agents/launch_spec.h"
#include "runner/machine/room_watch.h"

namespace runner::machine::sandbox {

// Whether bubblewrap is installed and can make its namespaces here.
bool available();

// Whether a sandbox of bubblewrap's starts inside a confined agent's (it
// cannot where the agent runs as root without capabilities).
bool nests();

// The places hidden inside the sandbox (those that exist, outermost only).
std::vector<std::filesystem::path> hidden_paths();

// The environment of a confined command: PATH and a few plain variables of
// this process (HOME, USER, LANG, ...), nothing else.
std::map<std::string, std::string> plain_environment();

// `program` with `args` in `cwd`, confined. The caller sets the standard streams.
base::process::Command confine(const std::string& program, const std::vector<std::string>& args,
                               const std::string& cwd);

// Where the agent of a hub's turn works: its folder, written only from "ask" up.
struct AgentRoom {
  std::string cwd;
  bool write_cwd = false;
};

// Makes the entries of the room's folders that configure git or an agent
// (`places::folder_config_names`) exist, so that the sandbox can keep them
// read-only: an empty folder stands in for each missing one (git and the
// agents pass over it) while a lease on it lives. The last lease on a stand-in
// removes it, if it is still empty.
std::shared_ptr<const void> hold_room(const AgentRoom& room);

// The watch over the git repositories of what the room's agent may write
// (taken after `hold_room`); nothing when it writes nothing.
std::shared_ptr<RoomWatch> watch_room(const AgentRoom& room);

// The agent's command confined as a hub's command is, but with the network
// (its model is behind it), a small temporary folder of its own, its folder writable at
// "ask" and up (the home itself never: only the person's plain folders in it),
// its own folders writable, and inside what it may write the login-time places
// and the entries git or an agent reads as configuration (those `hold_room`
// made stand in for included) read-only, and the secrets hidden. Its environment keeps the plain variables
// and the ones `needs` names. The repositories `watch` found are read-only
// too; a room it cannot watch is refused (an exception, as is a frame that
// cannot be made).
base::process::Command confine_agent(const base::process::Command& agent, const agents::AgentNeeds& needs,
                                     const AgentRoom& room, const RoomWatch* watch = nullptr);

}  // namespace runner::machine::sandbox
