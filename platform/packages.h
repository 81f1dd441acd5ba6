#pragma once
// Which system package installed a file: dpkg's file lists
// (/var/lib/dpkg/info/{package}[:{arch}].list, one path a line). What a
// package owns is updated and removed by the package manager, never in place.
//
// Reads files only; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view kDpkgInfo = "/var/lib/dpkg/info";

// The package whose list holds `file`, as given or with its links resolved
// (on a merged-/usr system /bin/x and /usr/bin/x are one file);
// none when dpkg owns it not (or keeps no lists). Only the lists of the
// packages in `names` are read; every list when `names` is empty.
std::optional<std::string> dpkg_owner(const std::filesystem::path& file, const std::vector<std::string>& names,
                                      const std::filesystem::path& dpkg_info = kDpkgInfo);

}  // namespace platform
