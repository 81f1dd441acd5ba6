#pragma once
// A test's own applications folders: $XDG_DATA_HOME and one $XDG_DATA_DIRS
// folder in a temporary directory, and a way to write an entry there.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/support/support.h"

namespace base::xdg::tests {

class XdgDirs : public ::testing::Test {
 protected:
  XdgDirs() {
    std::filesystem::create_directories(data_home_ / "applications" / "sub");
    std::filesystem::create_directories(sys_ / "applications");
    env_.set("XDG_DATA_HOME", data_home_.string());
    env_.set("XDG_DATA_DIRS", sys_.string() + ":relative/ignored");
  }
  void entry(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "[Desktop Entry]\nType=Application\n" << body;
  }
  corvane_testing::TempDir dir_{"xdg"};
  std::filesystem::path data_home_ = dir_.path() / "home", sys_ = dir_.path() / "sys";
  corvane_testing::EnvScope env_;
};

}  // namespace base::xdg::tests
