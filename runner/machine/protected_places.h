#pragma once
// The one list of places a hub never reaches freely, read by every guard so
// they cannot disagree: the file tools refuse the secrets to hubs, the
// sandbox hides them, and the approval rule holds a hub's writes to the files
// that run or configure programs at the next login or agent start.
//
// A path is matched by its spelling with links resolved as far as it exists;
// an existing file also by device and inode, so a hard link elsewhere to a
// listed file, or to a file inside a listed folder, is that place too.
//
// `current` reads the environment and the file system (no login shell);
// a `Places` is immutable and may be shared between threads.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace runner::machine::places {

// Ordered by strictness: where two apply, the later wins.
enum class Kind : std::uint8_t {
  Open,
  // Run or read as configuration by the shell, the session manager, systemd,
  // sshd or git at the next login, or by an agent at its next start: writes
  // wait for the person at "edit".
  LoginTime,
  // Our own homes and data, the person's keys, credentials, keyrings and
  // browser profiles: unreadable by a hub and hidden in the sandbox.
  Secret,
};

struct Place {
  std::filesystem::path path;  // canonical as far as it exists
  Kind kind = Kind::Open;
  bool ours = false;  // our own homes and data (a secret)
  // What the path was when the list was made; `st_ino` 0 when it did not exist.
  struct stat st {};
};

// What a path or a file is: the strictest kind that covers it.
struct Match {
  Kind kind = Kind::Open;
  bool ours = false;
  bool operator==(const Match&) const = default;
};

class Places {
 public:
  // The list for this process's user as the environment stands now.
  static Places current();

  const std::vector<Place>& list() const { return list_; }

  // What covers `path` (an absolute path). Login-time wherever they are:
  // everything git reads as a repository's configuration (`.git` files and
  // folders, any folder git takes for a repository, what a repository's or
  // the person's git configuration includes or takes hooks from), an agent's
  // configuration folder (`.claude`, `.codex`, `.gemini`, `.cursor`, `.pi`)
  // and `.mcp.json`; and the home's hidden files and folders (`~/.name`).
  Match of_path(const std::filesystem::path& path) const;
  // What covers an opened file, by device and inode alone.
  Match of_file(const struct stat& st) const;
  // What a command reading the tree at `root` reaches: what covers `root`, a
  // place inside the tree, or a second name of a secret file anywhere in it
  // (symbolic links followed). The tree is walked only when some secret file
  // has a second name; one too large to look through then counts as a secret.
  Match of_tree(const std::filesystem::path& root) const;

 private:
  // The secret files that have a second name, looked for once, when first asked.
  struct Linked;
  const Linked& linked() const;
  bool login_time_class(const std::filesystem::path& path) const;

  std::vector<Place> list_;
  std::shared_ptr<Linked> linked_;
  std::filesystem::path home_;  // the person's, canonical; empty without one
};

// The entries of a folder that git or an agent reads as configuration when it
// works there, or that make the folder a repository (`HEAD`): what a confined
// agent may neither create nor change in the folders it writes.
const std::vector<std::filesystem::path>& folder_config_names();

// Whether `path` is `base` or lies below it, component by component.
bool within(const std::filesystem::path& path, const std::filesystem::path& base);

// The canonical form of `path` as far as it exists, with the missing tail
// appended; nothing when no ancestor resolves.
std::optional<std::filesystem::path> canonical_prefix(std::filesystem::path path);

}  // namespace runner::machine::places
