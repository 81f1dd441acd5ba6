// Sending: the request rule per conversation kind, the mention form, and the
// preparation of long messages against the fake API (slot answers of every
// wrong shape included).
#include "desktop-core/messages/send.h"

#include "base/crypto.h"
#include "desktop-core/messages/preview.h"
#include "desktop-core/messages/tests/fixture.h"

namespace desktop_core::messages {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::MemoryFacts;

// The id is optional because a mention may lack one; MentionsJson checks that such a mention is
// sent with a null id.
MentionEntity mention(std::string kind, std::optional<std::string> id, std::string name, uint64_t offset,
                      uint64_t length) {
  MentionEntity m;
  m.kind = std::move(kind);
  m.id = std::move(id);
  m.name = std::move(name);
  m.offset = offset;
  m.length = length;
  return m;
}

OutboxItem message(std::string conv, std::string content = "hi") {
  OutboxItem m;
  m.conv_stream_id = std::move(conv);
  m.content = std::move(content);
  return m;
}

// The agent of s1 is found in meta and that of s2 in rows_by_conv, so both sources get used. The
// number as agent id and the slashes in a peer id are deliberate edge cases. Conversations absent
// from both maps, such as "session:unknown", make the lookups fail.
std::shared_ptr<MemoryFacts> known_facts() {
  auto f = std::make_shared<MemoryFacts>();
  f->meta["session:s1"] = json{{"agent", {{"id", "ag_1"}, {"name", "Helper"}}}};
  f->meta["session:numeric"] = json{{"agent", {{"id", 12}}}};
  f->rows_by_conv["session:s2"] = json{{"agent", {{"id", "ag_2"}}}};
  f->meta["direct:d1"] = json{{"peer", {{"user_id", "u_peer"}}}};
  f->meta["direct:slashed"] = json{{"peer", {{"user_id", "../u/x?y"}}}};
  return f;
}

// Offers two depths of test on one account: request builds the path and body without sending,
// while prepare runs send_message with real slot requests and uploads against the fake API.
class Send : public testing::Account {
 protected:
  Result<MessageRequest> request(const OutboxItem& m, std::shared_ptr<MemoryFacts> facts) {
    // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns
    // them. A capture would live in the lambda object, which a suspended coroutine can outlive.
    // The shared pointer in the frame also keeps the facts alive for the reference passed on.
    auto body = [](OutboxItem m, std::shared_ptr<MemoryFacts> facts) -> asio::awaitable<Result<MessageRequest>> {
      auto r = co_await message_request(m, *facts, "ws_1");
      co_return r;
    };
    return run(body(m, std::move(facts)));
  }
  // The message is taken by value, so a test can still compare its own copy with the result.
  // Without an argument, each call gets freshly built facts.
  Result<Prepared> prepare(OutboxItem m, std::shared_ptr<MemoryFacts> facts = known_facts()) {
    SendDeps deps{facts, uploads_, env_, scope_};
    return run(send_message(deps, std::move(m), "ws_1"));
  }
  // The list grows over the whole test in the order sent, so tests compare total counts and index
  // the latest request.
  std::vector<json> slot_requests() { return api_.requests_to("/api/app/uploads"); }

  std::shared_ptr<MemoryFacts> facts_ = known_facts();
};

TEST_F(Send, RequestPathAndBodyPerConversationKind) {
  struct Case {
    std::string conv;
    std::string path;
    json body;  // without content and attachment_ids, which every kind carries
  };
  // The range 0 to 3 is offset 0 plus length 3, and the kind "member" is sent as "user".
  json entities = json::array({json{{"type", "mention"}, {"start", 0}, {"end", 3}, {"data", {{"kind", "user"}, {"id", "u9"}}}}});
  // Groups and threads carry entities and the reply id; sessions and direct conversations leave
  // both out, though each case sets them on the message. A thread id splits at the first colon
  // after its group, so "thread:g1:root:7" gives group "g1" and root "root:7". A numeric agent id
  // stays a number.
  std::vector<Case> cases = {
      {"session:s1", "/api/app/sessions/s1/messages", {{"agent_id", "ag_1"}}},
      {"session:s2", "/api/app/sessions/s2/messages", {{"agent_id", "ag_2"}}},
      {"session:numeric", "/api/app/sessions/numeric/messages", {{"agent_id", 12}}},
      {"group:g1", "/api/app/groups/g1/messages", {{"entities", entities}, {"reply_to_id", "m0"}}},
      {"thread:g1:root:7", "/api/app/groups/g1/messages",
       {{"entities", entities}, {"reply_to_id", "m0"}, {"thread_root_id", "root:7"}}},
      {"direct:d1", "/api/app/direct-conversations/u_peer/messages", json::object()},
      // Ids reach the path as one segment, whatever they hold.
      {"group:a/b?c", "/api/app/groups/a%2Fb%3Fc/messages", {{"entities", entities}, {"reply_to_id", "m0"}}},
      {"direct:slashed", "/api/app/direct-conversations/..%2Fu%2Fx%3Fy/messages", json::object()},
  };
  for (auto& c : cases) {
    OutboxItem m = message(c.conv);
    m.entities = {mention("member", "u9", "Ann", 0, 3)};
    m.attachment_ids = {"a1"};
    m.reply_to = ReplyQuoteRef{"m0", "Ann", "user", "earlier"};
    auto got = request(m, facts_);
    ASSERT_TRUE(got.ok()) << c.conv << ": " << got.error().to_string();
    // Comparing whole bodies also fails on a field that should not be there, such as entities in a
    // session request.
    json want = c.body;
    want["content"] = "hi";
    want["attachment_ids"] = json::array({"a1"});
    EXPECT_EQ(got->path, c.path) << c.conv;
    EXPECT_EQ(got->body, want) << c.conv;
  }
}

TEST_F(Send, RequestRuleErrors) {
  struct Case {
    std::string conv;
    std::string code, message;
  };
  // "thread:g1" has no root and fails while the id is being split, whereas "thread::r" splits well
  // and fails later because its empty group id cannot be a path segment. An empty expected message
  // means that just the code and category are checked.
  std::vector<Case> cases = {
      {"nocolon", "invalid_conv", "unknown conversation `nocolon`"},
      {"channel:c1", "invalid_conv", "unknown conversation `channel:c1`"},
      {"thread:g1", "invalid_conv", "bad thread id"},
      {"session:unknown", "unknown_agent", "no agent for this session"},
      {"direct:nobody", "unknown_peer", "no peer for this conversation"},
      {"group:", "invalid_path_segment", ""},
      {"thread::r", "invalid_path_segment", ""},
  };
  for (auto& c : cases) {
    auto got = request(message(c.conv), facts_);
    ASSERT_FALSE(got.ok()) << c.conv;
    EXPECT_EQ(got.error().code, c.code) << c.conv;
    if (!c.message.empty()) EXPECT_EQ(got.error().message, c.message) << c.conv;
    EXPECT_EQ(got.error().category, ErrorCategory::kValidation) << c.conv;
  }
}

TEST(MentionsJson, ServerFormPerKind) {
  // The end is offset plus length, so 5 and 2 give 7. For "all" the given id is replaced by "all",
  // and a mention without an id is sent with null instead of being dropped.
  std::vector<MentionEntity> in = {mention("all", "whatever", "all", 0, 4), mention("member", "u1", "A", 5, 2),
                                   mention("member", std::nullopt, "B", 8, 2), mention("agent", "ag", "C", 11, 2),
                                   mention("agent", std::nullopt, "D", 14, 2)};
  json want = json::parse(R"([
    {"type":"mention","start":0,"end":4,"data":{"kind":"all","id":"all"}},
    {"type":"mention","start":5,"end":7,"data":{"kind":"user","id":"u1"}},
    {"type":"mention","start":8,"end":10,"data":{"kind":"user","id":null}},
    {"type":"mention","start":11,"end":13,"data":{"kind":"agent","id":"ag"}},
    {"type":"mention","start":14,"end":16,"data":{"kind":"agent","id":null}}])");
  EXPECT_EQ(mentions_json(in), want);
  EXPECT_EQ(mentions_json({}), json::array());
}

TEST_F(Send, BodyOf8000BytesIsQueuedAsItIsAndOneMoreByteConverts) {
  // Measure the body's fixed part, then fill the content up to the limit.
  OutboxItem probe = message("group:g1", "");
  auto base = request(probe, facts_);
  ASSERT_TRUE(base.ok());
  // Each "w" needs no JSON escape and adds exactly one byte to the body. With a fixed part of 60
  // bytes, for instance, 7,940 letters would reach 8,000. The limit thus applies to the whole
  // serialized body, not to the content alone.
  size_t fixed = base->body.dump().size();
  OutboxItem at = message("group:g1", std::string(8000 - fixed, 'w'));
  auto same = prepare(at);
  ASSERT_TRUE(same.ok()) << same.error().to_string();
  // At the limit the message comes back equal to what went in, with no preview and no slot
  // request.
  EXPECT_EQ(same->message, at);
  EXPECT_FALSE(same->preview);
  EXPECT_TRUE(slot_requests().empty());

  OutboxItem over = message("group:g1", std::string(8001 - fixed, 'w'));
  auto conv = prepare(over);
  ASSERT_TRUE(conv.ok()) << conv.error().to_string();
  ASSERT_TRUE(conv->preview);
  EXPECT_EQ(conv->message.content, build_send_request(over.content, {}).text);
  // The message had no files of its own, so the uploaded text is its one attachment, tied to the
  // preview by id.
  EXPECT_EQ(conv->message.attachment_ids, std::vector<std::string>{conv->preview->id});
  EXPECT_EQ(conv->preview->name, "message.md");
  EXPECT_EQ(conv->preview->mime_type, "text/markdown");
  // This is the size of the full text in bytes, not of the shortened content now in the message.
  EXPECT_EQ(conv->preview->size_bytes, over.content.size());
  EXPECT_EQ(conv->preview->url, "app://corvane/_media/files/" + conv->preview->id);

  auto sent = slot_requests();
  // One request in total also confirms that the message at the limit made none.
  ASSERT_EQ(sent.size(), 1u);
  json body = json::parse(sent[0]["body"].get<std::string>());
  json want_file = {{"name", "message.md"}, {"type", "text/markdown"}, {"size", over.content.size()}};
  EXPECT_EQ(body, (json{{"files", json::array({want_file})}, {"purpose", "attachment"},
                        {"target", {{"kind", "group"}, {"id", "g1"}}}}));
  // The full text is what storage received.
  json state = api_.control({{"op", "state"}});
  auto& stored = state["uploads"][conv->preview->id];
  EXPECT_EQ(stored["len"], over.content.size());
  // The hash shows that the stored bytes are the uncut text; a matching length alone would not.
  EXPECT_EQ(stored["sha256"], base::crypto::sha256_hex(over.content));
  EXPECT_EQ(stored["content_type"], "text/markdown");
}

TEST_F(Send, LongMessagesPerKindKeepOrFitTheirMentions) {
  // Bo starts at 5 + 9000 + 1 = 9006, far past the cut, while Ann lies inside it. Fitting
  // therefore has to keep one mention in place and name the other after the notice.
  std::string text = "@Ann " + std::string(9000, 'x') + " @Bo";
  std::vector<MentionEntity> ents = {mention("member", "u1", "Ann", 0, 4), mention("agent", "ag_1", "Bo", 9006, 3)};
  struct Case {
    std::string conv;
    bool fitted;
    json target;
  };
  // Only the thread sends entities, so only there are the mentions fitted to the preview. The
  // direct and session requests leave them out, and their messages keep the list as given with the
  // plain notice as text. A thread uploads to its group.
  std::vector<Case> cases = {
      {"thread:g1:r1", true, {{"kind", "group"}, {"id", "g1"}}},
      {"direct:d1", false, {{"kind", "direct"}, {"id", "u_peer"}}},
      {"session:s1", false, {{"kind", "agent"}, {"id", "ag_1"}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    OutboxItem m = message(c.conv, text);
    m.entities = ents;
    m.attachment_ids = {"earlier"};
    // The first request has nothing to wait for. Later ones would sleep on the test clock, which
    // moves when the test advances it, so the step has to come before prepare.
    if (i) {
      clock_->advance(std::chrono::milliseconds(550));  // slot requests keep 550 ms apart
    }
    auto got = prepare(m);
    ASSERT_TRUE(got.ok()) << c.conv << ": " << got.error().to_string();
    if (c.fitted) {
      auto fit = build_send_request(text, ents);
      EXPECT_EQ(got->message.content, fit.text) << c.conv;
      EXPECT_EQ(got->message.entities, fit.entities) << c.conv;
    } else {
      EXPECT_EQ(got->message.content, preview_notice(text)) << c.conv;
      EXPECT_EQ(got->message.entities, ents) << c.conv;
    }
    ASSERT_EQ(got->message.attachment_ids.size(), 2u) << c.conv;
    // Files already on the message keep their place, and the uploaded text is added after them.
    EXPECT_EQ(got->message.attachment_ids[0], "earlier");
    auto sent = slot_requests();
    ASSERT_EQ(sent.size(), i + 1);
    EXPECT_EQ(json::parse(sent[i]["body"].get<std::string>())["target"], c.target) << c.conv;
  }
}

// One bound for every message: at most 100 files, the long text's own file
// included. A short message used to pass with any number of ids.
TEST_F(Send, AttachmentLimitTargetAndUnbuildableRequests) {
  std::string long_text(9000, 'y');
  struct Case {
    bool long_text;
    size_t ids;
    std::optional<size_t> queued_ids;  // none: refused
  };
  // The long text's own file counts: 99 ids plus that file make 100 and pass, while 100 ids plus
  // it make 101 and are refused.
  std::vector<Case> cases = {
      {false, 100, 100},
      {false, 101, std::nullopt},
      {false, 1000, std::nullopt},
      {true, 99, 100},
      {true, 100, std::nullopt},
      {true, 101, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.long_text ? "long, " : "short, ") + std::to_string(c.ids) + " ids");
    OutboxItem m = message("group:g1", c.long_text ? long_text : "hi");
    // The ids name no real uploads; the limit depends on how many there are.
    for (size_t i = 0; i < c.ids; ++i) m.attachment_ids.push_back("a" + std::to_string(i));
    auto got = prepare(m);
    if (!c.queued_ids) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code, "too_many_attachments");
      EXPECT_EQ(got.error().message, "at most 100 files per message");
      EXPECT_EQ(got.error().category, ErrorCategory::kValidation);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->message.attachment_ids.size(), *c.queued_ids);
    EXPECT_EQ(got->preview.has_value(), c.long_text);
  }
  // The refused long messages add nothing to this count, so the limit is checked before any slot
  // is requested.
  EXPECT_EQ(slot_requests().size(), 1u);  // only the convertible long message uploaded

  // An agent whose id is not text can be posted to but has no upload target.
  auto no_target = prepare(message("session:numeric", long_text));
  ASSERT_FALSE(no_target.ok());
  EXPECT_EQ(no_target.error().code, "unknown_upload_target");
  EXPECT_EQ(no_target.error().message, "no upload target for `session:numeric`");

  // A request that cannot be built is queued as it is; the sender meets the error.
  for (std::string conv : {"session:unknown", "nocolon", "thread:g1"}) {
    OutboxItem m = message(conv, long_text);
    auto same = prepare(m);
    ASSERT_TRUE(same.ok()) << conv;
    EXPECT_EQ(same->message, m) << conv;
    EXPECT_FALSE(same->preview) << conv;
  }
  // Still one: neither the missing target nor the requests that cannot be built got as far as
  // asking for a slot.
  EXPECT_EQ(slot_requests().size(), 1u);
}

TEST_F(Send, SlotAnswersOfWrongShapesFailTheConversionAndLeaveTheMessage) {
  const std::string up = api_.storage_origin() + "/upload/";
  // The answer's body as text; "UP" stands for the storage's upload address.
  auto ok = [&](std::string body) {
    // Each search starts again from the beginning, so the loop ends only because the address
    // itself contains no capital "UP". "UPu_a" turns into the upload address followed by "u_a".
    for (size_t at = body.find("UP"); at != std::string::npos; at = body.find("UP")) body.replace(at, 2, up);
    json a = json::object();
    a["status"] = 200;
    a["body"] = json::parse(body);
    return a;
  };
  struct Case {
    const char* what;
    json answer;  // the scripted answer to the slot request
    std::string code, message;
  };
  const std::string no_address = "the server gave no upload address";
  const std::string no_id = "the server gave no attachment id";
  // The refusal carries the server's own error code, which must reach the caller unchanged instead
  // of turning into upload_slot_missing.
  json refused = json::object();
  refused["status"] = 400;
  refused["body"] = json::parse(R"({"error":{"code":"bad_files","message":"no"}})");
  // The address is checked before the id: a slot that is not even an object reports the missing
  // address. The huge number is about ten times the largest 64-bit integer, so the JSON library
  // holds it as a floating-point value, and that is not accepted as an id.
  std::vector<Case> cases = {
      {"answer not an object", ok("[]"), "upload_slot_missing", no_address},
      {"uploads not an array", ok(R"({"uploads":{}})"), "upload_slot_missing", no_address},
      {"empty uploads", ok(R"({"uploads":[]})"), "upload_slot_missing", no_address},
      {"slot not an object", ok(R"({"uploads":["x"]})"), "upload_slot_missing", no_address},
      {"upload_url not text", ok(R"({"uploads":[{"upload_url":5,"id":"i"}]})"), "upload_slot_missing", no_address},
      {"no id", ok(R"({"uploads":[{"upload_url":"UPu_a"}]})"), "upload_slot_missing", no_id},
      {"id a number past 64 bits", ok(R"({"uploads":[{"upload_url":"UPu_b","id":184467440737095516150}]})"),
       "upload_slot_missing", no_id},
      {"id null", ok(R"({"uploads":[{"upload_url":"UPu_c","id":null}]})"), "upload_slot_missing", no_id},
      {"refused request", refused, "bad_files", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    // The scripted answer serves one request, so each case sets its own just before prepare.
    api_.respond("POST", "/api/app/uploads", c.answer, 1);
    // A slot request that ends in an error is followed by the same gap, so the clock moves before
    // every case but the first.
    if (i) clock_->advance(std::chrono::milliseconds(550));
    OutboxItem m = message("group:g1", std::string(9000, 'q'));
    auto got = prepare(m);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().code, c.code) << c.what;
    if (!c.message.empty()) EXPECT_EQ(got.error().message, c.message) << c.what;
  }
  // A slot beyond the one file is ignored; the file_url may be absent.
  api_.respond("POST", "/api/app/uploads", ok(R"({"uploads":[{"upload_url":"UPu_d","id":"u_d"},{"upload_url":"UPu_e"}]})"), 1);
  clock_->advance(std::chrono::milliseconds(550));
  auto got = prepare(message("group:g1", std::string(9000, 'q')));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // The id comes from the first slot, and without a file_url the preview's url stays empty while
  // the send still succeeds.
  EXPECT_EQ(got->preview->id, "u_d");
  EXPECT_EQ(got->preview->url, "");
}

}  // namespace
}  // namespace desktop_core::messages
