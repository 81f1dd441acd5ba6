#include <fstream>

#include "desktop-core/facade/tests/net_fixture.h"

namespace desktop_core::facade_test {
namespace {

using Staging = NetCore;

json file(const std::string& name, const std::string& text) {
  return json{{"name", name}, {"mimeType", "text/plain"}, {"data", base::base64::encode(text)}};
}

// A failure at the third file leaves the first two staged: they upload like
// any others instead of waiting "uploading" for good.
TEST_F(Staging, FilesStagedBeforeAFailureStillUpload) {
  auto big = dir_.path() / "big.bin";
  {
    std::ofstream f(big);
  }
  std::filesystem::resize_file(big, 419430401);  // one byte over the limit, sparse
  auto r = command("conv.stageAttachment",
                   json{{"convStreamId", "group:g1"},
                        {"files", json::array({file("a.txt", "alpha"), file("b.txt", "beta"),
                                               json{{"name", "big.bin"}, {"localPath", big.string()}}})}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "attachment_too_large");
  auto after = settled();
  ASSERT_EQ(after["staged"].size(), 2u) << after.dump();
  for (const auto& s : after["staged"]) EXPECT_EQ(s["status"], "uploaded") << s.dump();
  EXPECT_EQ(count("POST", "/api/app/uploads"), 1u);
}

TEST_F(Staging, TooManyFilesStagesNone) {
  json files = json::array();
  for (int i = 0; i < 101; ++i) files.push_back(file("f" + std::to_string(i), "x"));
  auto r = command("conv.stageAttachment", json{{"convStreamId", "group:g1"}, {"files", files}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "cannot attach more than 100 files to a message");
  EXPECT_EQ(staged()["staged"], json::array());
  auto none = command("conv.stageAttachment", json{{"convStreamId", "group:g1"}, {"files", "nope"}});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->data, json::array());
}

}  // namespace
}  // namespace desktop_core::facade_test
