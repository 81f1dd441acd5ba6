// The version's stamp is this build's own, not a fixed example: the executable
// reports the stamp CMake chose for this configure.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "product/brand.h"

namespace {

TEST(BuildStamp, IsTheBuildsOwnAndTheExecutableReportsIt) {
  std::string stamp = product::build_stamp();
  EXPECT_EQ(stamp, CORVANE_EXPECTED_STAMP);
  ASSERT_EQ(stamp.size(), 14u);
  EXPECT_NE(stamp, "20261214125229");  // the fixed stamp every build once reported
  EXPECT_GE(std::stoi(stamp.substr(0, 4)), 2024);
  EXPECT_EQ(product::own_host_version(), "0.1.0+" + stamp);

  const char* b = std::getenv("CORVANE_BUILD_DIR");
  auto host = std::filesystem::path(b ? b : ".") / "corvane_host" / "corvane-host";
  std::FILE* p = ::popen((host.string() + " --version").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, "corvane-host 0.1.0+" + stamp + "\n");
}

}  // namespace
