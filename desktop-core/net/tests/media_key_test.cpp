// Media URLs become API paths whose file key cannot grow a query, a fragment or
// extra segments, whatever escapes the URL carried.
#include <gtest/gtest.h>

#include <optional>

#include "desktop-core/kernel/media_path.h"
#include "desktop-core/net/request.h"

namespace desktop_core::net::media_gateway {
namespace {

TEST(MediaKey, EscapesStayInsideTheirSegment) {
  struct Case {
    std::string url;
    std::string api_path;
  };
  std::vector<Case> cases = {
      {"/_m%65dia/files/x%3Ftoken%3D1", "/api/app/files/x%3Ftoken=1"},
      {"app://corvane/_media/files/x%23frag", "/api/app/files/x%23frag"},
      {"app://corvane/_media/files/k%2F1/report.DOCX?mode=inline", "/api/app/files/k%2F1/report.DOCX?mode=inline"},
      {"/_media/files/a%20b/c.png", "/api/app/files/a%20b/c.png"},
      {"/_media/files/100%25.txt", "/api/app/files/100%25.txt"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = resolve_media_path(c.url, 0);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    EXPECT_EQ(t->api_path, c.api_path);
    auto url = request::api_url("https://corvane.app", t->api_path, {});
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(*url, "https://corvane.app" + c.api_path);
  }
}

TEST(MediaKey, TheQueryKeepsWidthAndModeReadAsAForm) {
  struct Case {
    std::string url;
    std::optional<std::string> api_path;  // none: refused
  };
  const Case cases[] = {
      {"/_media/files/a.png?w=%32%30&mode=inline&x=1", "/api/app/files/a.png?mode=inline&w=20"},
      {"/_media/files/a.png?mode=in%6Cine&&w=", "/api/app/files/a.png?mode=inline"},
      {"/_media/files/a.png?m%6Fde=text+", "/api/app/files/a.png"},
      {"/_media/files/a.png?w=1&note=%FF", std::nullopt},
      {"/_media/files/a.png?w=1&\xC3=1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = resolve_media_path(c.url, 0);
    ASSERT_EQ(t.ok(), c.api_path.has_value());
    if (t.ok()) {
      EXPECT_EQ(t->api_path, *c.api_path);
    } else {
      EXPECT_EQ(t.error().code, "invalid_media_path");
    }
  }
}

TEST(MediaKey, ControlCharactersAndTraversalAreRefused) {
  for (std::string url : {"/_media/files/a%0Ab", "/_media/files/a%00", "/_media/files/a%7F", "/_media/files/a%2F..%2Fb",
                          "/_media/files/", "/_media/files/a//b", "/_media/files/%2E%2E"}) {
    auto t = resolve_media_path(url, 0);
    ASSERT_FALSE(t.ok()) << url;
    EXPECT_EQ(t.error().code, "media_path_traversal") << url;
  }
}

}  // namespace
}  // namespace desktop_core::net::media_gateway
