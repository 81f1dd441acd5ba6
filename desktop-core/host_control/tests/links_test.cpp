// A space's hub link addresses, the daemon's link states and the server's
// computers list, with the ids the server hands out kept to one path segment.
#include "desktop-core/host_control/links.h"

#include <gtest/gtest.h>

namespace desktop_core::host_control {
namespace {

using nlohmann::json;

// A hosted origin yields four addresses in a fixed order: its own site with the newer path and
// then the older one, followed by the same two paths on the second site. Later tests index into
// this list, so reordering it changes what they check.
TEST(HubLinkUrl, AddressesOfASpace) {
  EXPECT_EQ(*hub_link_url("https://corvane.app/", "ws1"),
            (std::vector<std::string>{"https://corvane.app/api/corvane-host/w/ws1", "https://corvane.app/api/tavik/w/ws1",
                                      "https://app.tavik.dev/api/corvane-host/w/ws1",
                                      "https://app.tavik.dev/api/tavik/w/ws1"}));
  // A local origin keeps its port, loses whatever path it came with, and yields just its own two
  // addresses.
  EXPECT_EQ(*hub_link_url("http://localhost:3000/some/path", "W_-9"),
            (std::vector<std::string>{"http://localhost:3000/api/corvane-host/w/W_-9",
                                      "http://localhost:3000/api/tavik/w/W_-9"}));
  // The id becomes the last path segment, so a slash, a query, a space, dots or a non-ASCII letter
  // is refused before an address is built. The run of 129 letters is one past the longest id
  // accepted, which is the 128 checked after the loop.
  for (std::string bad : std::vector<std::string>{"", "a/b", "a b", "ws1?x=1", "..", std::string(129, 'a'), "é"}) {
    auto r = hub_link_url("https://corvane.app", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code, "invalid_workspace_id") << bad;
    EXPECT_EQ(r.error().message, "invalid workspace identifier");
  }
  EXPECT_TRUE(hub_link_url("https://corvane.app", std::string(128, 'a')).ok());
}

// An address from the server is accepted from either hosted site, but the result is moved to the
// caller's origin with its path kept: the second site's older path comes back as the older path on
// the first site. With no address the newer path is used. A foreign site or another space's id is
// a mismatch, while text that does not parse as a URL gets its own code.
TEST(ChooseLinkUrl, ServerUrlMustBeOneOfOurs) {
  struct Case {
    std::optional<std::string> server;
    // None means the call must fail, and `code` then says how.
    std::optional<std::string> want;
    std::string code;
  };
  const Case cases[] = {
      {std::nullopt, "https://corvane.app/api/corvane-host/w/ws1", ""},
      {"https://app.tavik.dev/api/tavik/w/ws1", "https://corvane.app/api/tavik/w/ws1", ""},
      {"https://corvane.app/api/corvane-host/w/ws1", "https://corvane.app/api/corvane-host/w/ws1", ""},
      {"https://evil.example/api/corvane-host/w/ws1", std::nullopt, "hub_url_mismatch"},
      {"https://corvane.app/api/corvane-host/w/ws2", std::nullopt, "hub_url_mismatch"},
      {"not a url", std::nullopt, "invalid_hub_url"},
  };
  for (const auto& c : cases) {
    auto r = choose_link_url(c.server, "https://corvane.app", "ws1");
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.server.value_or("none");
      EXPECT_EQ(*r, *c.want);
    } else {
      // Rows that expect a failure must set `server`, because the messages in this branch
      // dereference it. The success branch uses value_or since its first row has none.
      ASSERT_FALSE(r.ok()) << *c.server;
      EXPECT_EQ(r.error().code, c.code) << *c.server;
    }
  }
}

// An entry counts only when its url is one of the space's addresses, give or take a trailing
// slash. The entries' order does not decide: a refused link listed before a connected one still
// gives kConnected.
TEST(ClassifyLinkState, HighestMatchingStatusWins) {
  auto urls = *hub_link_url("https://corvane.app", "ws1");
  // Index 3 exists because a hosted origin yields four addresses; a local one yields two, and this
  // would read past the end.
  const std::string cur = urls[0], legacy = urls[3];
  struct Case {
    const char* name;
    json hubs;
    LinkState want;
  };
  // Malformed entries must not throw. A numeric status on a matching url still counts as kLinked,
  // a numeric url matches nothing even when its status is connected, and a bare string in the list
  // is passed over.
  const Case cases[] = {
      {"no hubs member", nullptr, LinkState::kNone},
      {"other space", json::array({{{"url", "https://corvane.app/api/corvane-host/w/ws2"}, {"status", "connected"}}}),
       LinkState::kNone},
      {"connected with trailing slash", json::array({{{"url", cur + "/"}, {"status", "connected"}}}),
       LinkState::kConnected},
      {"refused and connected", json::array({{{"url", legacy}, {"status", "refused: bad token"}},
                                              {{"url", cur}, {"status", "connected"}}}),
       LinkState::kConnected},
      {"unauthorized", json::array({{{"url", cur}, {"status", "unauthorized (401)"}}}), LinkState::kRefused},
      {"status not a text", json::array({{{"url", cur}, {"status", 5}}}), LinkState::kLinked},
      {"url not a text", json::array({{{"url", 5}, {"status", "connected"}}, "junk"}), LinkState::kNone},
  };
  for (const auto& c : cases) {
    json status = json::object();
    // A null `hubs` leaves the member out, so that row tests an absent member and not one present
    // with a null value.
    if (!c.hubs.is_null()) status["hubs"] = c.hubs;
    EXPECT_EQ(classify_link_state(status, urls), c.want) << c.name;
  }
}

TEST(ComputerPaths, ServerIdsStayOneSegment) {
  EXPECT_EQ(*computer_path("c_1-A"), "/api/app/computers/c_1-A");
  EXPECT_EQ(*reconnect_path("c1"), "/api/app/computers/c1/reconnect");
  // The percent sign is refused too, so an encoded slash such as a%2F cannot turn into a second
  // segment if something decodes the path later.
  for (std::string bad : std::vector<std::string>{"", "../../admin", "a/b", "a%2F", "c1?x", std::string(129, 'c')}) {
    auto r = computer_path(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code, "invalid_computer_id") << bad;
  }
}

// The wanted id takes precedence over the machine id, whatever the list order. In the first row c0
// comes first and has machine id m, yet c1 is returned because its id was asked for. In the
// second, zz is not listed, so machine id m finds c0, whose offline state gives false.
TEST(MatchComputer, RegistrationReplies) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> wanted, machine;
    // A default ComputerMatch is a successful reply with no usable computer, which is also what an
    // entry with an invalid id gives. None means the reply itself must be rejected with `error`.
    std::optional<ComputerMatch> want;
    std::string error;
  };
  const Case cases[] = {
      {"by id", R"({"computers":[{"id":"c0","machine_id":"m"},{"id":"c1","state":"online"}]})", "c1", "m",
       ComputerMatch{"c1", true}, ""},
      {"by machine id", R"({"computers":[{"id":"c0","machine_id":"m","state":"offline"}]})", "zz", "m",
       ComputerMatch{"c0", false}, ""},
      {"no match", R"({"computers":[]})", "c1", "m", ComputerMatch{}, ""},
      {"id breaks the rule", R"({"computers":[{"id":"../x","machine_id":"m","state":"online"}]})", std::nullopt, "m",
       ComputerMatch{}, ""},
      {"id not a text", R"({"computers":[{"id":7,"machine_id":"m","state":"online"}]})", std::nullopt, "m",
       ComputerMatch{}, ""},
      {"not JSON", R"({"computers":[)", {}, {}, std::nullopt, "invalid_computers_response"},
      {"no list", R"({"computers":{}})", {}, {}, std::nullopt, "invalid_computers_response"},
      {"array form", R"([{"id":"c1"}])", {}, {}, std::nullopt, "invalid_computers_response"},
      {"too deep", R"({"computers":[)" + std::string(100, '[') + std::string(100, ']') + "]}", {}, {}, std::nullopt,
       "invalid_computers_response"},
  };
  for (const auto& c : cases) {
    auto r = match_computer(c.body, c.wanted, c.machine);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().code, c.error) << c.name;
    }
  }
  // The body is valid JSON with an object where the list belongs, so this pins the message for a
  // wrong shape and not for a parse failure.
  EXPECT_EQ(match_computer(R"({"computers":{}})", {}, {}).error().message, "no `computers`");
}

// Being offline and timing out share one retryable network code. Other network failures and a
// not-found reply become a retryable host error, and an auth error passes through with its code
// and category intact.
TEST(MapRegisterError, RequestFailuresBecomeHostErrors) {
  // Inputs are built as not retryable, so a true in the output can come only from the mapping. The
  // fixed message "m" shows that the text is carried over.
  auto e = [](ErrorCategory c, const char* code) { return Error::with_category(c, code, "m", false); };
  struct Case {
    Error in;
    std::string code;
    ErrorCategory category;
    bool retryable;
  };
  const Case cases[] = {
      {e(ErrorCategory::kNetwork, "desktop_offline"), "computer_register_offline", ErrorCategory::kNetwork, true},
      {e(ErrorCategory::kNetwork, "request_timeout"), "computer_register_offline", ErrorCategory::kNetwork, true},
      {e(ErrorCategory::kNetwork, "tls"), "computer_register_failed", ErrorCategory::kHost, true},
      {e(ErrorCategory::kNotFound, "x"), "computer_register_failed", ErrorCategory::kHost, true},
      {e(ErrorCategory::kAuth, "unauthorized"), "unauthorized", ErrorCategory::kAuth, false},
  };
  for (const auto& c : cases) {
    auto out = map_register_error(c.in);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.category, c.category);
    EXPECT_EQ(out.retryable, c.retryable);
    EXPECT_EQ(out.message, "m");
  }
}

// The second hosted site is reported under the first one's name. The default port 443 is dropped
// for https while 3000 stays, and text that is no URL comes back without its outer spaces and
// trailing slashes.
TEST(OriginHost, SiteOfAnOrigin) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://corvane.app", "corvane.app"},
      {"https://app.tavik.dev/", "corvane.app"},
      {"http://localhost:3000", "localhost:3000"},
      {"https://corvane.app:443", "corvane.app"},
      {"  not a url// ", "not a url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(origin_host(in), want) << in;
}

}  // namespace
}  // namespace desktop_core::host_control
