/*
 * Feeds JSON values to `tool_output` and checks the text and images that come back, then tries
 * `truncate` and `read_image_file` directly. The first two tests run tables of cases, where an odd
 * or incomplete block must be passed over without an error. The file test works on real files in a
 * temporary folder, and the last test nests content deep enough to overflow the call stack if the
 * walk were recursive.
 */
#include "runner/drivers/tool_output.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace runner::drivers {
namespace {

using nlohmann::json;

TEST(ToolOutput, CollectsTextsInOrder) {
  struct Case { json in; std::string text; };
  const Case cases[] = {
      {json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}), "a\nb"},
      {"", ""},
      {nullptr, ""},
      {json::array({1, true, "x", nullptr, ""}), "1\ntrue\nx"},
      {{{"foo", 1}}, "{\"foo\":1}"},
      {{{"type", 7}, {"content", "inner"}}, "inner"},
      {{{"contentItems", json::array({{{"type", "inputText"}, {"text", "ci"}}})}}, "ci"},
      {{{"type", "other"}, {"text", ""}}, ""},
      {{{"type", "resource"}, {"resource", {{"text", "file body"}, {"uri", "file:///x"}}}}, "file body"},
      {{{"type", "resource"}}, ""},
      {{{"type", "resource_link"}, {"uri", "file:///y"}}, "file:///y"},
      {{{"type", "text"}, {"text", 5}}, ""},
  };
  // The limit of 1000 is far above every expected text here, so no row is changed by truncation.
  for (const auto& c : cases) {
    auto out = tool_output(c.in, 1000);
    EXPECT_EQ(out.text, c.text) << c.in.dump();
    EXPECT_TRUE(out.images.empty()) << c.in.dump();
  }
}

TEST(ToolOutput, Images) {
  // A `mime` of nullopt marks a row that must yield no image, as with an image URL that is not a
  // `data:` one.
  struct Case { json in; std::optional<std::string> mime; std::string data; };
  const Case cases[] = {
      {{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", "QUJD"}}}}, "image/jpeg", "QUJD"},
      {{{"type", "input_image"}, {"image_url", "data:image/webp;base64,AAAA"}}, "image/webp", "AAAA"},
      {{{"type", "input_image"}, {"image_url", "https://x/y.png"}}, std::nullopt, ""},
      {{{"type", "image"}, {"data", "Zg=="}, {"mimeType", 5}, {"mime_type", "image/gif"}}, "image/png", "Zg=="},
      {{{"type", "image"}, {"data", "Zg=="}, {"mime_type", "image/gif"}}, "image/gif", "Zg=="},
      {{{"type", "inputImage"}, {"imageUrl", "data:image/png;base64,QQ=="}}, "image/png", "QQ=="},
  };
  for (const auto& c : cases) {
    auto out = tool_output(c.in, 1000);
    EXPECT_EQ(out.text, "") << c.in.dump();
    if (!c.mime) {
      EXPECT_TRUE(out.images.empty()) << c.in.dump();
      continue;
    }
    // ASSERT and not EXPECT, because the lines below index `images[0]`.
    ASSERT_EQ(out.images.size(), 1u) << c.in.dump();
    EXPECT_EQ(out.images[0].mime_type, *c.mime);
    EXPECT_EQ(out.images[0].data, c.data);
    EXPECT_FALSE(out.images[0].omitted);
  }
  // One character more than the 4194304 that 3145728 bytes take in base64. The limit of 10 given
  // below applies to text and plays no part in the omission.
  json big = {{"type", "image"}, {"data", std::string(4194305, 'A')}};
  auto out = tool_output(big, 10);
  ASSERT_EQ(out.images.size(), 1u);
  EXPECT_TRUE(out.images[0].omitted);
  EXPECT_TRUE(out.images[0].data.empty());
}

TEST(ToolOutput, Truncate) {
  EXPECT_EQ(truncate("hello world", 5), "hello… [6 bytes truncated]");
  EXPECT_EQ(truncate("hello world", 0), "… [11 bytes truncated]");
  EXPECT_EQ(truncate("hello world", 11), "hello world");
  // "é" is two bytes: a limit inside it cuts before it.
  EXPECT_EQ(truncate("aé", 2), "a… [2 bytes truncated]");
  // The joining newline counts towards the limit: "abc\ndef" is 7 bytes, 5 are kept and 2
  // reported.
  EXPECT_EQ(tool_output(json::array({"abc", "def"}), 5).text, "abc\nd… [2 bytes truncated]");
}

TEST(ToolOutput, ReadImageFile) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("tool-output-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, size_t size) {
    // The stream is a temporary, so the file is flushed and closed before its path is returned.
    std::ofstream(dir / name, std::ios::binary) << std::string(size, 'x');
    return dir / name;
  };
  auto jpg = read_image_file(write("a.JPG", 3));
  ASSERT_TRUE(jpg);
  EXPECT_EQ(jpg->mime_type, "image/jpeg");
  EXPECT_EQ(jpg->data, "eHh4");
  EXPECT_FALSE(read_image_file(write("b.svg", 3)));
  EXPECT_FALSE(read_image_file(write("noext", 3)));
  EXPECT_FALSE(read_image_file(dir / "missing.png"));
  // Too large is not the same as unsupported: the image is still reported with its type, but
  // without data.
  auto big = read_image_file(write("c.png", kMaxImageFileBytes + 1));
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->omitted);
  EXPECT_TRUE(big->data.empty());
  std::filesystem::remove_all(dir);
}

TEST(ToolOutput, WalksDeepContentWithoutRecursion) {
  // Content blocks within content blocks, far deeper than any stack would take.
  json v = json::array({{{"type", "text"}, {"text", "bottom"}}});
  // Moving `v` into each wrapper avoids copying the whole tree built so far on every round.
  for (int i = 0; i < 200000; ++i)
    v = i % 2 ? json{{"content", std::move(v)}} : json{{"type", "resource"}, {"resource", json::array({std::move(v)})}};
  v = json::array({"top", std::move(v), "after"});
  EXPECT_EQ(tool_output(v, 1000).text, "top\nbottom\nafter");
}

}  // namespace
}  // namespace runner::drivers
