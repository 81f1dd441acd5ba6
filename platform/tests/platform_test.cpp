#include <gtest/gtest.h>

#include "platform/device_facts.h"
#include "platform/secret_vault.h"

namespace platform {
namespace {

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
  std::string s(64, 'x');
  const char* p = s.data();
  size_t cap = s.capacity();
  wipe(s);
  EXPECT_TRUE(s.empty());
  for (size_t i = 0; i < cap; ++i) ASSERT_EQ(p[i], '\0');  // same buffer: clear() keeps it
}

TEST(MemoryVault, ReadsWritesDeletesAndFailsOnRequest) {
  MemoryVault v;
  EXPECT_FALSE(v.read_token("o", "u").value().has_value());
  ASSERT_TRUE(v.write_token("o", "u", SecretText::from_view("t")));
  EXPECT_EQ(v.read_token("o", "u").value()->reveal(), "t");
  v.fail_reads("keychain locked");
  EXPECT_EQ(v.read_token("o", "u").error().message(), "keychain locked");
  ASSERT_TRUE(v.delete_token("o", "u"));
  EXPECT_FALSE(v.holds("o", "u"));
  EXPECT_EQ(v.deletes(), 1u);
}

TEST(DeviceFacts, RegionOfLocaleNames) {
  EXPECT_EQ(region_of_locale("pt_BR.UTF-8"), "BR");
  EXPECT_EQ(region_of_locale("en-gb"), "GB");
  EXPECT_EQ(region_of_locale("C.UTF-8"), std::nullopt);
  EXPECT_EQ(region_of_locale("es_419"), std::nullopt);
  LinuxDeviceFacts().read();  // reads what this machine has without failing
}

}  // namespace
}  // namespace platform
