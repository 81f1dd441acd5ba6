// The normal form of origins and the keep-awake setting the desktop writes.
#include "link/origins.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "link/power.h"
#include "testing/support/support.h"

namespace {

TEST(KeepAwakeSetting, WrittenOwnerOnlyAndReadBack) {
  corvane_testing::TempDir dir;
  auto home = dir.path() / "host";
  ASSERT_TRUE(corvane_link::set_keep_awake_on_ac(home, true).ok());
  EXPECT_TRUE(corvane_link::keep_awake_on_ac(home));
  struct stat st {};
  ASSERT_EQ(::stat((home / "power.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(corvane_link::set_keep_awake_on_ac(home, false).ok());
  EXPECT_FALSE(corvane_link::keep_awake_on_ac(home));
}

TEST(CanonicalOrigin, NormalFormsAndAliases) {
  using corvane_link::canonical_origin;
  EXPECT_EQ(canonical_origin(" https://app.tavik.dev// "), "https://corvane.app");
  EXPECT_EQ(canonical_origin("https://corvane.app:8443/x/"), "https://corvane.app:8443/x");
  EXPECT_EQ(canonical_origin(""), "");
  EXPECT_EQ(canonical_origin("https://APP.tavik.dev"), "https://APP.tavik.dev");
  EXPECT_EQ(corvane_link::origin_aliases("https://app.tavik.dev"),
            (std::vector<std::string>{"https://corvane.app", "https://app.tavik.dev"}));
  EXPECT_EQ(corvane_link::origin_aliases("http://localhost:3000/"), (std::vector<std::string>{"http://localhost:3000"}));
}

}  // namespace
