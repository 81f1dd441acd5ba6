#pragma once
// The sandbox a hub's command runs in when it runs without the person:
// bubblewrap with the whole file system read-only, tavik's own folders (the
// runner home, the brand's private folders, the user's runtime folder with
// the daemon's sockets) hidden under empty ones, its own /proc, no network,
// and an environment built from a short list with no secret in it.
//
// Any thread. `available` runs bubblewrap once per process (a few ms) and
// keeps the answer.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/process/process.h"

namespace tavik::machine::sandbox {

// Whether bubblewrap is installed and can make its namespaces here.
bool available();

// The folders hidden inside the sandbox (those that exist).
std::vector<std::filesystem::path> hidden_paths();

// The environment of a confined command: PATH and a few plain variables of
// this process (HOME, USER, LANG, ...), nothing else.
std::map<std::string, std::string> plain_environment();

// `program` with `args` in `cwd`, confined. The caller sets the standard streams.
base::process::Command confine(const std::string& program, const std::vector<std::string>& args,
                               const std::string& cwd);

}  // namespace tavik::machine::sandbox
