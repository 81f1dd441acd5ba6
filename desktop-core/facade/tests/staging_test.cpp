#include <fstream>

#include "desktop-core/facade/tests/fixture.h"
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

// The loop is run one handler at a time, and the composer read at each notice
// of the conversation as a window would: a retried file is announced only once
// it is uploading again, never while it still reads as failed.
struct RetryNotice : CoreFixture {};

TEST_F(RetryNotice, ARetriedFileIsAnnouncedOnceItIsUploadingAgain) {
  net::http::ClientOptions co;
  services->requests = net::request::Env{std::make_shared<net::request::ClientSlot>(io.get_executor(), co), clock};
  auto uploads = std::make_shared<net::transfer::UploadContext>();
  uploads->client = net::http::Client::make(io.get_executor(), co);
  uploads->pool = pool;
  services->uploads = uploads;
  start();
  auto who = shell_account("ada");
  who.origin = "https://127.0.0.1:1";  // refused at once: the upload fails without waiting
  who.account_key = desktop_core::account_key(who.origin, who.user_id);
  auto s = sign_in_as(who);
  ASSERT_TRUE(s);
  auto entered = s->activate_workspace("main", "w1");
  ASSERT_TRUE(entered.ok());
  auto area = (*entered)->staged;
  auto staged = area->stage_file("group:g1", "a.txt", "text/plain", 5, scope::StagedSource{});
  ASSERT_TRUE(staged.ok());
  ASSERT_TRUE(area->mark_upload_failed(staged->local_id, "offline"));
  auto rx = k()->ui->subscribe();
  auto f = start_call(MethodKind::kCommand, "conv.retryStagedAttachment",
                      json{{"workspaceId", "w1"}, {"convStreamId", "group:g1"}, {"localId", staged->local_id}});
  std::vector<std::string> seen;  // the file's status at each notice of the conversation
  auto end = std::chrono::steady_clock::now() + 10s;
  while (seen.empty() && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_one_for(2ms);
    while (auto got = rx.try_recv_or_closed()) {
      if (!*got) break;
      if ((*got->value)->topic == "conv:group:g1") seen.push_back(area->staged_for("group:g1").at(0).status);
    }
  }
  EXPECT_EQ(seen, std::vector<std::string>{"uploading"});
  auto answer = finish(f);
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  EXPECT_EQ(answer->data["status"], "failed");  // the file as the retry found it
  area->cancel_staged(staged->local_id);
}

}  // namespace
}  // namespace desktop_core::facade::tests
