#pragma once
// What git reads as a repository's configuration, found by what it is rather
// than by name: any `.git` file or folder, a folder git takes for a
// repository (a bare one, one a `gitdir:` file names), and the files and
// hook folders a configuration includes. A hub that writes one of these
// would have the person's next `git status` run its program.
//
// Reads the file system (small files only, bounded); any thread.
#include <filesystem>
#include <vector>

namespace runner::machine::places {

// Whether `path` (canonical as far as it exists) is or lies in a git folder
// or a `.git` file, or is a file that would make its folder one (`HEAD`,
// `commondir`).
bool in_git_folder(const std::filesystem::path& path);

// The files and folders `config` (a git configuration file) includes or runs
// hooks from, absolute; `home` expands `~/`.
std::vector<std::filesystem::path> git_config_refs(const std::filesystem::path& config,
                                                   const std::filesystem::path& home);

// What the configuration of the repository whose work tree holds `path`
// includes or runs hooks from (nothing outside a work tree).
std::vector<std::filesystem::path> repository_refs(const std::filesystem::path& path,
                                                   const std::filesystem::path& home);

}  // namespace runner::machine::places
