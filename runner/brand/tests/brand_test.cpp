/*
 * Checks the brand slot, the default brand and the hub URL rules. The slot tests run in death-test
 * children, because a filled slot cannot be emptied again within a process; each check there exits
 * with its own non-zero code, so the status names the step that broke. The URL tests work on local
 * Brand values and never touch the slot.
 */
#include "runner/brand/brand.h"
#include "runner/brand/hub_url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using runner::brand::Brand;

namespace {

// Fills just the four names `set` insists on, so a test can blank or change one of them and know
// that it alone caused the result.
Brand product_brand() {
  Brand b;
  b.cli_name = "corvane-host";
  b.display_name = "Corvane Host";
  b.service_label = "com.example.host";
  b.systemd_unit = "corvane-host.service";
  return b;
}

// An empty string means the brand was installed, so in the slot tests even a call expected to
// succeed changes the state for the steps after it.
std::string set_error(Brand b) {
  auto r = runner::brand::set(std::move(b));
  return r.ok() ? "" : r.error().message();
}

}  // namespace

// The slot is process-wide, so each lifecycle runs in its own child process.
TEST(BrandSlot, SetFirstWinsAndLaterSetsFail) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, an empty slot
  // The order matters: the third `set` can only succeed if the two refused ones left the slot
  // empty, and the fourth must then fail. The final `get` shows that the failed attempt did not
  // replace the first brand. U+3000 in the blank name checks that blankness covers Unicode white
  // space, not just ASCII.
  EXPECT_EXIT(
      {
        Brand blank_cli = product_brand();
        blank_cli.cli_name = " \t\u3000";
        if (set_error(blank_cli) != "a brand needs a cli_name and a display_name") std::exit(1);
        Brand no_unit = product_brand();
        no_unit.systemd_unit = "";
        if (set_error(no_unit) != "a brand needs a service_label and a systemd_unit") std::exit(2);
        // Refused brands leave the slot empty.
        if (set_error(product_brand()) != "") std::exit(3);
        Brand other = product_brand();
        other.display_name = "Other";
        if (set_error(other) != "the tavik brand is already set (or was read before set)")
          std::exit(4);
        if (runner::brand::get().display_name != "Corvane Host") std::exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(BrandSlot, GetBeforeSetInstallsTheDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Eight threads race to fill the empty slot. Each writes its own element of a vector sized
  // beforehand, so no lock is needed, and the joins come before the reads. Equal pointers prove
  // that one object won, not merely equal copies.
  EXPECT_EXIT(
      {
        std::vector<std::thread> readers;
        std::vector<const Brand*> seen(8);
        for (int i = 0; i < 8; ++i) readers.emplace_back([&, i] { seen[i] = &runner::brand::get(); });
        for (auto& t : readers) t.join();
        for (auto* b : seen)
          if (b != seen[0]) std::exit(1);
        if (seen[0]->cli_name != "tavik" || seen[0]->systemd_unit != "tavik.service") std::exit(2);
        if (set_error(product_brand()) != "the tavik brand is already set (or was read before set)")
          std::exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(BrandDefault, NamesTheToolItself) {
  Brand b = Brand::default_brand();
  EXPECT_EQ(b.cli_name, "tavik");
  EXPECT_EQ(b.display_name, "tavik");
  EXPECT_FALSE(b.service_label.empty());
  ASSERT_TRUE(b.releases);
  EXPECT_EQ(b.releases->rfind("https://", 0), 0u);
  EXPECT_TRUE(b.releases->ends_with("/releases"));
  EXPECT_FALSE(b.home);
  EXPECT_FALSE(b.hub_origins);
  EXPECT_FALSE(b.computer_use || b.isolated_agents || b.hub_instructions);
}

TEST(BrandHubAdmission, OriginRules) {
  Brand any = Brand::default_brand();
  // Without an origin list `hub_allowed` returns before it looks at the URL, so even an empty one
  // passes.
  EXPECT_TRUE(any.hub_allowed(""));
  EXPECT_TRUE(any.hub_allowed("http://anything"));

  Brand b = product_brand();
  b.hub_origins = std::vector<std::string>{"https://hub.example.com", "https://x.example.org/"};
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://hub.example.com", true},
      {"https://hub.example.com/", true},
      {"https://hub.example.com///", true},
      {"  https://hub.example.com \n", true},
      {"https://hub.example.com/api/hub", true},
      {"https://hub.example.com.evil.net", false},
      {"https://hub.example.community", false},
      {"https://HUB.example.com", false},
      {"https://x.example.org", true},  // origin listed with a trailing slash
      {"https://x.example.org/p", true},
      {"", false},
  };
  // The ".com.evil.net" and ".community" rows begin with the whole first origin and fail only on
  // the next byte, "." and "m" instead of "/".
  for (const auto& c : cases) EXPECT_EQ(b.hub_allowed(c.url), c.allowed) << c.url;

  // An empty list is not the same as none: the loop has no prefix to match, so every URL is
  // refused.
  b.hub_origins = std::vector<std::string>{};
  EXPECT_FALSE(b.hub_allowed("https://hub.example.com"));
}

// The hubs a person runs on this machine: the host part of the authority,
// never a name that only starts like one.
TEST(BrandHubAdmission, LoopbackHubsByTheirHost) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8787", true},
      {"http://127.0.0.1:8787/", true},
      {" ws://127.9.8.7/hub ", true},
      {"https://localhost", true},
      {"http://LocalHost:1/x", true},
      {"http://[::1]:8787/", true},
      {"http://user:pw@127.0.0.1:1", true},
      {"http://127.0.0.1@evil.example", false},
      {"http://127.0.0.1.evil.example:1", false},
      {"http://localhost.evil.example", false},
      {"http://128.0.0.1", false},
      {"http://10.0.0.1:8787", false},
      {"http://[::2]:1", false},
      {"http://[::1", false},
      {"127.0.0.1:8787", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runner::brand::loopback_url(c.url), c.loopback) << c.url;
}

TEST(BrandHubAdmission, RefusalRepeatsTheUrlUnchanged) {
  Brand b = product_brand();
  // The doubled slash at the end would vanish if the message used the normalised URL.
  EXPECT_EQ(b.refuse_hub("https://other.net//").message(),
            "Corvane Host links only to its own service; https://other.net// is not one of them");
}
