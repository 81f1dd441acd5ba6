#include "tavik/machine/access.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tavik::config::Access;
using tavik::config::Origin;

TEST(AccessWords, OneParserAndOnePrinterForTheLadder) {
  for (Access a : {Access::ReadOnly, Access::Ask, Access::Edit, Access::Full}) {
    EXPECT_EQ(tavik::config::parse_access(tavik::config::access_word(a)), a);
  }
  EXPECT_EQ(tavik::config::access_word(Access::ReadOnly), "read_only");
  for (const char* other : {"", "Full", "readonly", "read-only", " full", "none"}) {
    EXPECT_FALSE(tavik::config::parse_access(other)) << other;
  }
  EXPECT_LT(Access::ReadOnly, Access::Ask);
  EXPECT_LT(Access::Ask, Access::Edit);
  EXPECT_LT(Access::Edit, Access::Full);
}

TEST(AccessWords, LinkLevelAskWithoutALinkLeastForAnUnknownWord) {
  tavik::config::Config cfg;
  auto link = tavik::config::HubLink::make("https://h/weird");
  link.access = "weird";
  cfg.hubs.push_back(link);
  EXPECT_EQ(tavik::config::link_access(cfg, Origin::hub("https://h/none", false)), Access::Ask);
  EXPECT_EQ(tavik::config::link_access_word(cfg, Origin::hub("https://h/none", false)), "ask");
  EXPECT_EQ(tavik::config::link_access(cfg, Origin::hub("https://h/weird/", false)), Access::ReadOnly);
  EXPECT_EQ(tavik::config::link_access_word(cfg, Origin::hub("https://h/weird", false)), "weird");
  // The refusal names the word as configured.
  auto r = tavik::machine::allowed(cfg, Origin::hub("https://h/weird", false), "fs.write");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "`fs.write` needs a link with more access than `weird` (tavik connect \u2026 --access)");
}

TEST(LinkAccess, MethodsByLinkLevel) {
  tavik::config::Config cfg;
  for (const char* level : {"full", "edit", "ask", "read_only", "weird"}) {
    auto link = tavik::config::HubLink::make(std::string("https://h/") + level);
    link.access = level;
    cfg.hubs.push_back(link);
  }
  struct Case {
    const char* level;
    const char* method;
    bool allowed;
  } cases[] = {
      {"read_only", "fs.read", true}, {"read_only", "fs.write", false}, {"ask", "fs.stat", true},
      {"ask", "fs.edit", false},      {"edit", "fs.write", true},       {"edit", "exec", false},
      {"full", "exec.start", true},   {"weird", "fs.write", false},     {"unknown", "fs.read", true},
      {"unknown", "fs.edit", false},
  };
  for (auto& c : cases) {
    auto r = tavik::machine::allowed(cfg, Origin::hub(std::string("https://h/") + c.level + "/", true), c.method);
    EXPECT_EQ(r.ok(), c.allowed) << c.level << " " << c.method;
  }
  auto r = tavik::machine::allowed(cfg, Origin::hub("https://h/edit", true), "exec");
  EXPECT_EQ(r.error().message(), "`exec` needs a link with more access than `edit` (tavik connect \u2026 --access)");
  EXPECT_TRUE(tavik::machine::allowed(cfg, Origin::local(), "exec").ok());
}


}  // namespace
