/*
 * Checks the rules an event must pass before it is queued and the properties that describe the
 * client. The refusal tables compare the exact text, so they fix the wording, the key path and
 * which fault is named first. The last test builds client properties from a context and an
 * environment name.
 */
#include "desktop-core/telemetry/contract.h"

#include <gtest/gtest.h>

namespace desktop_core::telemetry::posthog {
namespace {

using nlohmann::json;

// check_event returns nothing for an accepted event, shown here as "ok" so one table can hold both
// results.
std::string refusal(std::string_view name, const json& props) {
  auto r = check_event(name, props);
  return r ? r->text() : "ok";
}

TEST(Contract, RefusalTexts) {
  struct Case {
    const char* name;
    const char* event;
    json props;
    std::string want;
  };
  const std::string rid =
      "`request_id` is only permitted on failed `api_request` events (`outcome != \"ok\"`) and voice input events";
  const Case cases[] = {
      {"tab-only name", "\t", json::object(), "event name must be non-empty snake_case or lifecycle event"},
      {"ideographic space name", "\xE3\x80\x80", json::object(),
       "event name must be non-empty snake_case or lifecycle event"},
      {"leading space is still a name", " push_opened", json::object(), "ok"},
      {"key as written", "e", {{"Email", "x"}}, "forbidden PII property `Email` in analytics event"},
      {"nested key", "e", {{"meta", {{"Token", 1}}}}, "forbidden PII property `meta.Token` in analytics event"},
      {"url any case", "e", {{"v", "HTTPS://x"}}, "property `v` contains forbidden PII value (URL)"},
      {"app link", "e", {{"v", "corvane-desktop-dev://x"}}, "property `v` contains forbidden PII value (URL)"},
      {"not a scheme", "e", {{"v", "htt://x"}}, "ok"},
      {"bearer", "e", {{"v", "Bearer abc"}}, "property `v` contains forbidden PII value (bearer token)"},
      {"bearer word alone", "e", {{"v", "Bearer"}}, "ok"},
      {"address", "e", {{"v", "a@b.c"}}, "property `v` contains forbidden PII value (email address)"},
      {"two at signs", "e", {{"v", "a@@b.c"}}, "property `v` contains forbidden PII value (email address)"},
      {"at first", "e", {{"v", "@b.c"}}, "ok"},
      {"no dot", "e", {{"v", "a@b"}}, "ok"},
      {"slash in domain", "e", {{"v", "a@b.c/d"}}, "ok"},
      {"space in local part", "e", {{"v", "a b@c.d"}}, "ok"},
      {"empty string", "e", {{"v", ""}}, "empty string property `v` is disallowed by analytics contract \xC2\xA7" "2"},
      {"one space", "e", {{"v", " "}}, "ok"},
      {"array element", "e", {{"arr", {"x", ""}}}, "empty string property `arr` is disallowed by analytics contract \xC2\xA7" "2"},
      {"failed request may carry id", "api_request", {{"outcome", "server_error"}, {"request_id", "r"}}, "ok"},
      {"ok request may not", "api_request", {{"outcome", "ok"}, {"request_id", "r"}}, rid},
      {"no outcome", "api_request", {{"request_id", "r"}}, rid},
      {"other event, header form", "message_sent", {{"X-Request-Id", "r"}}, rid},
      {"voice id not examined", "voice_input_failed", {{"request_id", ""}}, "ok"},
      {"first key in order", "e", {{"b", ""}, {"a", "http://x"}}, "property `a` contains forbidden PII value (URL)"},
  };
  // JSON objects are walked in key order, so with faults in both `b` and `a` the message names
  // `a`.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.event, c.props), c.want) << c.name;
}

// Credentials under their own names never pass, whatever the value.
TEST(Contract, CredentialKeysRefused) {
  for (const char* key : {"refresh_token", "session_token", "password", "secret", "api_key", "API_KEY", "Password"}) {
    // A number or a boolean holds no text to scan, so the refusal can come only from the key's
    // name.
    EXPECT_EQ(refusal("message_sent", {{key, 1}}), std::string("forbidden PII property `") + key + "` in analytics event");
    EXPECT_EQ(refusal("message_sent", {{"meta", {{key, true}}}}),
              std::string("forbidden PII property `meta.") + key + "` in analytics event");
  }
}

TEST(Contract, SuperProperties) {
  ClientContext c;
  c.version = "1.2.3";
  c.channel = "website";
  c.locale = "zh";
  c.build = 42;
  c.region = "";
  c.os_version = "14.1";
  // The empty region is left out instead of sent empty, `zh` is widened to `zh-CN`, and the build
  // stays a number.
  auto p = super_properties(c, "production");
  EXPECT_FALSE(p.contains("$internal_or_test_user"));
  EXPECT_FALSE(p.contains("client_region"));
  EXPECT_EQ(p["app_locale"], "zh-CN");
  EXPECT_EQ(p["$app_build"], 42);
  EXPECT_EQ(p["$lib_version"], "1.2.3");
  EXPECT_EQ(p["$os_version"], "14.1");
  EXPECT_EQ(p["client_stage"], "prod");
  EXPECT_EQ(p["client_platform"], "linux");
  // This machine as it is: "Linux" and no maker when the files name none.
  EXPECT_EQ(p["$os_name"], "Linux");
  EXPECT_FALSE(p.contains("$device_manufacturer"));
  // `p` was built before these fields were set and does not change with them; a second call is
  // needed to see them.
  c.os_name = "Debian GNU/Linux";
  c.manufacturer = "LENOVO";
  auto named = super_properties(c, "production");
  EXPECT_EQ(named["$os_name"], "Debian GNU/Linux");
  EXPECT_EQ(named["$device_manufacturer"], "LENOVO");
  EXPECT_LE(p.size(), 16u);
  // The name is matched exactly: `Production` with a capital counts as internal, just as
  // `development` does.
  for (const char* env : {"Production", "development"}) EXPECT_EQ(super_properties(c, env)["$internal_or_test_user"], true);
}

}  // namespace
}  // namespace desktop_core::telemetry::posthog
