// The Linux power source as the supplies under a sysfs-like directory tell it.
#include "platform/services/power.h"

#include <gtest/gtest.h>

#include "testing/support/support.h"

namespace {

using platform::services::LinuxPowerLayer;

// Each row builds a supply tree and states the expected answer. An online mains supply gives true
// and an offline one false, even with no battery. With a battery alone its status decides: "Full"
// counts as mains, "Discharging" does not. No supplies at all gives none.
TEST(LinuxPower, SourceFromTheSupplies) {
  // A null online or status means that file is not written for the supply.
  struct Supply { const char* name; const char* type; const char* online; const char* status; };
  struct Case { std::vector<Supply> supplies; std::optional<bool> ac; };
  std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"AC", "Mains", "1", nullptr}, {"BAT0", "Battery", nullptr, "Charging"}}, true},
      {{{"AC", "Mains", "0", nullptr}, {"BAT0", "Battery", nullptr, "Discharging"}}, false},
      {{{"BAT0", "Battery", nullptr, "Discharging"}}, false},
      {{{"BAT0", "Battery", nullptr, "Full"}}, true},
      {{{"AC", "Mains", "0", nullptr}}, false},
  };
  for (const auto& c : cases) {
    // A fresh directory for each row, so supplies of an earlier row are not seen.
    corvane_testing::TempDir d;
    for (const auto& s : c.supplies) {
      d.write(std::string(s.name) + "/type", std::string(s.type) + "\n");
      if (s.online) d.write(std::string(s.name) + "/online", std::string(s.online) + "\n");
      if (s.status) d.write(std::string(s.name) + "/status", std::string(s.status) + "\n");
    }
    LinuxPowerLayer layer(d.path());
    EXPECT_EQ(layer.on_ac(), c.ac) << c.supplies.size();
  }
  LinuxPowerLayer missing("/no/such/dir");
  EXPECT_EQ(missing.on_ac(), std::nullopt);
}

TEST(LinuxPower, AssertionIsAHeldInhibitorChild) {
  corvane_testing::TempDir d;
  // A stand-in inhibitor that notes its arguments and holds until ended.
  d.write("bin/systemd-inhibit", "#!/bin/sh\necho \"$*\" > \"" + (d.path() / "args").string() + "\"\nexec sleep 30\n",
          0755);
  corvane_testing::EnvScope env;
  env.set("PATH", (d.path() / "bin").string() + ":/usr/bin:/bin");
  LinuxPowerLayer layer(d.path());
  auto id = layer.create_assertion("Corvane Host running active tasks");
  ASSERT_TRUE(id);
  // Read without waiting, so the script must have run its echo by the time create_assertion
  // returns. "$*" joins the arguments with spaces, which is why the reason shows no quotes.
  EXPECT_EQ(corvane_testing::read_file(d.path() / "args"),
            "--what=idle:sleep --who=corvane-host --why=Corvane Host running active tasks --mode=block sleep "
            "infinity\n");
  layer.release_assertion(*id);
  // One that cannot hold (no logind) is no assertion.
  d.write("bin/systemd-inhibit", "#!/bin/sh\nexit 1\n", 0755);
  // The id is withheld when the child ends at once, so starting it is not enough to count as
  // holding.
  EXPECT_FALSE(layer.create_assertion("x"));
}

}  // namespace
