// The normal form of origins and the keep-awake setting the desktop writes.
#include "product/origins.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "product/power.h"
#include "testing/support/support.h"

namespace {

// Checks the stored keep-awake setting, the normal form of origins and the desktop brand built
// from an origin and a home path. The setting makes a round trip through power.json in a temporary
// directory, while the other tests compare returned values. The brand test also relies on the
// alias rules, since brands made for either production origin must accept the same hubs.
TEST(KeepAwakeSetting, WrittenOwnerOnlyAndReadBack) {
  corvane_testing::TempDir dir;
  auto home = dir.path() / "host";
  ASSERT_TRUE(product::set_keep_awake_on_ac(home, true).ok());
  EXPECT_TRUE(product::keep_awake_on_ac(home));
  struct stat st {};
  ASSERT_EQ(::stat((home / "power.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(product::set_keep_awake_on_ac(home, false).ok());
  EXPECT_FALSE(product::keep_awake_on_ac(home));
}

TEST(CanonicalOrigin, NormalFormsAndAliases) {
  using product::canonical_origin;
  // Spaces and both trailing slashes have to go before the alias can match and be replaced by the
  // current origin.
  EXPECT_EQ(canonical_origin(" https://app.tavik.dev// "), "https://corvane.app");
  EXPECT_EQ(canonical_origin("https://corvane.app:8443/x/"), "https://corvane.app:8443/x");
  EXPECT_EQ(canonical_origin(""), "");
  // Alias matching is case-sensitive: an upper-case host comes back unchanged.
  EXPECT_EQ(canonical_origin("https://APP.tavik.dev"), "https://APP.tavik.dev");
  // The canonical origin comes first whichever alias was given; an origin without aliases yields
  // just its own normal form.
  EXPECT_EQ(product::origin_aliases("https://app.tavik.dev"),
            (std::vector<std::string>{"https://corvane.app", "https://app.tavik.dev"}));
  EXPECT_EQ(product::origin_aliases("http://localhost:3000/"), (std::vector<std::string>{"http://localhost:3000"}));
}

TEST(DesktopBrand, FieldsAndTheDevelopmentTestByPath) {
  corvane_testing::TempDir dir;
  corvane_testing::EnvScope env;
  // The development root is looked up under HOME, so this must point at the temporary directory
  // before any brand is made.
  env.set("HOME", dir.path().string());
  struct Case {
    std::filesystem::path home;
    const char* product;
  };
  // The last case shows that the development root itself counts, not just paths below it.
  const Case cases[] = {
      {dir.path() / ".corvane-dev" / "host", "corvane-desktop-dev"},
      {dir.path() / ".corvane" / "host", "corvane-desktop"},
      // A sibling whose name only begins like the development root is not under it.
      {dir.path() / ".corvane-dev2" / "host", "corvane-desktop"},
      {dir.path() / ".corvane-dev", "corvane-desktop-dev"},
  };
  for (const auto& c : cases) {
    auto b = product::desktop_brand("https://corvane.app/", "1.2.3", c.home);
    ASSERT_TRUE(b.product) << c.home;
    EXPECT_EQ(b.product->name, c.product) << c.home;
    EXPECT_EQ(b.product->version, "1.2.3");
    EXPECT_EQ(b.display_name, "Corvane") << c.home;
    EXPECT_EQ(b.home, c.home);
  }
  auto b = product::desktop_brand("https://corvane.app", "1.0.0", dir.path());
  EXPECT_EQ(b.cli_name, "corvane-desktop");
  EXPECT_EQ(b.service_label, "app.corvane.desktop.link");
  EXPECT_EQ(b.systemd_unit, "corvane-desktop-link.service");
  EXPECT_EQ(b.own_bundle_ids.size(), 8u);
  EXPECT_TRUE(b.computer_use && b.isolated_agents && b.hub_instructions);
  EXPECT_FALSE(b.computer_app);
  // Both production origins, for a brand made for either of them.
  std::vector<std::string> both = {"https://corvane.app/api/corvane-host/w", "https://corvane.app/api/tavik/w",
                                   "https://app.tavik.dev/api/corvane-host/w", "https://app.tavik.dev/api/tavik/w"};
  // Vector equality fixes the order too: current origin before legacy, and corvane-host before
  // tavik within each.
  EXPECT_EQ(b.hub_origins, both);
  EXPECT_EQ(product::desktop_brand("https://app.tavik.dev/", "1", dir.path()).hub_origins, both);
  EXPECT_TRUE(b.hub_allowed("https://app.tavik.dev/api/tavik/w/ws1"));
  EXPECT_FALSE(b.hub_allowed("https://evil.example/api/corvane-host/w/ws1"));
  // A local origin has no alias, so it gets two prefixes instead of four.
  auto local = product::desktop_brand("https://127.0.0.1:4000", "1", dir.path());
  EXPECT_EQ(local.hub_origins,
            (std::vector<std::string>{"https://127.0.0.1:4000/api/corvane-host/w", "https://127.0.0.1:4000/api/tavik/w"}));
}

}  // namespace
