// Token checks and the dispatcher's parameter and access rules.
#include <gtest/gtest.h>

#include "runner/config/config.h"
#include "runner/daemon/auth.h"
#include "runner/daemon/discovery.h"
#include "runner/daemon/dispatch.h"

namespace {

using json = nlohmann::json;
using runner::daemon::Origin;

TEST(Auth, PresentedTokenAndComparison) {
  struct Case {
    const char* query;
    std::optional<std::string> header;
    std::optional<std::string> presented;
  } cases[] = {
      {"token=abc", std::nullopt, "abc"},
      {"token=", std::string("Bearer abc"), ""},
      {"x=1", std::string("Bearer abc"), "abc"},
      {"", std::string("bearer abc"), std::nullopt},
      {"", std::string("Bearer  abc"), " abc"},
      {"", std::string("Bearer abc\x01"), std::nullopt},
      {"token=a%2Fb+c&other=1", std::nullopt, "a/b c"},
      {"token=%zz", std::nullopt, "%zz"},
  };
  for (auto& c : cases) {
    runner::daemon::TokenQuery q;
    std::string err;
    ASSERT_TRUE(runner::daemon::parse_token_query(c.query, q, err)) << c.query;
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(runner::daemon::presented_token(q, h), c.presented) << c.query;
  }
  runner::daemon::TokenQuery q;
  std::string err;
  EXPECT_FALSE(runner::daemon::parse_token_query("token=a&token=a", q, err));
  // Bytes that are not text make the query unreadable, as the hub reads it.
  for (const char* bad : {"token=%FF", "token=\xC3", "x=%C3&token=t"}) {
    EXPECT_FALSE(runner::daemon::parse_token_query(bad, q, err)) << bad;
    EXPECT_EQ(err, "Failed to deserialize query string: invalid UTF-8") << bad;
  }
  EXPECT_TRUE(runner::daemon::token_matches("abc", "abc"));
  EXPECT_FALSE(runner::daemon::token_matches("abc", "abcd"));
  EXPECT_FALSE(runner::daemon::token_matches("abc", "abd"));
  EXPECT_FALSE(runner::daemon::token_matches("", ""));  // an empty token admits nobody
  EXPECT_EQ(runner::daemon::websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Discovery, PidAlive) {
  EXPECT_TRUE(runner::daemon::pid_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(runner::daemon::pid_alive(1));  // EPERM or alive: it exists
  EXPECT_FALSE(runner::daemon::pid_alive(0));
}

TEST(Dispatch, ParameterReaders) {
  json p = {{"s", "x"}, {"e", ""}, {"n", 42}, {"t", true}, {"ts", "true"}, {"c", 7}, {"neg", -1}, {"f", 1.5}};
  EXPECT_EQ(*runner::daemon::str_param(p, "s"), "x");
  EXPECT_EQ(*runner::daemon::str_param(p, "e"), "");
  EXPECT_EQ(runner::daemon::str_param(p, "n").error().message(), "missing parameter `n`");
  EXPECT_EQ(runner::daemon::str_param(json(nullptr), "s").error().message(), "missing parameter `s`");
  EXPECT_TRUE(runner::daemon::flag_param(p, "t"));
  EXPECT_FALSE(runner::daemon::flag_param(p, "ts"));
  EXPECT_EQ(runner::daemon::count_param(p, "c"), 7u);
  EXPECT_FALSE(runner::daemon::count_param(p, "neg").has_value());
  EXPECT_FALSE(runner::daemon::count_param(p, "f").has_value());
  EXPECT_FALSE(runner::daemon::count_param(p, "ts").has_value());
}

TEST(Dispatch, HubCreateFieldCheck) {
  runner::config::Config cfg;
  Origin hub = Origin::hub("https://h", true);
  EXPECT_TRUE(runner::daemon::check_hub_create_fields(
                  cfg, hub, {{"extra_args", json::array()}, {"ephemeral", false}, {"instructions", "  "}})
                  .ok());
  struct Case {
    json params;
    const char* field;
  } cases[] = {
      {{{"extra_args", {"-x"}}}, "extra_args"},
      {{{"ephemeral", 0}}, "ephemeral"},
      {{{"instructions", "be brief"}}, "instructions"},
      {{{"instructions", "x"}, {"extra_args", {"-x"}}}, "extra_args"},
  };
  for (auto& c : cases) {
    auto r = runner::daemon::check_hub_create_fields(cfg, hub, c.params);
    ASSERT_FALSE(r.ok()) << c.params.dump();
    EXPECT_EQ(r.error().message(), std::string("`") + c.field +
                                       "` is accepted from local connections only (`extra_args`, `instructions`, "
                                       "`ephemeral`)");
  }
  EXPECT_TRUE(runner::daemon::check_hub_create_fields(cfg, Origin::local(), {{"extra_args", {"-x"}}}).ok());
}

TEST(Dispatch, ToolsForHubWithoutComputerUse) {
  runner::config::Config cfg;
  auto link = runner::config::HubLink::make("https://h");
  link.computer_use = false;
  cfg.hubs.push_back(link);
  std::vector<std::string> all = {"read", "write", "computer_click", "exec", "computer_type"};
  EXPECT_EQ(runner::daemon::tools_for(cfg, Origin::local(), all), all);
  EXPECT_EQ(runner::daemon::tools_for(cfg, Origin::hub("https://h", true), all),
            (std::vector<std::string>{"read", "write", "exec"}));
}

}  // namespace
