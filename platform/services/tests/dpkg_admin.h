#pragma once
// A dpkg database of a test's own, for dpkg-query --admindir: each package is
// installed and lists "/.", "/usr" and its paths.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace platform::services::testing {

inline std::filesystem::path dpkg_admin(const std::filesystem::path& dir,
                                        const std::map<std::string, std::vector<std::string>>& packages) {
  std::filesystem::create_directories(dir / "info");
  std::filesystem::create_directories(dir / "updates");
  std::ofstream status(dir / "status", std::ios::trunc);
  for (const auto& [name, paths] : packages) {
    status << "Package: " << name << "\nStatus: install ok installed\nMaintainer: t <t@example.org>\n"
           << "Architecture: all\nVersion: 1\nDescription: t\n\n";
    std::ofstream list(dir / "info" / (name + ".list"), std::ios::trunc);
    list << "/.\n/usr\n";
    for (const auto& p : paths) list << p << "\n";
  }
  return dir;
}

}  // namespace platform::services::testing
