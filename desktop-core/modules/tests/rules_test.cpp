// The modules' pure rules: which writes touch which list, the workspace id in
// the members path, and the lenient readers of the notifications module.
#include <gtest/gtest.h>

#include "desktop-core/modules/data_modules.h"
#include "desktop-core/modules/notifications.h"

namespace desktop_core::modules {
namespace {

using nlohmann::json;

// Each path runs through all three rules, so a row also proves that the two lists it does not
// belong to stay untouched. The near misses fix the edges: `use` must be the last segment, a path
// without its leading slash matches nothing, and billing needs the slash after its name, so
// `/api/app/billing/` counts and `/api/app/billing` does not.
TEST(WriteRules, AgentsBillingMembers) {
  struct Case {
    std::string path;
    bool agents;
    bool billing;
    // The workspace id the rule must cut out of the path; nullopt means the path is no members
    // write.
    std::optional<std::string> members;
  };
  const Case cases[] = {
      {"/api/app/agents", true, false, std::nullopt},
      {"/api/app/agents/a1/assets", true, false, std::nullopt},
      {"/api/app/agent-marketplace/x1/use", true, false, std::nullopt},
      {"/api/app/agent-marketplace/x1", false, false, std::nullopt},
      {"/api/app/agent-marketplace/x1/use/now", false, false, std::nullopt},
      {"api/app/agents", false, false, std::nullopt},
      {"/api/app/billing/", false, true, std::nullopt},
      {"/api/app/billing/coupon", false, true, std::nullopt},
      {"/api/app/billing", false, false, std::nullopt},
      {"/api/app/workspaces/w1/members", false, false, "w1"},
      {"/api/app/workspaces/w1/members/u2", false, false, "w1"},
      {"/api/app/workspaces/w1/invites/i3", false, false, "w1"},
      {"/api/app/workspaces/w1", false, false, std::nullopt},
      {"/api/app/workspaces/w1/settings", false, false, std::nullopt},
      {"/api/app/workspaces/", false, false, std::nullopt},
      {"", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(agents_write(c.path), c.agents);
    EXPECT_EQ(billing_write(c.path), c.billing);
    EXPECT_EQ(members_write(c.path), c.members);
  }
}

// The members path takes the workspace id as one segment, and only an id that
// keeps the id rule: a hostile id must not walk to another route.
TEST(MembersPath, OnlyWellFormedIdsEnterThePath) {
  EXPECT_EQ(*members::path("w1"), "/api/app/workspaces/w1/members");
  EXPECT_EQ(*members::path("Ws_9-x"), "/api/app/workspaces/Ws_9-x/members");
  // The longest id that is accepted, 128 characters; the list below holds one of 129, which is
  // refused.
  EXPECT_EQ(*members::path(std::string(128, 'a')), "/api/app/workspaces/" + std::string(128, 'a') + "/members");
  // The last entry gives its length, 3, because a string built from the bare literal would stop at
  // the zero byte and become `w`, a good id. Its literal is in two parts because `\01` would be
  // read as one octal escape.
  const std::string hostile[] = {
      "",          "../billing/status", "..",      ".",           "w1/members", "w1?limit=1", "w1#x",
      "w%2F1",     "w 1",               "w\t1",    "w1\n",        "\xc3\xa9",   "w1;x",       std::string(129, 'a'),
      std::string("w\0" "1", 3),
  };
  for (const auto& id : hostile) {
    SCOPED_TRACE(id);
    auto p = members::path(id);
    // Stops the test here if an id gets through, since the lines below read an error that a good
    // result does not hold.
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().code, "invalid_workspace_id");
    EXPECT_EQ(p.error().message, "invalid workspace identifier");
    EXPECT_EQ(p.error().category, ErrorCategory::kValidation);
    // The key builder must refuse the same ids, so that no members list can be keyed or fetched
    // under one.
    auto key = data_key(DataModule::kMembers, id, "t");
    EXPECT_FALSE(key.ok());
  }
}

// The trace id becomes the key's request id and is no part of the path key. The ASSERT lines come
// before each `->`, which needs a result that holds a value.
TEST(DataKeys, PathKeysAndTrace) {
  auto a = data_key(DataModule::kAgents, "w1", "trace-1");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->path_key(), "/api/app/agents?limit=100");
  EXPECT_EQ(a->request_id, "trace-1");
  EXPECT_EQ(a->workspace_id, "w1");
  auto b = data_key(DataModule::kBilling, "w1", "trace-2");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->path_key(), "/api/app/billing/status");
  auto m = data_key(DataModule::kMembers, "w1", "trace-3");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->path_key(), "/api/app/workspaces/w1/members");
  // Agents and billing only send the id as the workspace header, so any text is kept.
  EXPECT_TRUE(data_key(DataModule::kBilling, "../x", "t").ok());
}

TEST(LenientReaders, IntegersTextsBooleans) {
  // `over` is one above INT64_MAX, so it parses as an unsigned number and must read as 0, not wrap
  // to a negative one. `whole` is 2.0, stored as a floating-point number, and also reads as 0: the
  // stored type decides, not the value.
  json o = json::parse(R"({"i": 7, "neg": -3, "big": 9223372036854775807, "over": 9223372036854775808,
                           "frac": 1.5, "whole": 2.0, "s": "7", "b": true, "n": null, "t": "x", "arr": [1]})");
  struct Case {
    const char* key;
    int64_t want;
  };
  const Case ints[] = {{"i", 7}, {"neg", -3}, {"big", INT64_MAX}, {"over", 0}, {"frac", 0},
                       {"whole", 0}, {"s", 0}, {"b", 0}, {"n", 0}, {"missing", 0}, {"arr", 0}};
  for (const auto& c : ints) EXPECT_EQ(notifications::int_of(o, c.key), c.want) << c.key;
  EXPECT_TRUE(notifications::bool_of(o, "b"));
  EXPECT_FALSE(notifications::bool_of(o, "s"));
  EXPECT_FALSE(notifications::bool_of(o, "i"));
  EXPECT_EQ(notifications::text_of(o, "t"), "x");
  EXPECT_EQ(notifications::text_of(o, "i"), "");
  // A document that is no object gives the same empty answer as a missing key, instead of an
  // exception.
  EXPECT_EQ(notifications::text_of(json::array(), "t"), "");
  EXPECT_EQ(notifications::int_of(json("text"), "i"), 0);
}

// A direct row needs a whole number in `notify_seq`: 7 counts, while 0, 1.5, "7" and a missing
// field do not. Group rows ignore that field, so even "x" counts there. `unread` and `muted` act
// only as real booleans: "yes" or 1 does not mute, and "true" does not make a row unread.
TEST(BadgeRule, WhichRowsCount) {
  struct Case {
    const char* row;
    bool counts;
  };
  const Case cases[] = {
      {R"({"kind":"session","unread":true})", true},
      {R"({"kind":"group","unread":true})", true},
      {R"({"kind":"group","unread":true,"notify_seq":"x"})", true},
      {R"({"kind":"direct","unread":true,"notify_seq":7})", true},
      {R"({"kind":"direct","unread":true,"notify_seq":0})", false},
      {R"({"kind":"direct","unread":true})", false},
      {R"({"kind":"direct","unread":true,"notify_seq":1.5})", false},
      {R"({"kind":"direct","unread":true,"notify_seq":"7"})", false},
      {R"({"kind":"session","unread":true,"muted":true})", false},
      {R"({"kind":"session","unread":true,"muted":"yes"})", true},
      {R"({"kind":"session","unread":true,"muted":1})", true},
      {R"({"kind":"session","unread":"true"})", false},
      {R"({"kind":"session"})", false},
      {R"({"unread":true})", true},
      {R"([1,2])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(notifications::counts_unread(json::parse(c.row)), c.counts) << c.row;
}

}  // namespace
}  // namespace desktop_core::modules
