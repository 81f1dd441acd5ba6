#pragma once
// The approval gate of the built-in tools (`read`, `write`, `edit`, `exec`):
// run at once, wait for the person, or refuse, by the caller's link access,
// the tool, its arguments and whether the caller takes held calls. Also the
// read-only command test that lets plain listing and reading commands run at
// once on links that would otherwise ask, and the one-line titles the person
// sees when asked.
//
// Pure apart from the hub path rule, which reads the file system; keeps no
// state; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/config/config.h"
#include "runner/config/session_params.h"
#include "runner/machine/access.h"

namespace runner::machine::approvals {

// Local and "full" callers run everything; `read` runs for every link;
// "read_only" (and any word outside the four) gets nothing more. "edit" writes
// and edits at once, except files run at the next login. With `approvals`,
// "ask" and "edit" hold those writes, edits and command starts, except
// read-only commands, which run at once. A hub's file tool on a secret of the
// protected places is refused at every level.
Gate gate(const config::Config& cfg, const config::Origin& origin, const std::string& tool,
          const nlohmann::json& arguments, bool approvals);

// Whether an `exec` start's arguments describe a read-only command. For a hub
// origin the working directory and every word that may name a file must also
// pass the hub path rule (never a secret, never ".."), so a hub cannot read
// tavik's own files or the person's keys without the person seeing it. Long
// options count in any abbreviation GNU getopt takes for them.
bool read_only_command(const nlohmann::json& arguments,
                       const config::Origin& origin = config::Origin::local());

// The one-line title of a call as the person sees it. What will run is shown
// whole where it fits; a long text keeps its head and its tail around "…";
// control and bidirectional-formatting characters are shown escaped.
std::string title(const std::string& tool, const nlohmann::json& arguments);

// One word of a shell command line, with what the shell would still do to it.
struct Word {
  std::string text;
  bool glob = false;          // an unquoted `*`, `?` or `[`
  bool bare_tilde = false;    // an unquoted `~` not followed by `/`
  bool home_tilde = false;    // starts with an unquoted "~/"
};
using Stage = std::vector<Word>;

// Splits a command line into pipeline stages by the read-only rules (quotes,
// `|`, the two allowed redirections); none when the line uses anything else
// of the shell.
std::optional<std::vector<Stage>> split_command(std::string_view text);

// Whether one stage (command name first) is read-only by the command tables.
bool stage_read_only(const std::vector<std::string>& words);

}  // namespace runner::machine::approvals
