#pragma once
// The command tree of the agent runner and the parsed record it yields.
//
// `command()` builds the root under the process's brand; `parse` runs it over
// a command line and answers either the `Cli` record or the exit status the
// parser settled on (0 after help or version, 2 for a usage error), having
// printed what it had to. Numbers are read as plain decimal text only, and
// every text value must be valid UTF-8; both are usage errors otherwise.
//
// Pure apart from the printing in `parse`; any thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace CLI {
class App;
}

namespace runner::cli {

// Each record below is one subcommand's parsed arguments: `parse` yields it
// inside `Cli`, and `execute` (execute.h) runs it.

// An option's text, or nullopt when it was not given.
using Text = std::optional<std::string>;

// `run`: one prompt to an agent, in a new or reused session.
struct Run {
  std::string agent;
  std::vector<std::string> prompt;
  Text session;
  std::optional<std::filesystem::path> cwd;
  Text model, effort, access, resume, app_name;
  bool json = false;
  bool operator==(const Run&) const = default;
};
// `send`: a prompt to an existing session, queued or steering the running turn.
struct Send {
  std::string session;
  std::vector<std::string> prompt;
  bool steer = false, json = false;
  bool operator==(const Send&) const = default;
};
// `approve`: a person's answer to one of a session's permission requests.
struct Approve {
  std::string session, request_id, decision;
  bool operator==(const Approve&) const = default;
};
// `configure`: new model, effort, access or name for a session.
struct Configure {
  std::string session;
  Text model, effort, access, name;
  bool operator==(const Configure&) const = default;
};
// `models`: the models an agent can run.
struct Models {
  std::string agent;
  bool json = false, refresh = false;
  bool operator==(const Models&) const = default;
};
// `chat`: an interactive conversation with an agent in the terminal.
struct Chat {
  std::string agent;
  Text session;
  std::optional<std::filesystem::path> cwd;
  Text model, effort, access;
  bool operator==(const Chat&) const = default;
};
// `sessions` (and its hidden twin `ls`): the daemon's sessions.
struct Sessions {
  bool json = false;
  bool operator==(const Sessions&) const = default;
};
// `history`: a session's transcript.
struct History {
  std::string session;
  bool json = false;
  bool operator==(const History&) const = default;
};
// `attach`: follow one session's events live, or every session's.
struct Attach {
  Text session;
  bool operator==(const Attach&) const = default;
};
// `abort`: interrupt a session's running turn and drop its queue.
struct Abort {
  std::string session;
  bool operator==(const Abort&) const = default;
};
// `close`: end a session and its agent process.
struct Close {
  std::string session;
  bool operator==(const Close&) const = default;
};
// `gc`: run garbage collection now, optionally suspending idle agents.
struct Gc {
  bool idle = false;
  bool operator==(const Gc&) const = default;
};
// `agents`: the installed agents, found without a daemon.
struct Agents {
  bool json = false, check_updates = false;
  bool operator==(const Agents&) const = default;
};
// `daemon`: run the daemon in the foreground; it picks its port and token unless given.
struct Daemon {
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> parent_pid;
  Text token;
  bool operator==(const Daemon&) const = default;
};
// `start`: run the daemon in the background.
struct Start {
  bool operator==(const Start&) const = default;
};
// `stop`: end the background daemon.
struct Stop {
  bool operator==(const Stop&) const = default;
};
// `status`: the daemon's and the hub links' state.
struct Status {
  bool json = false;
  bool operator==(const Status&) const = default;
};
// `connect`: a link from this machine to a hub, by pairing code or token.
struct Connect {
  std::string url;
  Text code, token, name, access;
  bool private_ = false;
  Text transport, app_name;
  bool computer_use = false;
  bool operator==(const Connect&) const = default;
};
// `computer-use on|off`: whether a linked hub may see and operate the screen.
struct ComputerUse {
  std::string state;
  Text url;
  bool operator==(const ComputerUse&) const = default;
};
// `disconnect`: remove one hub link, or all of them.
struct Disconnect {
  Text url;
  bool all = false;
  bool operator==(const Disconnect&) const = default;
};
// `update`: install the newest (or a named) release and restart the daemon on it.
struct Update {
  bool check = false, json = false, if_idle = false;
  Text to;
  bool operator==(const Update&) const = default;
};
// What `service install|uninstall|status` does with the autostart unit.
enum class ServiceAction { kInstall, kUninstall, kStatus };
// `service`: install, remove or show the autostart (a systemd user unit on Linux).
struct Service {
  ServiceAction action = ServiceAction::kStatus;
  bool operator==(const Service&) const = default;
};
// `hub`: serve a reference hub from this process.
struct Hub {
  std::string listen;
  Text public_url, token;
  std::optional<std::filesystem::path> dist;
  std::string release_url;
  std::optional<std::uint64_t> max_body;
  bool operator==(const Hub&) const = default;
};

// One alternative per subcommand, in the order help lists them.
using Cmd = std::variant<Run, Send, Approve, Configure, Models, Chat, Sessions, History, Attach, Abort, Close, Gc,
                         Agents, Daemon, Start, Stop, Status, Connect, ComputerUse, Disconnect, Update, Service, Hub>;

// Where a download not found locally is sent by the `hub` command.
inline constexpr const char* kDefaultReleaseUrl = "https://tavik.dev/releases/latest/download";

// A parsed command line: what `parse` answers and `execute` takes.
struct Cli {
  Cmd cmd;

  // Adds the 23 subcommands, their arguments and the root's about text to `root`;
  // with `only`, just the command of that name (and its hidden twin) besides `help`.
  static CLI::App& define(CLI::App& root, std::string_view only = {});
  // The record of a parse of the tree `define` declared. Errors (a usage error
  // for the caller): "a subcommand is required but one was not provided",
  // "the subcommand '{}' wasn't recognized", "the following required argument
  // was not provided: {}".
  static base::Result<Cli> from_matches(const CLI::App& root);
};

// The root command named and versioned for the current brand; `only` as in `define`.
std::unique_ptr<CLI::App> command(std::string_view only = {});

// Parses `args` (without the program name) against `command()`. On help,
// version or a usage error the parser's text is written to `out` / `err` and
// the exit status comes back instead of a record.
std::variant<Cli, int> parse(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace runner::cli
