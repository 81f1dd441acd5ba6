/*
 * Tests the secret text type, the in-memory token vault and the facts read about a Linux machine.
 * The secret tests look at what is left in a moved-from object or a wiped buffer, not just at the
 * new holder. The device tests build a small root folder with the files the reader looks for, so
 * their results do not depend on the machine; one plain read of the real machine only has to
 * finish.
 */
#include <gtest/gtest.h>

#include "platform/device_facts.h"
#include "platform/secret_vault.h"
#include "testing/support/support.h"

namespace platform {
namespace {

// The text is 41 bytes long. Each move must empty its source, including the plain string the
// secret was made from, and the last one replaces a secret that c already holds.
TEST(SecretText, MovesHandOverAndLeaveNothingBehind) {
  std::string raw = "tok-abcdefghijklmnopqrstuvwxyz-0123456789";
  SecretText a(std::move(raw));
  EXPECT_TRUE(raw.empty());
  SecretText b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.reveal(), "tok-abcdefghijklmnopqrstuvwxyz-0123456789");
  SecretText c = SecretText::from_view("short");
  c = std::move(b);
  EXPECT_EQ(c.size(), 41u);
  c.clear();
  EXPECT_TRUE(c.empty());
}

TEST(SecretText, WipeZeroesTheWholeBuffer) {
  // 64 characters are too many for the string's inline storage, so p points at a heap buffer that
  // can still be read after the wipe. The loop runs to the capacity, past the old length.
  std::string s(64, 'x');
  const char* p = s.data();
  size_t cap = s.capacity();
  wipe(s);
  EXPECT_TRUE(s.empty());
  for (size_t i = 0; i < cap; ++i) ASSERT_EQ(p[i], '\0');  // same buffer: clear() keeps it
}

TEST(MemoryVault, ReadsWritesDeletesAndFailsOnRequest) {
  MemoryVault v;
  // The outer value says the read worked and the inner one that no token is stored; a missing
  // token is not an error.
  EXPECT_FALSE(v.read_token("o", "u").value().has_value());
  ASSERT_TRUE(v.write_token("o", "u", SecretText::from_view("t")));
  EXPECT_EQ(v.read_token("o", "u").value()->reveal(), "t");
  v.fail_reads("keychain locked");
  EXPECT_EQ(v.read_token("o", "u").error().message(), "keychain locked");
  ASSERT_TRUE(v.delete_token("o", "u"));
  // Asked through holds, as read_token has been told to fail.
  EXPECT_FALSE(v.holds("o", "u"));
  EXPECT_EQ(v.deletes(), 1u);
}

TEST(DeviceFacts, RegionOfLocaleNames) {
  EXPECT_EQ(region_of_locale("pt_BR.UTF-8"), "BR");
  EXPECT_EQ(region_of_locale("en-gb"), "GB");
  EXPECT_EQ(region_of_locale("C.UTF-8"), std::nullopt);
  // A numeric region such as 419 gives no region, just as a locale without one does.
  EXPECT_EQ(region_of_locale("es_419"), std::nullopt);
  LinuxDeviceFacts().read();  // reads what this machine has without failing
}

// The distribution and the machine's maker as this machine names them.
TEST(DeviceFacts, LinuxNamesTheDistributionAndTheMaker) {
  // An empty input means that its file is not written at all. The rows cover double-quoted,
  // single-quoted, bare and escaped values, an empty VERSION_ID, and firmware placeholder texts,
  // which must count as absent.
  struct Case {
    std::string os_release, vendor, product;
    std::optional<std::string> name, version, manufacturer, model;
  };
  const std::vector<Case> cases = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
       "LENOVO\n", "20XW004GUS\n", "Debian GNU/Linux", "12", "LENOVO", "20XW004GUS"},
      {"NAME='Fedora Linux'\nVERSION_ID=40\n", "", "", "Fedora Linux", "40", std::nullopt, std::nullopt},
      {"NAME=\"Say \\\"hi\\\"\"\nVERSION_ID=\n", "To Be Filled By O.E.M.\n", "System Product Name\n",
       "Say \"hi\"", std::nullopt, std::nullopt, std::nullopt},
      {"", "QEMU\n", "Standard PC (Q35 + ICH9, 2009)\n", std::nullopt, std::nullopt, "QEMU",
       "Standard PC (Q35 + ICH9, 2009)"},
  };
  for (const auto& c : cases) {
    corvane_testing::TempDir root("device-facts");
    if (!c.os_release.empty()) root.write("etc/os-release", c.os_release);
    if (!c.vendor.empty()) root.write("sys/class/dmi/id/sys_vendor", c.vendor);
    if (!c.product.empty()) root.write("sys/class/dmi/id/product_name", c.product);
    DeviceInfo d = LinuxDeviceFacts(root.path().string()).read();
    EXPECT_EQ(d.os_name, c.name) << c.os_release;
    EXPECT_EQ(d.os_version, c.version) << c.os_release;
    EXPECT_EQ(d.manufacturer, c.manufacturer) << c.vendor;
    EXPECT_EQ(d.device_model, c.model) << c.product;
  }
  // Where /etc has none, os-release(5) says /usr/lib holds it.
  corvane_testing::TempDir root("device-facts");
  root.write("usr/lib/os-release", "NAME=Debian GNU/Linux\nVERSION_ID=13\n");
  DeviceInfo d = LinuxDeviceFacts(root.path().string()).read();
  EXPECT_EQ(d.os_name, "Debian GNU/Linux");
  EXPECT_EQ(d.os_version, "13");
  EXPECT_STREQ(kPlatformName, "linux");
}

}  // namespace
}  // namespace platform
