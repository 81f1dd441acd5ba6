#include <fstream>

#include "desktop-core/facade/tests/net_fixture.h"

namespace desktop_core::facade::tests {
namespace {

using Staging = NetCore;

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

// Retrying a file that did not fail starts nothing; cancelling removes it,
// and cancelling what is not there still answers.
TEST_F(Staging, RetryAndCancel) {
  auto st = command("conv.stageAttachment",
                    json{{"convStreamId", "group:g1"}, {"files", json::array({file("a.txt", "alpha")})}});
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  auto up = settled();
  std::string local = up["staged"][0]["local_id"].get<std::string>();
  size_t slots = count("POST", "/api/app/uploads");
  auto retried = command("conv.retryStagedAttachment", json{{"convStreamId", "group:g1"}, {"localId", local}});
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(retried->data["status"], "uploaded");
  EXPECT_EQ(count("POST", "/api/app/uploads"), slots);
  auto unknown = command("conv.retryStagedAttachment", json{{"convStreamId", "group:g1"}, {"localId", "stg_x"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, "staged_attachment_not_found");
  for (const char* id : {local.c_str(), "stg_x"}) {
    auto c = command("conv.cancelStagedAttachment", json{{"convStreamId", "group:g1"}, {"localId", id}});
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->data, (json{{"cancelled", true}}));
  }
  EXPECT_EQ(staged()["staged"], json::array());
}

}  // namespace
}  // namespace desktop_core::facade::tests
