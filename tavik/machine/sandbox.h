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
#include <string>
#include <vector>

#include "base/process/process.h"

namespace tavik::machine::sandbox {

// Whether bubblewrap is installed and can make its namespaces here.
bool available();

// The places hidden inside the sandbox (those that exist, outermost only).
std::vector<std::filesystem::path> hidden_paths();

// The environment of a confined command: PATH and a few plain variables of
// this process (HOME, USER, LANG, ...), nothing else.
std::map<std::string, std::string> plain_environment();

// `program` with `args` in `cwd`, confined. The caller sets the standard streams.
base::process::Command confine(const std::string& program, const std::vector<std::string>& args,
                               const std::string& cwd);

}  // namespace tavik::machine::sandbox
