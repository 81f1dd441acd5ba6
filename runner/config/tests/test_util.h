#pragma once
// Helpers shared by the record tests: temporary homes and golden files.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support/support.h"

namespace config_test {

namespace fs = std::filesystem;

struct TempDir {
  corvane_testing::TempDir dir{"config_records"};
  fs::path path = dir.path();
};

inline std::string slurp(const fs::path& p) { return corvane_testing::read_file(p); }

inline void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string golden(const std::string& name) {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  fs::path dir = src ? fs::path(src) / "runner/config/tests/golden"
                     : fs::path(__FILE__).parent_path() / "golden";
  return slurp(dir / name);
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using corvane_testing::ScopedEnv;

}  // namespace config_test
