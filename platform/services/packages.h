#pragma once
// Which system package installed a file, asked of dpkg itself (`dpkg-query`),
// never read from its database. What a package owns is updated and removed by
// the package manager, never in place.
//
// Blocking (runs dpkg-query, bounded in time and output); any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::services {

// The package that lists `file`, as given or with its links resolved (on a
// merged-/usr system /bin/x and /usr/bin/x are one file); none when dpkg owns
// it not, or there is no dpkg. Only the packages in `names` are asked about
// (one quick listing each); when `names` is empty every package is searched.
// `admindir`: dpkg's database folder, empty for the machine's own.
std::optional<std::string> dpkg_owner(const std::filesystem::path& file, const std::vector<std::string>& names,
                                      const std::filesystem::path& admindir = {});

}  // namespace platform::services
