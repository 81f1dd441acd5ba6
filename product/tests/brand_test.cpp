// The host brand, origins, version texts, bundle lookups and hub-link helpers.
#include "product/brand.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "product/private_files.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace product;
using corvane_testing::ScopedEnv;
using corvane_testing::TempDir;

// Held as std::string so that the cases below can append paths with +.
const std::string cur(kCurrentOrigin), leg(kLegacyOrigin);

TEST(Origins, ListPiecesAreTrimmedAndEmptyOnesDropped) {
  // Split at the commas, the first piece loses its spaces and both slashes, and the blank middle
  // piece is dropped.
  EXPECT_EQ(origins_of_list(" https://a.example// , ,https://b.example"),
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
  // "//" is empty once its slashes are gone, so no piece is left and the list falls back to both
  // production origins, the current one first.
  EXPECT_EQ(origins_of_list(" , //"), (std::vector<std::string>{cur, leg}));
  EXPECT_FALSE(host_origins().empty());
}

TEST(Origins, DevFlag) {
  struct Case { bool forced; std::vector<std::string> origins; bool dev; };
  // One production origin anywhere in the list makes the host a production one, unless dev is
  // forced. The comparison is exact: the current origin with a slash added no longer matches and
  // counts as dev, as does an empty list.
  for (const auto& c : std::vector<Case>{{false, {}, true},
                                         {false, {cur}, false},
                                         {false, {"https://dev.example", leg}, false},
                                         {true, {cur}, true},
                                         {false, {cur + "/"}, true},
                                         {false, {"https://dev.example"}, true}})
    EXPECT_EQ(host_is_dev(c.forced, c.origins), c.dev) << ::testing::PrintToString(c.origins);
}

TEST(Origins, HubLinkPrefixes) {
  // Each usable origin gives two prefixes, one for each path under which hubs are served. "//" and
  // " " come out empty and give none, rather than a prefix without a host.
  EXPECT_EQ(hub_link_prefixes({" https://a.example//", "//", " "}),
            (std::vector<std::string>{"https://a.example/api/corvane-host/w", "https://a.example/api/tavik/w"}));
  EXPECT_TRUE(hub_link_prefixes({}).empty());
}

TEST(HostBrand, FieldsOfBothBuilds) {
  // The expected home paths are built on HOME, so it is fixed here and the result does not depend
  // on who runs the test.
  ScopedEnv home("HOME", "/home/ann");
  struct Case { bool dev; const char* display; const char* label; const char* unit; const char* product; const char* root; };
  for (const auto& c : {Case{false, "Corvane Host", "com.corvane.host", "corvane-host.service", "corvane-host", ".corvane"},
                        Case{true, "Corvane Host Dev", "com.corvane.host.dev", "corvane-host-dev.service",
                             "corvane-host-dev", ".corvane-dev"}}) {
    auto b = host_brand("0.1.0+1", c.dev, {cur});
    EXPECT_EQ(b.cli_name, "corvane-host");
    EXPECT_EQ(b.display_name, c.display);
    EXPECT_EQ(b.service_label, c.label);
    EXPECT_EQ(b.systemd_unit, c.unit);
    EXPECT_EQ(b.home, fs::path("/home/ann") / c.root / "host");
    ASSERT_TRUE(b.product);
    EXPECT_EQ(b.product->name, c.product);
    EXPECT_EQ(b.product->version, "0.1.0+1");
    EXPECT_EQ(b.own_bundle_ids.size(), 8u);
    EXPECT_EQ(b.own_bundle_ids[1], "app.corvane.desktop.helper");
    // Checked for both builds: the production brand lists the dev bundle id among its own too.
    EXPECT_EQ(b.own_bundle_ids[7], "com.corvane.host.dev");
    EXPECT_FALSE(b.releases);
    EXPECT_FALSE(b.autostart);
    EXPECT_FALSE(b.computer_use);
    EXPECT_FALSE(b.computer_app);
    EXPECT_TRUE(b.isolated_agents);
    EXPECT_TRUE(b.hub_instructions);
    // The origin alone is not enough: the same host is refused for a path outside the hub links.
    EXPECT_TRUE(b.hub_allowed(cur + "/api/tavik/w/space1"));
    EXPECT_FALSE(b.hub_allowed(cur + "/other"));
  }
  // Never part of the desktop app: computer use waits for the person, agents get launchers of their own.
  auto app = host_brand("1.0.0", false, {});
  EXPECT_FALSE(app.computer_use);
  EXPECT_FALSE(app.computer_app);
  EXPECT_FALSE(app.launcher);
  ASSERT_TRUE(app.hub_origins);
  EXPECT_TRUE(app.hub_origins->empty());  // no origins: no hub at all, not any hub
  EXPECT_FALSE(app.hub_allowed(cur + "/api/tavik/w/x"));
}

TEST(HostVersion, Texts) {
  using V = std::optional<HostVersion>;
  // The fourth number is the one after "+", 0 when there is none. 20261214125229 does not fit in
  // 32 bits, and 99999999999999999999 is above 18446744073709551615, the largest unsigned 64-bit
  // value, so it is refused, not wrapped.
  struct Case { const char* text; V want; };
  for (const auto& c : std::vector<Case>{
           {"1.2.3", HostVersion{1, 2, 3, 0}},
           {"  0.1.0+20261214125229 \n", HostVersion{0, 1, 0, 20261214125229ull}},
           {"+1.2.3", std::nullopt},
           {"1.2", std::nullopt},
           {"1.2.3.4", std::nullopt},
           {"1.2.3+", std::nullopt},
           {"1.2.3+4a", std::nullopt},
           {"1.2.3+123456789012345678901", std::nullopt},
           {"1.2.3+99999999999999999999", std::nullopt},
           {"1.-2.3", std::nullopt},
           {"v1.2.3", std::nullopt}})
    EXPECT_EQ(host_version(c.text), c.want) << c.text;
  // The version is picked out from behind the program's name, without the line feed.
  EXPECT_EQ(host_version_of_output("corvane-host 0.1.0+20261214125229\n"), "0.1.0+20261214125229");
  EXPECT_EQ(host_version_of_output("no version here"), std::nullopt);
  // The version built into this host must itself pass the parser.
  EXPECT_TRUE(host_version(own_host_version()));
}

TEST(HubLinks, LegacyRewriteAndMembership) {
  // Only the origin changes; the path is kept, less its final slash.
  EXPECT_EQ(rewrite_legacy_url(leg + "/api/tavik/w/space1/"), cur + "/api/tavik/w/space1");
  EXPECT_EQ(rewrite_legacy_url(leg + "/api/corvane-host/w/s"), cur + "/api/corvane-host/w/s");
  // No value means nothing to rewrite: here the link names no space, and below it is on the
  // current origin already.
  EXPECT_EQ(rewrite_legacy_url(leg + "/api/tavik/w"), std::nullopt);
  EXPECT_EQ(rewrite_legacy_url(cur + "/api/tavik/w/s"), std::nullopt);

  auto prefixes = hub_link_prefixes({cur});
  EXPECT_TRUE(is_hub(cur + "/api/tavik/w/s", prefixes));
  // A prefix has to end at a path boundary, so "/w/" matches with nothing after it, while "/wx"
  // does not.
  EXPECT_TRUE(is_hub(cur + "/api/tavik/w/", prefixes));
  EXPECT_FALSE(is_hub(cur + "/api/tavik/wx", prefixes));
  EXPECT_FALSE(is_hub(cur + "/api/tavik/w", {}));

  EXPECT_EQ(url_of(nlohmann::json{{"url", " https://h/x/ "}}), "https://h/x");
  // A member of the wrong type gives an empty text instead of an exception, so callers can pass on
  // JSON they have not checked.
  EXPECT_EQ(url_of(nlohmann::json{{"url", 3}}), "");
  // The entries are not looked at: two numbers still count as two hubs.
  EXPECT_EQ(hubs_of(nlohmann::json{{"hubs", {1, 2}}}).size(), 2u);
  EXPECT_TRUE(hubs_of(nlohmann::json::array()).empty());
  EXPECT_TRUE(hubs_of(nlohmann::json{{"hubs", "x"}}).empty());
}

TEST(TavikHome, EnvironmentEvenWhenEmpty) {
  ScopedEnv home("HOME", "/home/ann");
  // A null value leaves the variable unset, which is the case that falls back to .tavik under
  // HOME.
  ScopedEnv th("TAVIK_HOME", nullptr);
  EXPECT_EQ(tavik_home(), fs::path("/home/ann/.tavik"));
  th.set("");
  EXPECT_EQ(tavik_home(), fs::path(""));
}

TEST(PrepareHome, CreatesConfigOnlyWhenMissing) {
  TempDir d;
  // Neither "root" nor "host" exists yet, so prepare_home has to create both.
  fs::path home = d.path() / "root/host";
  ASSERT_TRUE(prepare_home(home));
  // Compares exact bytes: two-space layout and no final line feed, as write_private lays out its
  // files.
  EXPECT_EQ(corvane_testing::read_file(home / "config.json"), "{\n  \"port\": 0\n}");
  struct stat st;
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Valid JSON, though not an object: an existing file that parses is left as it is.
  d.write("root/host/config.json", "[]");
  ASSERT_TRUE(prepare_home(home));
  EXPECT_EQ(corvane_testing::read_file(home / "config.json"), "[]");

  d.write("root/host/config.json", "{oops");
  auto r = prepare_home(home);
  ASSERT_FALSE(r);
  // The message is the outer text alone; the parser's own complaint is not part of it.
  EXPECT_EQ(r.error().message(), "parse " + (home / "config.json").string());
}

}  // namespace
