// The gateway's rules: path rule, methods, query pairs, body parse, the route
// table, time limits, affected lists and session-token handles.
#include "desktop-core/net/gateway_routes.h"

#include <gtest/gtest.h>

namespace desktop_core::net::gateway {
namespace {

using nlohmann::json;
using routes::RouteClass;

// Expected when the trimmed path is outside the accepted prefixes; the two `/api/auth/` paths
// accepted below are exceptions to its wording.
constexpr const char* kPrefixText = "api.request path must start with `/api/app/`";
constexpr const char* kSegmentText =
    "api.request path has an empty, `.` or `..` segment, or `?`, `#`, `\\` or a control character";

TEST(GatewayPathTest, PathRule) {
  struct Case {
    const char* path;
    const char* want;  // the accepted path, or the refusal's message
    bool ok;
  };
  // The prefix is judged before the segments: `/api/app/` passes the prefix and then fails for its
  // empty last segment. Segments are judged after percent-decoding, so `%2e%2e` counts as `..` and
  // `%3F` as `?`. A literal `?` starts the query, where `#` is allowed but control characters are
  // not.
  const Case cases[] = {
      {"  /api/app/groups \t", "/api/app/groups", true},
      {"/api/app/groups?", "/api/app/groups?", true},  // an empty query part passes
      {"/api/app/groups?x=1#f", "/api/app/groups?x=1#f", true},
      {"/api/auth/list-sessions", "/api/auth/list-sessions", true},
      {"/api/auth/revoke-other-sessions", "/api/auth/revoke-other-sessions", true},
      {"/api/auth/other", kPrefixText, false},
      {"/api/ap", kPrefixText, false},
      {"https://x/api/app/groups", kPrefixText, false},
      {"/api/app/", kSegmentText, false},
      {"/api/app/groups/", kSegmentText, false},
      {"/api/app//groups", kSegmentText, false},
      {"/api/app/groups/%2e%2e/x", kSegmentText, false},
      {"/api/app/groups/./x", kSegmentText, false},
      {"/api/app/gr%3Foups", kSegmentText, false},
      {"/api/app/gr%23oups", kSegmentText, false},
      {"/api/app/gr%5Coups", kSegmentText, false},
      {"/api/app/gr%0Aoups", kSegmentText, false},
      {"/api/app/gr\xC2\x85oups", kSegmentText, false},  // U+0085
      {"/api/app/groups?x=\x01", kSegmentText, false},   // the query's characters are checked too
  };
  for (const auto& c : cases) {
    auto got = validate_api_path(c.path);
    ASSERT_EQ(got.ok(), c.ok) << c.path;
    if (c.ok) {
      // An accepted path comes back with its outer blanks trimmed and is otherwise unchanged, even
      // down to a trailing `?`.
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      EXPECT_EQ(got.error().code, "invalid_api_path") << c.path;
      EXPECT_EQ(got.error().message, c.want) << c.path;
    }
  }
  // `%20` becomes a space, the lone byte `%ff` is not valid UTF-8 and becomes U+FFFD, and the
  // query is cut off, so its `%41` never appears.
  EXPECT_EQ(decoded_path("/api/app/a%20b%ff?x=%41"), "/api/app/a b\xEF\xBF\xBD");
}

TEST(GatewayMethodTest, MethodsAreTokensInUpperCase) {
  struct Case {
    const char* given;
    const char* want;  // empty: refused
  };
  // Blanks around the name are trimmed but one inside it is refused. `purge` passes because the
  // check is on the token's characters, not on a list of known methods.
  const Case cases[] = {{" post ", "POST"}, {"purge", "PURGE"}, {"Patch", "PATCH"}, {"po st", ""}, {"", ""}, {"GE(T", ""}};
  for (const auto& c : cases) {
    auto got = http_method(c.given);
    // True when `want` has a first character, so the empty string marks a refusal.
    if (*c.want) {
      ASSERT_TRUE(got.ok()) << c.given;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.given;
      EXPECT_EQ(got.error().code, "invalid_http_method");
      // The message quotes the input as it was given, before trimming or upper-casing.
      EXPECT_EQ(got.error().message, std::string("unsupported method `") + c.given + "`");
    }
  }
}

TEST(GatewayQueryTest, PairsInNameOrderWithNullDropped) {
  json q = {{"z", json::array({1, "a"})}, {"n", 5}, {"drop", nullptr}, {"s", "x y"}, {"b", true}};
  // Strings go in bare, without JSON quotes, while numbers, booleans and arrays are written as
  // compact JSON. A null value drops its pair altogether instead of sending an empty one.
  QueryPairs want = {{"b", "true"}, {"n", "5"}, {"s", "x y"}, {"z", "[1,\"a\"]"}};
  EXPECT_EQ(query_pairs(q), want);
  // A missing query is no error and gives no pairs.
  EXPECT_TRUE(query_pairs(std::nullopt).empty());
}

TEST(GatewayBodyTest, EmptyIsNullAndBadJsonIsRefused) {
  EXPECT_EQ(*parse_json_body(""), json(nullptr));
  EXPECT_EQ(*parse_json_body("{\"a\":1}"), json({{"a", 1}}));
  // One body is not JSON at all; the other opens 200 arrays and closes none, so deep nesting has
  // to end in an ordinary error too.
  for (std::string bad : {std::string("<html>502</html>"), std::string(200, '[')}) {
    auto got = parse_json_body(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().code, "invalid_json_response");
    EXPECT_EQ(got.error().category, ErrorCategory::kInternal);
  }
  // The reader's own words, with the place; never the JSON library's exception text.
  auto cut = parse_json_body("{\"a\":");
  ASSERT_FALSE(cut.ok());
  // The input is five characters long, and the column names the last one read.
  EXPECT_EQ(cut.error().message, "EOF while parsing a value at line 1 column 5");
  EXPECT_EQ(cut.error().message.find("json.exception"), std::string::npos);
}

TEST(GatewayRoutesTest, ClassesOfPaths) {
  struct Case {
    const char* path;
    RouteClass want;
  };
  // A pattern must fit the whole path: `/api/app/groups` is a cached list, but the same path with
  // a trailing slash falls to `kOther`. Deeper paths under a session's messages still count as
  // messages, while the bare session `s1` has no class of its own.
  const Case cases[] = {
      {"/api/app/views/inbox", RouteClass::kMessages},
      {"/api/app/sessions/s1/messages", RouteClass::kMessages},
      {"/api/app/sessions/s1/messages/m1/react", RouteClass::kMessages},
      {"/api/app/sessions//messages", RouteClass::kOther},  // `*` needs a non-empty piece
      {"/api/app/sessions/s1/events", RouteClass::kMessages},
      {"/api/app/sessions", RouteClass::kModule},
      {"/api/app/sessions/s1", RouteClass::kOther},
      {"/api/app/workspaces/w1/members", RouteClass::kModule},
      {"/api/app/billing/status", RouteClass::kModule},
      {"/api/app/agent-marketplace/config", RouteClass::kCachedList},
      {"/api/app/groups", RouteClass::kCachedList},
      {"/api/app/groups/", RouteClass::kOther},
      {"/api/app/groups/g1/messages/x", RouteClass::kMessages},
  };
  for (const auto& c : cases) EXPECT_EQ(routes::route_class(c.path), c.want) << c.path;
}

TEST(GatewayRoutesTest, TimeLimits) {
  struct Case {
    const char* method;
    const char* path;
    // `nullopt` means the route has no limit of its own.
    std::optional<uint32_t> want;
  };
  // The method matches in either case, but it must be the route's own: GET on a refresh path gets
  // no limit. An empty computer id or a missing agent id also leaves the path unmatched.
  const Case cases[] = {
      {"POST", "/api/app/computers/c1/refresh", 600},
      {"post", "/api/app/computers/c1/update", 300},
      {"GET", "/api/app/computers/c1/refresh", std::nullopt},
      {"delete", "/api/app/computers/c1/agents/a1", 600},
      {"DELETE", "/api/app/computers/c1/agents", std::nullopt},
      {"POST", "/api/app/computers//refresh", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(routes::route_timeout(c.method, c.path), c.want) << c.method << " " << c.path;
}

TEST(GatewayRoutesTest, AffectedPaths) {
  using V = std::vector<std::string>;
  struct Case {
    const char* path;
    V want;
  };
  // Each list starts with the path itself, then climbs one segment at a time to the collection,
  // then adds related paths that are not its parents. `/scheduled-tasks/t1/run` therefore adds
  // `/runs` at the end, while the longer `/run/x` only climbs. The climb stops below `/api/app`
  // and `/api/auth`, so `/api/app/groups` yields just itself.
  const Case cases[] = {
      {"/api/app/workspaces/w1",
       {"/api/app/workspaces/w1", "/api/app/workspaces", "/api/app/workspaces/w1/invites",
        "/api/app/workspaces/w1/invite-joins", "/api/app/billing/members"}},
      {"/api/app/scheduled-tasks/t1/run",
       {"/api/app/scheduled-tasks/t1/run", "/api/app/scheduled-tasks/t1", "/api/app/scheduled-tasks",
        "/api/app/scheduled-tasks/t1/runs"}},
      {"/api/app/scheduled-tasks/t1/run/x",
       {"/api/app/scheduled-tasks/t1/run/x", "/api/app/scheduled-tasks/t1/run", "/api/app/scheduled-tasks/t1",
        "/api/app/scheduled-tasks"}},
      {"/api/auth/revoke-session", {"/api/auth/revoke-session", "/api/auth/list-sessions"}},
      {"/api/app/groups/g1/members",
       {"/api/app/groups/g1/members", "/api/app/groups/g1", "/api/app/groups", "/api/app/views/group/g1"}},
      {"/api/app/agents/a1/resources/r1",
       {"/api/app/agents/a1/resources/r1", "/api/app/agents/a1/resources", "/api/app/agents/a1", "/api/app/agents",
        "/api/app/agents/a1/assets"}},
      {"/api/app/groups", {"/api/app/groups"}},
      {"/api/app/billing/status", {"/api/app/billing/status", "/api/app/billing"}},
      {"/api/auth/list-sessions/workspaces/w1/x",  // s1 is not `app`: the auth rule
       {"/api/auth/list-sessions/workspaces/w1/x", "/api/auth/list-sessions/workspaces/w1",
        "/api/auth/list-sessions/workspaces", "/api/auth/list-sessions"}},
  };
  // Vectors compare element by element, so the order of the affected paths is checked as well as
  // their set.
  for (const auto& c : cases) EXPECT_EQ(routes::affected_paths(c.path), c.want) << c.path;
  EXPECT_TRUE(routes::is_workspaces_path("/api/app/workspaces"));
  EXPECT_TRUE(routes::is_workspaces_path("/api/app/workspaces/w1/invites"));
  // The match ends at a segment boundary, so a longer name with the same beginning does not count.
  EXPECT_FALSE(routes::is_workspaces_path("/api/app/workspaces-x"));
}

TEST(GatewaySessionTokensTest, HandlesHideTokensAndNameThemBack) {
  // Carries the numbering from one call to the next; masking fills it and unmasking reads it.
  routes::ListedSessionTokens listed;
  // Two entries with string tokens, then one with a numeric token and one that is no object, to
  // show what masking leaves alone.
  json answer = json::array({{{"token", "tokA"}, {"os", "linux"}}, {{"token", "tokB"}}, {{"token", 7}}, "x"});
  // The account's own token carries a suffix; the part before the dot, `tokB`, is what matches a
  // listed entry and sets `current`.
  json masked = routes::mask_session_tokens(listed, std::string("tokB.signature"), answer);
  // Numbers start at 1 in the order the tokens are first seen. Entries without a string token pass
  // through unchanged and get no `current`.
  EXPECT_EQ(masked, json::array({{{"token", "device-1"}, {"os", "linux"}, {"current", false}},
                                 {{"token", "device-2"}, {"current", true}},
                                 {{"token", 7}},
                                 "x"}));
  // Listed again, in another order: the same handles.
  json again = routes::mask_session_tokens(listed, std::nullopt, json::array({{{"token", "tokB"}}, {{"token", "tokA"}}}));
  // `tokB` now comes first but keeps number 2, so a handle shown earlier still names the same
  // session.
  EXPECT_EQ(again[0]["token"], "device-2");
  // With no own token given, no entry can be the current one.
  EXPECT_EQ(again[0]["current"], false);
  // An answer that is not an array is handed back as it came.
  EXPECT_EQ(routes::mask_session_tokens(listed, std::nullopt, json{{"a", 1}}), json({{"a", 1}}));

  // A plus sign before the number is accepted, so `device-+2` reads as 2. The result holds the
  // token alone: `other` is dropped.
  auto named = routes::unmask_session_token(listed, json{{"token", "device-+2"}, {"other", 1}}, "tokB.signature");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(*named, json({{"token", "tokB"}}));
  // Another session's token is kept to be named back; the account's own only while it holds it.
  EXPECT_EQ(*routes::unmask_session_token(listed, json{{"token", "device-1"}}, std::nullopt), json({{"token", "tokA"}}));
  // The same handle resolved above only because the caller then held `tokB`; with no token, or
  // with `tokC`, it names nothing.
  EXPECT_FALSE(routes::unmask_session_token(listed, json{{"token", "device-2"}}, std::nullopt).ok());
  EXPECT_FALSE(routes::unmask_session_token(listed, json{{"token", "device-2"}}, "tokC").ok());
  // Covers a missing body, a wrong type, numbers outside 1 to 2, a sign without digits, a number
  // too large for an integer, and a wrong prefix. All of them give the same error, so the caller
  // cannot tell them apart.
  const std::optional<json> refused[] = {
      std::nullopt,
      json::array(),
      json{{"token", 2}},
      json{{"token", "device-0"}},
      json{{"token", "device-"}},
      json{{"token", "device-+"}},
      json{{"token", "device--1"}},
      json{{"token", "device-3"}},
      json{{"token", "device-99999999999999999999999"}},
      json{{"token", "dev-1"}},
  };
  for (const auto& body : refused) {
    auto got = routes::unmask_session_token(listed, body, "tokB.signature");
    // The missing body has nothing to dump, so the failure text names it instead.
    ASSERT_FALSE(got.ok()) << (body ? body->dump() : "none");
    EXPECT_EQ(got.error().code, "unknown_device");
    EXPECT_EQ(got.error().message, "no listed device has this number");
  }
}

}  // namespace
}  // namespace desktop_core::net::gateway
