#pragma once
// The git repositories in the folders a confined agent may write, taken when
// it starts, and what sets aside the ones it makes there afterwards. Landlock
// and bind mounts cannot refuse a name, so `git init sub` inside the sandbox
// succeeds; what makes it harmless is that the new repository does not stay
// where the person's own git (or editor) would later run its configuration
// (`core.fsmonitor`, `core.hooksPath`, hooks). A repository counts by what git
// takes for one: any `.git` entry (folder, `gitdir:` file or link) and any
// folder with `HEAD` beside `objects` and `refs` (or `commondir`).
//
// The walk never follows a link and has bounds (entries and depth); a room
// past them cannot be watched, and says so. One thread at a time per watch.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace runner::machine::sandbox {

class RoomWatch {
 public:
  // Most entries and depth walked below the folders: a home's plain folders fit.
  static constexpr std::size_t kMaxEntries = 1'000'000;
  static constexpr int kMaxDepth = 64;
  // Walks of one sweep at most, while something could not be moved.
  static constexpr int kPasses = 3;

  // Takes the repositories now in `folders` (outermost folders the agent
  // writes); `aside` is where the made ones go (one folder each), when it is
  // on their file system.
  RoomWatch(std::vector<std::filesystem::path> folders, std::filesystem::path aside);
  // Sets aside what the agent made in its last moments.
  ~RoomWatch();
  RoomWatch(const RoomWatch&) = delete;
  RoomWatch& operator=(const RoomWatch&) = delete;

  // Why the room cannot be watched (too many entries); nothing when it can.
  const std::optional<std::string>& problem() const { return problem_; }
  // What the sandbox keeps read-only: the `.git` entries and the repository
  // folders there at the start (links excepted: a link cannot be bound).
  const std::vector<std::filesystem::path>& existing() const { return existing_; }

  // Moves every repository made since the start out of the folders: into
  // `aside`, or where that is another file system, to a name beside it that
  // git does not read. One line for each, saying where it went.
  std::vector<std::string> sweep();

 private:
  struct Found {
    std::filesystem::path path;  // the `.git` entry, or the `HEAD` of a repository folder
    dev_t dev = 0;
    ino_t ino = 0;
    bool is_dir = false;
  };
  // Every repository entry in the folders; false past the bounds.
  bool find(std::vector<Found>& out) const;
  std::optional<std::filesystem::path> set_aside(const Found& f);

  std::vector<std::filesystem::path> folders_;
  std::filesystem::path aside_;
  std::set<std::pair<dev_t, ino_t>> known_;
  std::vector<std::filesystem::path> existing_;
  std::optional<std::string> problem_;
  std::uint64_t moved_ = 0;
};

}  // namespace runner::machine::sandbox
