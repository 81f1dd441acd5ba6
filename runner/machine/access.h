#pragma once
// The machine access rules: the one place where a hub link's access level and
// the runner home decide what a hub may call and touch. Keeps no state; any
// thread. The path checks and `resolve` read the file system and the
// environment; the others only read the configuration they are given.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/config/access.h"
#include "runner/machine/protected_places.h"

namespace runner::machine {

// What a hub may call at all is `config::method_allowed`, beside the ladder.

// The outcome of a gate: run at once, hold for the person, or refuse with a message.
struct Gate {
  enum class Kind { Direct, NeedsApproval, Refused };
  Kind kind = Kind::Direct;
  std::string message;  // the refusal; the approval title of a held call
  // Runs at once only inside the sandbox (a hub's read-only command).
  bool confined = false;
  // The session grant that covers a held call, when not the tool's own.
  std::string grant;
  static Gate direct() { return {}; }
  static Gate sandboxed() { return {Kind::Direct, {}, true}; }
  static Gate needs_approval(std::string title = {}) { return {Kind::NeedsApproval, std::move(title)}; }
  static Gate refused(std::string why) { return {Kind::Refused, std::move(why)}; }
  bool operator==(const Gate&) const = default;
};

// For features that can wait for the person: local and "full" run at once;
// "edit" and "ask" (and no link) are held when the caller takes approvals;
// everything else is refused, the message opening with `feature`.
Gate access_gate(const std::vector<config::HubLink>& links, const config::Origin& origin, bool approvals,
                 std::string_view feature);

// The app name that processes started for this origin's link carry.
std::optional<std::string> link_app(const config::Config& cfg, const config::Origin& origin);

// May a hub touch `path`? Never a path with a ".." component, never a secret
// of the protected places (the runner home, the brand's home and private
// folders, the person's keys and credentials) or anything below one, by its
// spelling or, when it exists, by what it is; never /proc or the descriptor
// paths of /dev (symbolic links followed as far as the path exists).
// `operation` opens the refusal. Local origins always pass. `places` saves
// building the list again when many paths are checked at once.
base::Result<void> check_hub_path(const config::Origin& origin, const std::filesystem::path& path,
                                  std::string_view operation);
base::Result<void> check_hub_path(const config::Origin& origin, const std::filesystem::path& path,
                                  std::string_view operation, const places::Places& places);

// The same rule for a file already opened (`st` from fstat): a second name
// of a secret is refused, however the path was spelled.
base::Result<void> check_hub_file(const config::Origin& origin, const struct stat& st, std::string_view operation);

// Whether a hub's write to `path` waits for the person: below "full", a file
// that runs or configures programs at the next login or agent start. `check_hub_write`
// refuses it, for callers that cannot wait (`fs.write`, `fs.edit`).
bool login_time_write_held(const config::Config& cfg, const config::Origin& origin,
                           const std::filesystem::path& path);
base::Result<void> check_hub_write(const config::Config& cfg, const config::Origin& origin,
                                   const std::filesystem::path& path, std::string_view operation);

// May a hub's session work in the folder `path`? Never a protected place, and
// below "full" never a place run or read at the next login or agent start:
// the agent writes its folder freely. Matched by what the folder is (links
// resolved, device and inode).
base::Result<void> check_hub_folder(const config::Config& cfg, const config::Origin& origin,
                                    const std::filesystem::path& path, std::string_view operation);

// Why the confined agent of a hub's turn may not be allowed the call of its
// file tool `tool` with `input`, whoever answers: a write of a secret or of
// what runs or is read at the next login or agent start, which its sandbox
// keeps read-only. Nothing for every other call.
std::optional<std::string> confined_tool_refusal(const std::string& tool, const nlohmann::json& input);

// The one way a request's path becomes absolute: "~/" expands to the user's
// home; any other path must be absolute. Nothing else is normalised.
base::Result<std::filesystem::path> resolve(std::string_view path);

}  // namespace runner::machine
