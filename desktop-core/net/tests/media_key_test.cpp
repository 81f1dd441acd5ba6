// Media URLs become API paths whose file key cannot grow a query, a fragment or
// extra segments, whatever escapes the URL carried.
#include <gtest/gtest.h>

#include <optional>

#include "base/crypto.h"

#include "desktop-core/net/media_path.h"
#include "desktop-core/net/preview_path.h"
#include "desktop-core/net/request.h"

namespace desktop_core::net::media_gateway {
namespace {

// Each URL goes through both steps a real media request takes: resolve_media_path makes the API
// path and request::api_url turns it into the final address. `%65` in the prefix decodes to give
// `_media`, while in the key `%3F`, `%23`, `%2F` and `%25` must come out still escaped. `%3D` may
// come back as a plain `=`, which has no meaning inside a path.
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
    // A key that lost an escape would fail here too: a bare `?` or `#` would cut the path short
    // when the URL is read. Comparing the whole string also rules out a second round of escaping,
    // such as `%3F` turning into `%253F`.
    auto url = request::api_url("https://corvane.app", t->api_path, {});
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(*url, "https://corvane.app" + c.api_path);
  }
}

// The query is decoded, filtered and written again with `mode` before `w`. So
// `?w=%32%30&mode=inline&x=1` gives w=20, loses x and ends as `?mode=inline&w=20`. An empty `w` is
// dropped, and `text+` reads as `text` with a trailing space, which leaves no query at all.
TEST(MediaKey, TheQueryKeepsWidthAndModeReadAsAForm) {
  struct Case {
    std::string url;
    std::optional<std::string> api_path;  // none: refused
  };
  // The last two cases hold bytes that are not valid UTF-8, once as an escape in a value and once
  // raw in a name. Both sit in parameters that would be dropped anyway, yet the whole URL is
  // refused.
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

// The key is judged after decoding: `a%2F..%2Fb` becomes `a/../b` and `%2E%2E` becomes `..`. An
// escaped slash alone is no reason to refuse, as `k%2F1` passes in the first test.
TEST(MediaKey, ControlCharactersAndTraversalAreRefused) {
  for (std::string url : {"/_media/files/a%0Ab", "/_media/files/a%00", "/_media/files/a%7F", "/_media/files/a%2F..%2Fb",
                          "/_media/files/", "/_media/files/a//b", "/_media/files/%2E%2E"}) {
    auto t = resolve_media_path(url, 0);
    ASSERT_FALSE(t.ok()) << url;
    EXPECT_EQ(t.error().code, "media_path_traversal") << url;
  }
}

TEST(MediaPath, ResolvesFilesAndAvatars) {
  auto a = resolve_media_path(" app://corvane/_media/files/k%2F1/report.DOCX?mode=inline&x=1&w=20 ", 0);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->api_path, "/api/app/files/k%2F1/report.DOCX?mode=inline&w=20");
  EXPECT_EQ(a->extension, "docx");
  EXPECT_EQ(a->cache_key, base::crypto::sha256_hex(a->api_path));
  // The second argument goes into the avatar's key divided by 604800 and rounded down: 604800 * 3
  // + 5 gives 3, hence `#b=3` in the hashed text. The same avatar therefore gets a new cache key
  // each time that quotient rises.
  auto av = resolve_media_path("/_media/connectors/git-hub/avatar", 604800 * 3 + 5);
  ASSERT_TRUE(av);
  EXPECT_EQ(av->cache_key, base::crypto::sha256_hex("/api/app/connectors/git-hub/avatar#b=3"));
  struct Bad {
    const char* url;
    const char* code;
  } bad[] = {{"/_media/files/a/../b", "media_path_traversal"}, {"/_media/files//b", "media_path_traversal"},
             {"/_media/files/a%5Cb", "media_path_traversal"},  {"/_media/connectors/Bad/avatar", "invalid_media_path"},
             {"/_media/connectors/x/avatar?y=1", "invalid_media_path"}, {"/etc/passwd", "invalid_media_path"}};
  for (const auto& b : bad) {
    auto r = resolve_media_path(b.url, 0);
    ASSERT_FALSE(r) << b.url;
    EXPECT_EQ(r.error().code, b.code) << b.url;
  }
}

TEST(PreviewPath, PathsStayInsideThePreviewsFolder) {
  std::filesystem::path ql = "/cache/previews";
  // The API form and the `_media` form of one file must share a preview, so both give the same
  // path. The name ends in `.PDF`, which is not kept as the final extension here, so the source's
  // `.docx` is added; `Plan.KEY` and `c.doc` below keep theirs.
  auto p1 = preview_path(ql, "acc", "/api/app/files/k/f.docx", "report.PDF", 0);
  auto p2 = preview_path(ql, "acc", "/_media/files/k/f.docx", "report.PDF", 0);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(*p1, *p2);
  EXPECT_EQ(p1->filename(), "report.PDF.docx");
  EXPECT_EQ(p1->parent_path().parent_path(), ql / "acc");
  EXPECT_EQ(preview_path(ql, "acc", "/_media/files/k/f.bin", "Plan.KEY", 0)->filename(), "Plan.KEY");
  EXPECT_EQ(preview_path(ql, "acc", "/_media/files/k/f.docx", "a/b/c.doc", 0)->filename(), "c.doc");
  EXPECT_EQ(preview_path(ql, "acc", "/_media/files/k/f.txt", "notes.txt", 0).error().code, "quick_look_unsupported");
  EXPECT_EQ(preview_path(ql, "acc", "https://x/y.doc", "y.doc", 0).error().code, "quick_look_unsupported");
  // A name whose last part is empty, "." or ".." never names a folder.
  for (const char* n : {"", "dir/", ".", "..", "a/.."})
    EXPECT_EQ(preview_path(ql, "acc", "/_media/files/k/f.xlsx", n, 0)->filename(), "attachment.xlsx") << n;
  // The query counts towards the folder name, so a `?w=1` variant lands in another folder than the
  // plain file.
  auto w1 = preview_path(ql, "acc", "/_media/files/k/f.docx?w=1", "x.doc", 0);
  EXPECT_NE(w1->parent_path(), p1->parent_path());
}

}  // namespace
}  // namespace desktop_core::net::media_gateway
