// Staged files and their upload: the staging area's limits and states, the
// batch rule (a failed slot request fails only its batch), outcomes written
// back as they finish, cancellation mid-upload, and upload targets.
#include "desktop-core/messages/staged_upload.h"

#include "desktop-core/messages/send.h"
#include "desktop-core/messages/tests/fixture.h"

namespace desktop_core::messages {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::MemoryFacts;
using namespace std::chrono_literals;

// Builds a source held in memory, as opposed to one read from a path. The bytes are const and
// shared, so copies of the source refer to the same string.
scope::StagedSource bytes_of(std::string s) {
  scope::StagedSource src;
  src.bytes = std::make_shared<const std::string>(std::move(s));
  return src;
}

TEST(StagingArea, SizeAndCountLimits) {
  scope::StagedRegistry area;
  // 419430400 is 400 × 1024 × 1024, so the limit is inclusive and one byte more is refused. The
  // check uses the declared size; the source here is empty.
  auto at_limit = area.stage_file("group:g", "big.bin", "", 419430400, bytes_of(""));
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->status, "uploading");
  EXPECT_EQ(at_limit->progress, 0);
  // The id is "stg_" followed by 32 lowercase hex digits, 36 characters together. The digit check
  // below starts at index 4 to skip the prefix.
  ASSERT_EQ(at_limit->local_id.size(), 36u);
  EXPECT_EQ(at_limit->local_id.substr(0, 4), "stg_");
  EXPECT_EQ(at_limit->local_id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  auto over = area.stage_file("group:g", "huge.bin", "", 419430401, bytes_of(""));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, "attachment_too_large");
  EXPECT_EQ(over.error().message, "attachment `huge.bin` exceeds 400 MB limit (419430401 bytes)");

  // 100 per conversation, whatever their state; another conversation counts apart.
  area.mark_upload_failed(at_limit->local_id, "boom");
  // The failed file still holds its place, so 99 more fill the conversation to 100 and the next
  // one is refused.
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(area.stage_file("group:g", "f", "", 1, bytes_of("x")).ok()) << i;
  auto hundred_first = area.stage_file("group:g", "f", "", 1, bytes_of("x"));
  ASSERT_FALSE(hundred_first.ok());
  EXPECT_EQ(hundred_first.error().code, "too_many_attachments");
  EXPECT_EQ(hundred_first.error().message, "cannot attach more than 100 files to a message");
  EXPECT_TRUE(area.stage_file("group:other", "f", "", 1, bytes_of("x")).ok());
  // The refused files, one too large and one too many, were never staged, and the other
  // conversation's file is not counted.
  EXPECT_EQ(area.staged_for("group:g").size(), 100u);
}

TEST(StagingArea, RetryCancelAndTakingForSend) {
  scope::StagedRegistry area;
  auto a = *area.stage_file("group:g", "a.png", "image/png", 3, bytes_of("abc"));
  auto b = *area.stage_file("group:g", "b.txt", "text/plain", 1, bytes_of("b"));
  auto c = *area.stage_file("group:h", "c.txt", "text/plain", 1, bytes_of("c"));

  ASSERT_TRUE(area.mark_upload_failed(a.local_id, "storage refused"));
  // Starting again after a failure reuses the same entry: the id and source stay, the status
  // returns to "uploading" and the old error is cleared.
  auto again = area.begin_upload(a.local_id);
  ASSERT_TRUE(again);
  auto retried = area.staged_for("group:g")[0];
  EXPECT_EQ(retried.local_id, a.local_id);
  EXPECT_EQ(retried.status, "uploading");
  EXPECT_FALSE(retried.error_message);
  EXPECT_EQ(*again->source.bytes, "abc");

  auto done = area.mark_uploaded(a.local_id, std::string("att_a"), std::string("app://corvane/_media/files/k"));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->progress, 100);
  EXPECT_EQ(done->status, "uploaded");

  // The message names the uploaded file and the one still uploading (no id yet), and c's id of another conversation.
  auto previews = area.take_staged_for_send("group:g", {"att_a", "att_b", "att_a"});
  // "att_b" matches nothing because b has no attachment id yet, and the repeated "att_a" gives one
  // preview. Taking removes just a, so b remains staged.
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0].id, "att_a");
  EXPECT_EQ(previews[0].name, "a.png");
  EXPECT_EQ(previews[0].url, "app://corvane/_media/files/k");
  EXPECT_EQ(area.staged_for("group:g").size(), 1u);

  // Cancelling stops the upload's token; a late outcome changes nothing.
  auto up = area.begin_upload(b.local_id);
  ASSERT_TRUE(up);
  EXPECT_TRUE(area.cancel_staged(b.local_id));
  EXPECT_TRUE(up->cancel.is_cancelled());
  EXPECT_FALSE(area.mark_uploaded(b.local_id, std::string("late"), std::nullopt));
  EXPECT_FALSE(area.mark_upload_failed(b.local_id, "late"));
  // The entry is gone once cancelled, so a new upload or a second cancel finds nothing. A worker
  // that finishes late cannot bring the file back.
  EXPECT_FALSE(area.begin_upload(b.local_id));
  EXPECT_FALSE(area.cancel_staged(b.local_id));
  EXPECT_TRUE(area.staged_for("group:g").empty());
  EXPECT_EQ(area.staged_for("group:h").size(), 1u);
  (void)c;
}

// The previews the send shows before it queues are the ones it then takes: one
// rule for both (the copy in the send handler took the first of two files with
// one id, the registry the later one).
TEST(StagingArea, ThePreviewsASendShowsAreTheOnesItTakes) {
  struct File {
    std::string conv, name;
    std::optional<std::string> attachment_id;  // none: still uploading
  };
  struct Case {
    const char* what;
    std::vector<File> staged;
    std::vector<std::string> ids;
    std::vector<std::string> names;  // the previews' names, in order
    size_t left;                     // files of "group:g" still staged after the take
  };
  // Previews follow the order of the message's ids, not that of staging. With two files under one
  // id, the later one gives the preview but both leave the staging area, hence 0 left. The last
  // case also has 0 because just "group:g" is counted; the file of "group:h" stays.
  std::vector<Case> cases = {
      {"in the message's order", {{"group:g", "a", "x"}, {"group:g", "b", "y"}}, {"y", "x"}, {"b", "a"}, 0},
      {"an id named twice gives one", {{"group:g", "a", "x"}}, {"x", "x"}, {"a"}, 0},
      {"a later file with the same id wins", {{"group:g", "old", "x"}, {"group:g", "new", "x"}}, {"x"}, {"new"}, 0},
      {"uploading and unnamed files stay", {{"group:g", "a", std::nullopt}, {"group:g", "b", "y"}}, {"y", "z"},
       {"b"}, 1},
      {"another conversation's file is not taken", {{"group:h", "a", "x"}}, {"x"}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scope::StagedRegistry area;
    for (const auto& f : c.staged) {
      auto one = area.stage_file(f.conv, f.name, "text/plain", 1, bytes_of("x"));
      ASSERT_TRUE(one.ok());
      if (f.attachment_id) ASSERT_TRUE(area.mark_uploaded(one->local_id, f.attachment_id, "app://corvane/_media/files/" + *f.attachment_id));
    }
    auto shown = area.previews_for("group:g", c.ids);
    // Asking for previews must not remove anything, so the total over both conversations is
    // unchanged until the take.
    EXPECT_EQ(area.staged_for("group:g").size() + area.staged_for("group:h").size(), c.staged.size());
    auto taken = area.take_staged_for_send("group:g", c.ids);
    EXPECT_EQ(shown, taken);
    std::vector<std::string> names;
    for (const auto& p : taken) names.push_back(p.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(area.staged_for("group:g").size(), c.left);
  }
}

TEST(SlotBody, ANameThatIsNotUtf8IsWrittenWithReplacements) {
  // The byte 0xff never occurs in valid UTF-8, and the JSON library's default dump throws on it. A
  // file name can hold such bytes, so the body has to be written with replacement instead.
  std::vector<json> files = {json{{"name", "bad\xff"}, {"size", 1}, {"type", ""}}};
  std::string body;
  EXPECT_NO_THROW(body = net::transfer::upload_slots_body(files, std::nullopt, std::string("attachment")));
  // The bad byte becomes U+FFFD, three bytes in UTF-8. With no target given, the key is left out,
  // not written as null.
  EXPECT_EQ(body, "{\"files\":[{\"name\":\"bad\xef\xbf\xbd\",\"size\":1,\"type\":\"\"}],\"purpose\":\"attachment\"}");
  // Splitting into batches gets the same bad name and must not throw either.
  EXPECT_NO_THROW(net::transfer::batch_files(files, std::nullopt, std::nullopt));
}

class Upload : public testing::Account {
 protected:
  std::vector<json> slot_requests() { return api_.requests_to("/api/app/uploads"); }
};

TEST_F(Upload, AFailedSlotRequestFailsItsBatchAndLaterBatchesGoOn) {
  // 150 files need two slot requests, one for 100 files and one for 50.
  std::vector<net::transfer::FileToUpload> files(150);
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].descriptor = json{{"name", "f" + std::to_string(i)}, {"size", 1}, {"type", "text/plain"}};
    files[i].attachment.content_type = "text/plain";
    files[i].attachment.bytes = "x";
  }
  json refused = json::object();
  refused["status"] = 400;
  refused["body"] = json::parse(R"({"error":{"code":"too_busy","message":"later"}})");
  // The refusal serves the first request alone, so the second batch gets the fake API's normal
  // answer.
  api_.respond("POST", "/api/app/uploads", refused, 1);
  // The arguments are passed by value because the coroutine is started here and waited for later.
  // Its frame owns the moved file list and the locals for as long as the upload runs.
  auto body = [](std::shared_ptr<net::transfer::UploadContext> ctx, net::request::Env env,
                 std::shared_ptr<scope::AccountScope> s,
                 std::vector<net::transfer::FileToUpload> files) -> asio::awaitable<Result<std::vector<net::storage::SlotResult>>> {
    std::optional<std::string> ws = std::string("ws_1");
    std::optional<json> target = json{{"kind", "group"}, {"id", "g"}};
    std::optional<std::string> purpose = std::string("attachment");
    auto r = co_await net::transfer::upload_attachments(ctx, env, s, ws, std::move(files), target, purpose);
    co_return r;
  };
  auto fut = start(body(uploads_, env_, scope_, std::move(files)));
  // The second batch sleeps until 550 ms have passed since the first request. The clock moves once
  // that sleeper is registered; moved too early, the step might not count towards the gap and the
  // upload would keep waiting.
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 20s));
  clock_->advance(std::chrono::milliseconds(550));
  auto out = std::move(*corvane_testing::get_within(fut, 30s));
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 150u);
  // Results keep the order of the files, so indexes 0 to 99 are the refused batch, each with the
  // server's error, and 100 to 149 are the uploaded one.
  for (size_t i = 0; i < 100; ++i) {
    ASSERT_FALSE((*out)[i].ok()) << i;
    EXPECT_EQ((*out)[i].error().code, "too_busy") << i;
  }
  for (size_t i = 100; i < 150; ++i) ASSERT_TRUE((*out)[i].ok()) << i << ": " << (*out)[i].error().to_string();
  auto sent = slot_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[1]["body"].get<std::string>())["files"].size(), 50u);
}

TEST_F(Upload, StagedUploadWritesEachOutcomeAndACancelledFileEndsSilently) {
  auto ws = scope::EnteredWorkspace::make("ws_1", base::async::CancellationToken());
  auto area = ws->staged;
  // Subscribing before the upload starts means that none of its events are missed when they are
  // counted at the end.
  auto ui = kernel_->shared()->ui->subscribe();
  auto a = *area->stage_file("group:g", "a.txt", "", 5, bytes_of("hello"));
  auto dir = dir_.path() / "a-directory";
  std::filesystem::create_directories(dir);
  // A directory is given as the source, so reading it fails for this file alone while its
  // neighbours go on.
  scope::StagedSource d;
  d.path = dir;
  auto b = *area->stage_file("group:g", "dir", "text/plain", 0, d);
  auto c = *area->stage_file("group:g", "c.txt", "text/plain", 5, bytes_of("world"));
  // c's PUT never gets an answer until it is cancelled.
  json hang = json::object();
  hang["hang"] = true;
  // Slots are numbered in the order of the files: a gets upl_1, the directory upl_2 and c upl_3.
  api_.respond("PUT", "/upload/upl_3", hang, 1, "storage");

  json target = {{"kind", "group"}, {"id", "g"}};
  // "stg_gone" was never staged. It is passed over without an error and takes no slot, which is
  // why the request lists three files for four ids.
  std::vector<std::string> ids = {a.local_id, "stg_gone", b.local_id, c.local_id};
  auto task = start(run_staged_upload(UploadDeps{uploads_, env_}, scope_, area, "ws_1", "group:g", target, ids));
  // Waits for the first two outcomes and also for c's PUT to reach storage. Cancelling sooner
  // could stop c before its transfer began, which is not the case under test.
  auto settled = [&] {
    auto list = area->staged_for("group:g");
    return list.size() == 3 && list[0].status == "uploaded" && list[1].status == "failed" &&
           !api_.requests_to("/upload/upl_3", "storage").empty();
  };
  ASSERT_TRUE(corvane_testing::eventually(settled, 20s));
  EXPECT_TRUE(area->cancel_staged(c.local_id));
  // The task has to end although c's PUT was never answered; the cancel is what releases it.
  corvane_testing::get_within(task, 20s);

  auto list = area->staged_for("group:g");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].attachment_id, "upl_1");
  EXPECT_EQ(list[0].preview_url, "app://corvane/_media/files/upl_1");
  EXPECT_EQ(list[0].progress, 100);
  // The failure keeps its reason on the staged file, and its progress is back at 0. The successful
  // file beside it is unaffected.
  EXPECT_EQ(list[1].error_message, "not a regular file");
  EXPECT_EQ(list[1].progress, 0);
  // The empty type goes out as application/octet-stream.
  auto puts = api_.requests_to("/upload/upl_1", "storage");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["headers"]["content-type"], "application/octet-stream");
  // One draft_changed per outcome of a file still staged; none for the cancelled one.
  int drafts = 0;
  // The events are drained after the task has finished, so both outcomes have been published by
  // then. Other kinds and topics are passed over.
  while (auto got = ui.try_recv_or_closed()) {
    if (!got->value) break;
    const auto& item = *got->value;
    if (item->event.kind == ui_events::UiEventKind::kDraftChanged && item->topic == "conv:group:g") ++drafts;
  }
  EXPECT_EQ(drafts, 2);
  bool logged = false;
  // The log line adds the error code file_unreadable, which the staged file's own message leaves
  // out.
  for (auto& l : sink_->all()) logged |= l == "desktop_core: upload failed: file_unreadable not a regular file";
  EXPECT_TRUE(logged);
  auto body = json::parse(slot_requests().at(0)["body"].get<std::string>());
  EXPECT_EQ(body["files"].size(), 3u);
  EXPECT_EQ(body["purpose"], "attachment");
  EXPECT_EQ(body["target"], target);
}

TEST_F(Upload, TargetsOfEachConversationKind) {
  auto facts = std::make_shared<MemoryFacts>();
  facts->meta["session:s1"] = json{{"agent", {{"id", "ag_1"}}}};
  facts->meta["session:s2"] = json{{"agent", {{"id", 7}}}};
  facts->meta["direct:d1"] = json{{"peer", {{"user_id", "u_2"}}}};
  struct Case {
    std::string conv;
    json target;  // null: unknown_upload_target
  };
  // A thread uploads to its group but still needs a root, so "thread:g2" has no target. A session
  // needs an agent id that is text, so the number 7 gives none. "group:" resolves to an empty id
  // here, whereas building a message request for it fails.
  std::vector<Case> cases = {
      {"group:g1", {{"kind", "group"}, {"id", "g1"}}},
      {"group:", {{"kind", "group"}, {"id", ""}}},
      {"thread:g2:root", {{"kind", "group"}, {"id", "g2"}}},
      {"thread:g2", nullptr},
      {"session:s1", {{"kind", "agent"}, {"id", "ag_1"}}},
      {"session:s2", nullptr},
      {"session:none", nullptr},
      {"direct:d1", {{"kind", "direct"}, {"id", "u_2"}}},
      {"direct:nobody", nullptr},
      {"topic:x", nullptr},
      {"plain", nullptr},
  };
  for (auto& c : cases) {
    // The facts are passed as a shared pointer held by the coroutine frame, so the reference given
    // to resolve_upload_target stays valid while it is suspended.
    auto body = [](std::shared_ptr<MemoryFacts> f, std::string conv) -> asio::awaitable<Result<json>> {
      auto r = co_await resolve_upload_target(*f, "ws_1", conv);
      co_return r;
    };
    auto got = run(body(facts, c.conv));
    // A null target marks a failing case. Unknown kinds, ids without a colon and missing facts all
    // give the same code, with the conversation named in the message.
    if (c.target.is_null()) {
      ASSERT_FALSE(got.ok()) << c.conv;
      EXPECT_EQ(got.error().code, "unknown_upload_target");
      EXPECT_EQ(got.error().message, "no upload target for `" + c.conv + "`");
    } else {
      ASSERT_TRUE(got.ok()) << c.conv;
      EXPECT_EQ(*got, c.target) << c.conv;
    }
  }
}

}  // namespace
}  // namespace desktop_core::messages
