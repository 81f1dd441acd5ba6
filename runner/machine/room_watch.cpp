/*
 * Records the git repositories present in a set of folders when the watch is built, and on a sweep
 * moves newer ones out of the way and reports each in a line of text. Both steps share one bounded
 * walk; if the first walk exceeds its bounds, `problem_` is set and later sweeps do nothing, since
 * old and new could not be told apart. Destruction runs a last sweep and logs its lines.
 */
#include "runner/machine/room_watch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files/atomic_write.h"
#include "base/files/env.h"
#include "base/log.h"
#include "runner/machine/protected_places.h"

namespace runner::machine::sandbox {

namespace fs = std::filesystem;
using base::files::FileType;

namespace {

// git's own test for a repository folder (setup.c's is_git_directory).
bool is_git_dir(const fs::path& dir) {
  if (base::files::file_type(dir / "HEAD", false) != FileType::regular) return false;
  // In a linked work tree's folder, `commondir` points to where the objects and refs are kept, so
  // its presence beside `HEAD` is enough and the two folders are not required.
  if (base::files::file_type(dir / "commondir", false) != FileType::none) return true;
  return base::files::file_type(dir / "objects", false) == FileType::directory &&
         base::files::file_type(dir / "refs", false) == FileType::directory;
}

// The folder holding `path` below `root`, opened one name at a time without
// following a link: what is moved is the entry the walk saw in that folder,
// whatever a link put in its place since.
base::files::UniqueFd open_parent(const fs::path& root, const fs::path& path) {
  base::files::UniqueFd fd = base::files::open_file(root, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd;
  // With root `/w`, `/w/a/b/.git` gives `a/b` and opens two folders in turn; `/w/.git` gives `.`,
  // which is skipped, so the root's own descriptor is returned. A `..` would leave the root and
  // yields an empty descriptor.
  const fs::path rel = path.parent_path().lexically_relative(root);
  for (const auto& part : rel) {
    if (part == "." || part.empty()) continue;
    if (part == "..") return base::files::UniqueFd();
    fd = base::files::open_file_at(fd.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) return fd;
  }
  return fd;
}

}  // namespace

RoomWatch::RoomWatch(std::vector<fs::path> folders, fs::path aside)
    : folders_(std::move(folders)), aside_(std::move(aside)) {
  std::vector<Found> found;
  if (!find(found)) {
    problem_ = fmt::format(
        "the session's folder holds more than {} entries (or folders deeper than {}), too many to keep a git "
        "repository from being made in it; a hub's agent below `full` works in a smaller folder",
        kMaxEntries, kMaxDepth);
    return;
  }
  for (const auto& f : found) {
    // Identity is device and inode, so a repository that was here at the start is still recognised
    // after being renamed within the same file system.
    known_.emplace(f.dev, f.ino);
    // A bare repository is found through its `HEAD` but listed as the folder holding it. A `.git`
    // that is neither a folder nor a regular file is known to later sweeps yet not listed as
    // existing.
    if (f.path.filename() == "HEAD") existing_.push_back(f.path.parent_path());
    else if (f.is_dir || base::files::file_type(f.path, false) == FileType::regular) existing_.push_back(f.path);
  }
}

RoomWatch::~RoomWatch() {
  if (problem_) return;
  for (const auto& line : sweep()) base::log::write("WARN", "sandbox", line);
}

bool RoomWatch::find(std::vector<Found>& out) const {
  std::size_t entries = 0;
  bool within = true;
  for (const auto& root : folders_) {
    if (base::files::file_type(root, false) != FileType::directory) continue;
    base::files::walk_tree(root, false, [&](const fs::path& p, const base::files::FileInfo& info, int depth) {
      // The entry count runs on across all the folders, while depth is measured within each walk.
      // What was found before the stop stays in `out`, so `sweep` can still act on it.
      if (++entries > kMaxEntries || depth > kMaxDepth) {
        within = false;
        return base::files::Walk::stop;
      }
      const fs::path name = p.filename();
      if (name == ".git") {
        out.push_back({p, info.dev, info.ino, info.type == FileType::directory});
        return base::files::Walk::skip;  // its insides are git's
      }
      if (name == "HEAD" && info.type == FileType::regular && is_git_dir(p.parent_path()))
        out.push_back({p, info.dev, info.ino, false});
      return base::files::Walk::descend;
    });
    if (!within) return false;
  }
  return true;
}

std::optional<fs::path> RoomWatch::set_aside(const Found& f) {
  const fs::path* root = nullptr;
  // With nested folders, the last one in the list that contains the path is used.
  for (const auto& r : folders_)
    if (places::within(f.path, r)) root = &r;
  if (!root) return std::nullopt;
  base::files::UniqueFd parent = open_parent(*root, f.path);
  if (!parent) return std::nullopt;
  const std::string name = f.path.filename().string();
  // Out of the agent's reach, one folder for each (names repeat).
  const auto ms = base::Clock::system()->epoch_ms();
  // The counter keeps names apart when two moves fall in the same millisecond: `1000-1`, then
  // `1000-2`.
  const fs::path dir = aside_ / fmt::format("{}-{}", ms, ++moved_);
  if (base::files::make_dirs(dir, 0700).ok()) {
    base::files::UniqueFd to = base::files::open_file(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (to && base::files::rename_new_at(parent.get(), name, to.get(), name) == 0) {
      (void)base::files::write_atomic(dir / "from", f.path.string() + "\n", 0600);
      return dir / name;
    }
    // `errno` is saved first because `rmdir` may overwrite it. Only a move across file systems
    // goes on to the fallback below, as does a folder that could not be made; other failures give
    // up here.
    const int err = errno;
    base::files::current_env().rmdir(dir.c_str());
    if (err != EXDEV) return std::nullopt;
  }
  // Another file system: beside it, under a name git does not read.
  for (int n = 0; n < 100; ++n) {
    // The first try is `.git.set-aside`, then `.git.set-aside-1` up to `-99`, moving on only while
    // the name is taken. For a bare repository, renaming `HEAD` is enough to fail the test in
    // `is_git_dir`.
    const std::string to = name + ".set-aside" + (n ? fmt::format("-{}", n) : std::string());
    if (base::files::rename_new_at(parent.get(), name, parent.get(), to) == 0) return f.path.parent_path() / to;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> RoomWatch::sweep() {
  std::vector<std::string> lines;
  if (problem_) return lines;
  // A process of the agent's still running may move a folder while it is
  // walked: the walk is made again while something could not be moved.
  for (int pass = 0; pass < kPasses; ++pass) {
    std::vector<Found> found;
    const bool whole = find(found);
    bool missed = false;
    for (const auto& f : found) {
      if (known_.count({f.dev, f.ino})) continue;
      const fs::path shown = f.path.filename() == "HEAD" ? f.path.parent_path() : f.path;
      if (auto to = set_aside(f)) {
        lines.push_back(fmt::format(
            "`{}` is a git repository the agent made: an agent of a hub's session cannot leave one, since git would "
            "run its configuration for the person; it was set aside to `{}` (only the person can put it back)",
            shown.string(), to->string()));
      } else if (pass + 1 < kPasses) {
        // Failure is reported only on the last pass; before that it just asks for another walk,
        // which looks up the current paths afresh.
        missed = true;
      } else {
        lines.push_back(fmt::format("`{}` is a git repository the agent made, and it could not be set aside ({}): do "
                                    "not run git there before removing it",
                                    shown.string(), std::strerror(errno)));
      }
    }
    // Checked after the loop so that repositories found before the bound are still handled;
    // another pass is not tried, even if a move failed.
    if (!whole) {
      lines.push_back(fmt::format(
          "the session's folder grew past {} entries: a git repository made deeper was not looked for", kMaxEntries));
      break;
    }
    if (!missed) break;
  }
  return lines;
}

}  // namespace runner::machine::sandbox
