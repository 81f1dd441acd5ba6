#include "runner/hub_link/urls.h"

#include <gtest/gtest.h>

namespace runner::hub_link {
namespace {

struct UrlCase {
  const char* url;
  const char* path;
  const char* ws;    // nullptr: refused
  const char* http;  // nullptr: refused
};

TEST(HubUrls, WebSocketAndHttpForms) {
  const UrlCase cases[] = {
      {"https://hub.example//", "/ws/machine", "wss://hub.example/ws/machine", "https://hub.example"},
      {"http://127.0.0.1:8787", "/ws/machine", "ws://127.0.0.1:8787/ws/machine", "http://127.0.0.1:8787"},
      {"ws://h:1/base/", "/ws/machine", "ws://h:1/base/ws/machine", "http://h:1/base"},
      {"wss://h///", "", "wss://h", "https://h"},
      {"HTTPS://h", "/x", nullptr, nullptr},
      {"hub.example", "/x", nullptr, nullptr},
      {"///", "", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ws = ws_url(c.url, c.path);
    auto http = hub_link::http_url(c.url);
    if (c.ws) {
      ASSERT_TRUE(ws) << ws.error().chain();
      EXPECT_EQ(*ws, c.ws);
    } else {
      ASSERT_FALSE(ws);
      EXPECT_EQ(ws.error().chain(), std::string("hub url must start with http(s):// or ws(s)://: ") + c.url);
    }
    if (c.http) {
      ASSERT_TRUE(http) << http.error().chain();
      EXPECT_EQ(*http, c.http);
    } else {
      ASSERT_FALSE(http);
      EXPECT_EQ(http.error().chain(), std::string("hub url must start with http(s):// or ws(s)://: ") + c.url);
    }
  }
}

TEST(HubUrls, QueryValuesArePercentEncoded) {
  EXPECT_EQ(urlencode("a b+c/d"), "a%20b%2Bc%2Fd");
  EXPECT_EQ(urlencode("-._~Az09"), "-._~Az09");
  EXPECT_EQ(urlencode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(urlencode(""), "");
}

}  // namespace
}  // namespace runner::hub_link
