/*
 * Exercises the kernel's small building blocks one at a time, with no kernel started: the event
 * bus, the argument and attachment readers, request records, card walking, log filtering and
 * copying, and the JSON helpers. Each test builds its inputs in place and compares results by
 * value, so the tests share no state. One bus test alone needs an executor: it runs reader
 * coroutines on local io_contexts and collects their results through futures. One attachment test
 * alone touches the disk, in a randomly named temporary folder that it removes at its end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/crypto.h"
#include "desktop-core/kernel/args.h"
#include "desktop-core/kernel/bus.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/request.h"

namespace desktop_core {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

TEST(Bus, DropsStaleEventsAndReportsLag) {
  asio::io_context io2;  // outlives the bus, whose end wakes the reader still waiting there
  auto gen = std::make_shared<std::atomic<uint64_t>>(1);
  // The bus belongs to generation 1 and shares the counter with the test. While the counter still
  // reads 1 its events go out; once the counter moves on they are dropped.
  bus::Bus b(1, gen);
  b.publish("t", bus::Resumed{});  // nobody listens: gone
  auto rx = b.subscribe();
  // The reader's queue keeps the newest 256 events. Of 300 published before it reads, 300 - 256 =
  // 44 are lost, so the oldest one left is t44.
  for (int i = 0; i < 300; ++i) b.publish("t" + std::to_string(i), bus::WorkspaceEntered{"w" + std::to_string(i)});
  asio::io_context io;
  auto read = [](bus::Receiver& r) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    // The first recv reports only how many events were missed; the 256 that are left follow in the
    // order they were published.
    auto first = co_await r.recv();
    got.push_back("lagged " + std::to_string(first.lagged()));
    for (int i = 0; i < 256; ++i) {
      auto m = co_await r.recv();
      got.push_back((*m.value)->trace_id);
    }
    co_return got;
  };
  auto f = asio::co_spawn(io, read(rx), asio::use_future);
  // run returns once the coroutine has ended, so the get below finds its result ready and does not
  // block.
  io.run();
  auto got = f.get();
  EXPECT_EQ(got.front(), "lagged 44");
  EXPECT_EQ(got[1], "t44");
  EXPECT_EQ(got.back(), "t299");
  gen->store(2);  // the scope closed: what it publishes now reaches nobody
  auto rx2 = b.subscribe();
  b.publish("late", bus::Resumed{});
  auto pending = [](bus::Receiver& r) -> asio::awaitable<bool> {
    auto m = co_await r.recv();
    co_return m.value.has_value();
  };
  auto f2 = asio::co_spawn(io2, pending(rx2), asio::use_future);
  // poll, not run: it carries the reader as far as its wait and then returns, although the reader
  // still has nothing to read.
  io2.poll();
  EXPECT_NE(f2.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
}

TEST(Bus, DescribesEventsForTheTrace) {
  // Only the sizes of the two lists reach the trace text, not their rows. Clearing read further
  // down turns Some(3) into None.
  bus::InboxChanged inbox{"w1", std::make_shared<const std::vector<json>>(20), std::make_shared<const std::vector<json>>(3)};
  EXPECT_EQ(bus::describe(inbox), "InboxChanged(w1, 20 rows, deliveries Some(3))");
  inbox.read.reset();
  EXPECT_EQ(bus::describe(inbox), "InboxChanged(w1, 20 rows, deliveries None)");
  // The hint's text field stays out of the trace; just the stream id and the type are shown.
  EXPECT_EQ(bus::describe(bus::HintReceived{json{{"type", "x"}, {"conv_stream_id", "c"}, {"text", "t"}}}),
            R"(HintReceived(conv_stream_id="c" type="x"))");
  // A hint that is not an object has no fields to show. It gives empty parentheses and no error,
  // so tracing cannot fail on odd input.
  EXPECT_EQ(bus::describe(bus::HintReceived{json::array()}), "HintReceived()");
  EXPECT_EQ(bus::describe(bus::Resumed{}), "Resumed");
  EXPECT_EQ(bus::describe(bus::WriteSucceeded{"/p", std::nullopt}), R"(WriteSucceeded { path: "/p", workspace_id: None })");
}

TEST(Args, KeyRuleAndWorkspaceSources) {
  // The camelCase key is present but empty, and that is enough to hide W2: the lookup fails
  // instead of falling back to the twin.
  json args{{"workspaceId", ""}, {"workspace_id", "W2"}};
  CallerContext none{"main", std::nullopt, std::nullopt, ""};
  EXPECT_EQ(args::workspace_id(none, args, nullptr).error().message, "workspaceId is required");
  EXPECT_EQ(*args::workspace_id(none, json{{"workspace_id", "W2"}}, nullptr), "W2");
  // An empty workspace id in the caller's context counts as given, unlike an empty one in the
  // arguments above: the result is an empty text, not an error.
  CallerContext empty_ws{"main", std::nullopt, std::string(), ""};
  EXPECT_EQ(*args::workspace_id(empty_ws, json::object(), nullptr), "");
  // A number is not turned into text: the value 5 reads as if the key were missing.
  EXPECT_EQ(args::required_str(json{{"sessionId", 5}}, "sessionId", "session_id").error().message,
            "missing `sessionId`");
  EXPECT_EQ(*args::optional_str(json{{"session_id", "s"}}, "sessionId", "session_id"), "s");
}

// The text, flag and raw readers keep one key rule: a camelCase key that is
// present hides its snake_case twin, whatever its value; the twin counts only
// when the camelCase key is absent.
TEST(Args, EveryReaderKeepsTheOneKeyRule) {
  struct Case {
    json params;
    std::optional<std::string> text;  // optional_str
    std::string plain;                // plain_text
    std::optional<bool> toggle;       // optional_flag
    bool raw_is_snake;                // param found the twin
  };
  // Null, a wrong type and an empty text all read as no text, and only a real boolean reads as a
  // flag. In the fifth row aB is null and hides a_b, so the flag is unset although a_b is true.
  const Case cases[] = {
      {json{{"aB", "x"}, {"a_b", "y"}}, "x", "x", std::nullopt, false},
      {json{{"a_b", "y"}}, "y", "y", std::nullopt, true},
      {json{{"aB", 5}, {"a_b", "y"}}, std::nullopt, "", std::nullopt, false},
      {json{{"aB", ""}, {"a_b", "y"}}, std::nullopt, "", std::nullopt, false},
      {json{{"aB", nullptr}, {"a_b", true}}, std::nullopt, "", std::nullopt, false},
      {json{{"aB", false}, {"a_b", true}}, std::nullopt, "", false, false},
      {json{{"a_b", true}}, std::nullopt, "", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(args::optional_str(c.params, "aB", "a_b"), c.text) << c.params;
    EXPECT_EQ(args::required_str(c.params, "aB", "a_b").ok(), c.text.has_value()) << c.params;
    EXPECT_EQ(args::plain_text(c.params, "aB", "a_b"), c.plain) << c.params;
    EXPECT_EQ(args::optional_flag(c.params, "aB", "a_b"), c.toggle) << c.params;
    // flag turns an unset toggle into false, so only optional_flag can tell "not given" from
    // "given as false".
    EXPECT_EQ(args::flag(c.params, "aB", "a_b"), c.toggle.value_or(false)) << c.params;
    const json* raw = args::param(c.params, "aB", "a_b");
    ASSERT_NE(raw, nullptr) << c.params;
    // param returns a pointer into the params themselves, so its address tells which of the two
    // keys was found. Comparing values could not tell them apart if both were equal.
    EXPECT_EQ(raw == &c.params.at("a_b"), c.raw_is_snake) << c.params;
  }
  // Params that are no object have no keys to read, even when they are an array or a text holding
  // the key's own name.
  for (const json& nothing : {json::object(), json::array({"aB"}), json("aB"), json()}) {
    EXPECT_EQ(args::param(nothing, "aB", "a_b"), nullptr) << nothing;
    EXPECT_FALSE(args::optional_str(nothing, "aB", "a_b")) << nothing;
  }
  // Without a twin, only the one key is read.
  EXPECT_EQ(args::param(json{{"", 1}}, "aB"), nullptr);
  // any_string accepts an empty text as a value, where optional_str in the table above reads one
  // as none.
  EXPECT_EQ(*args::any_string(json{{"q", ""}}, "q"), "");
}

TEST(Args, Attachments) {
  // The text AAE= is base64 for the two bytes 0 and 1, hence the size of 2. With no type given,
  // the general binary type is filled in.
  auto two = args::attachment(json{{"name", "a.bin"}, {"data", "AAE="}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size_bytes, 2u);
  EXPECT_EQ(two->mime_type, "application/octet-stream");
  // The length 2 is passed because the first byte is zero: built from the literal alone, the
  // string would end there and be empty.
  EXPECT_EQ(*std::get<args::AttachmentContent>(two->source).bytes, std::string("\0\1", 2));
  // The same data without its closing padding sign is refused, so the base64 must be complete.
  EXPECT_EQ(args::attachment(json{{"name", "a"}, {"data", "AAE"}}).error().code, "invalid_file_data");
  EXPECT_EQ(args::attachment(json{{"name", "a"}}).error().message, "`a` has neither a path nor data");
  EXPECT_EQ(args::attachment(json{{"data", "AAE="}}).error().message, "missing `name`");

  auto dir = std::filesystem::temp_directory_path() / ("dc-args-" + base::crypto::random_hex(6));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "f.txt").string();
  { std::ofstream(file) << "hello"; }
  // The link leads to a regular file. Its refusal further down therefore shows that the path
  // itself is judged and not what it points to.
  std::filesystem::create_symlink(file, dir / "link");
  // The data is not valid base64 and would be refused by itself, so success with 5 bytes, the
  // length of "hello", shows that it did not count.
  auto ok = args::attachment(json{{"name", "f"}, {"localPath", file}, {"data", "!!"}});  // the file wins
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size_bytes, 5u);
  EXPECT_EQ(args::attachment(json{{"name", "d"}, {"local_path", dir.string()}}).error().message,
            "`d`: not a regular file");
  EXPECT_EQ(args::attachment(json{{"name", "l"}, {"localPath", (dir / "link").string()}}).error().message,
            "`l`: not a regular file");
  // The wording after the name is the system's own text for ENOENT.
  EXPECT_EQ(args::attachment(json{{"name", "m"}, {"localPath", (dir / "missing").string()}}).error().message,
            "`m`: No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(RequestRecord, DefaultsHeadersAndCards) {
  auto r = ApiRequest::post("/p");
  EXPECT_EQ(r.timeout, std::chrono::seconds(30));
  EXPECT_TRUE(r.reauth_on_unauthorized);
  // header returns the request, so calls can be chained, and replaces an earlier value of the same
  // name: x ends as 2.
  r.header("x", "1").header("x", "2").accept_event_stream();
  EXPECT_EQ(r.headers.at("x"), "2");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.headers.at("accept"), "text/event-stream");

  // The number 1 is not text, so that node adds nothing, but its child b still counts. A tab's own
  // html, "no", is left out while the tab's children are walked, which adds c last.
  json card = json::parse(R"({"type":"box","children":[{"type":"html","html":"a"},{"type":"html","html":1,
      "children":[{"type":"html","html":"b"}]}],"tabs":[{"type":"html","html":"no","children":[{"type":"html","html":"c"}]}]})");
  // The views refer to text held by the card, so the card must outlive them.
  std::vector<std::string_view> out;
  cards::collect_html(card, out);
  EXPECT_EQ(out, (std::vector<std::string_view>{"a", "b", "c"}));
  // A card nested far deeper than any stack would allow.
  json deep = json::object();
  json* cur = &deep;
  // With 100,000 levels, a walk that called itself once for each level would run out of stack. The
  // test passes only if the walk keeps its own list of the nodes still to visit.
  for (int i = 0; i < 100000; ++i) {
    (*cur)["children"] = json::array({json::object()});
    // The pointer stays valid because each array is set once, with its single element, and does
    // not grow afterwards.
    cur = &(*cur)["children"][0];
  }
  (*cur)["type"] = "html";
  (*cur)["html"] = "leaf";
  out.clear();
  cards::collect_html(deep, out);
  EXPECT_EQ(out, std::vector<std::string_view>{"leaf"});
  // changed_value gives its first argument only if it differs from the second: two equal texts
  // give none, and a text against no value gives the text.
  EXPECT_EQ(changed_value(std::string("a"), std::string("a")), std::nullopt);
  EXPECT_EQ(changed_value(std::string("a"), std::nullopt), "a");
  // No quote becomes an explicit JSON null.
  EXPECT_EQ(reply_quote_json(std::nullopt), json(nullptr));
}

// Feeds prepared lines to the log copy. The index keeps the place, so each line is given once, and
// an empty optional marks the end.
class Lines final : public diagnostics::LineSource {
 public:
  std::vector<std::string> lines;
  size_t i = 0;
  base::Result<std::optional<std::string>> next_line() override {
    if (i == lines.size()) return std::optional<std::string>();
    return std::optional<std::string>(lines[i++]);
  }
};
// Gathers the written bytes in memory. Its write cannot report a failure, so a failed copy in the
// test must have another cause.
class Sink final : public diagnostics::EntryWriter {
 public:
  std::string out;
  base::Result<void> write(std::string_view b) override {
    out.append(b);
    return base::ok();
  }
};

TEST(CoreLog, FilterAndLogCopy) {
  // The loggers have no sink: whether an entry is enabled depends on its level and target alone.
  CoreLogger debug(LogLevel::kDebug, nullptr), info(LogLevel::kInfo, nullptr);
  EXPECT_TRUE(debug.enabled(LogLevel::kDebug, "desktop_core::scope"));
  EXPECT_FALSE(info.enabled(LogLevel::kDebug, "desktop_core::scope"));
  // Targets outside the core do not follow the logger's own level: hyper::client is refused at
  // info even by the debug logger, and passes at error. The target desktop_cor below lacks one
  // letter and counts as outside too.
  EXPECT_FALSE(debug.enabled(LogLevel::kInfo, "hyper::client"));
  EXPECT_TRUE(info.enabled(LogLevel::kError, "hyper::client"));
  EXPECT_FALSE(debug.enabled(LogLevel::kInfo, "desktop_cor"));

  Lines in;
  for (int i = 0; i < 250; ++i) in.lines.push_back("t ERROR line " + std::to_string(i) + "\n");
  in.lines.push_back("ERROR at start\n");
  in.lines.push_back("bad \xff byte WARN \n");
  Sink sink;
  std::deque<std::string> recent;
  // Returns each line as it came, so the checks below see only what the copy itself changes.
  auto redact = [](std::string_view s) { return std::string(s); };
  ASSERT_TRUE(diagnostics::copy_log_lines(in, sink, recent, redact));
  // recent keeps the last 200 lines with a warning or error level. "ERROR at start" has nothing
  // before its level and is not counted, though it is still written out. So 250 + 1 lines count,
  // and the first one kept is number 251 - 200 = 51.
  EXPECT_EQ(recent.size(), 200u);
  EXPECT_EQ(recent.front(), "t ERROR line 51\n");
  // The byte 0xff cannot occur in UTF-8. It is replaced by U+FFFD, whose three bytes are ef bf bd,
  // so the kept lines are valid text.
  EXPECT_EQ(recent.back(), "bad \xef\xbf\xbd byte WARN \n");
  EXPECT_NE(sink.out.find("ERROR at start"), std::string::npos);
}

}  // namespace
}  // namespace desktop_core

#include "desktop-core/kernel/json_helpers.h"

namespace desktop_core {
namespace {

TEST(JsonHelpers, MatchExactlyAndWalkInOrder) {
  using namespace json_helpers;
  // Only an object whose id is the text w1 matches: a bare text w1 and an object with the number 1
  // do not.
  std::vector<json> items{json("w1"), json{{"id", 1}}, json{{"id", "w1"}}};
  EXPECT_TRUE(any_has_id(items, "w1"));
  EXPECT_FALSE(any_has_id({json("w1"), json{{"id", 1}}}, "w1"));
  EXPECT_FALSE(any_has_id({}, "x"));
  // Kinds are compared to the letter, so "Direct" and "direct " with its blank are passed over, as
  // is the row without a peer. Two rows fit, and the first of them, with n of 1, is the answer.
  std::vector<json> rows{json{{"kind", "Direct"}, {"peer", {{"user_id", "u"}}}},
                         json{{"kind", "direct "}, {"peer", {{"user_id", "u"}}}}, json{{"kind", "direct"}},
                         json{{"kind", "direct"}, {"peer", {{"user_id", "u"}}}, {"n", 1}},
                         json{{"kind", "direct"}, {"peer", {{"user_id", "u"}}}, {"n", 2}}};
  ASSERT_TRUE(find_direct_row(rows, "u"));
  EXPECT_EQ((*find_direct_row(rows, "u"))["n"], 1);
  std::vector<StagedAttachment> staged(3);
  staged[0].local_id = "stg_a";
  staged[1].local_id = "stg_b";
  staged[2].local_id = "stg_c";
  EXPECT_EQ(staged_attachment_ids(staged), (std::vector<std::string>{"stg_a", "stg_b", "stg_c"}));
  // The search uses up the list. Finding stg_b removes stg_a and stg_b and leaves one entry, and
  // the miss below removes that one too. A caller that still needs the entries passed over must
  // copy them before it searches.
  EXPECT_EQ(find_staged_attachment(staged, "stg_b")->local_id, "stg_b");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_FALSE(find_staged_attachment(staged, "nope"));
  EXPECT_TRUE(staged.empty());
  std::vector<json> reactions{json{{"emoji", "+1"}, {"by", json::array()}}, json{{"emoji", "+1"}, {"by", {"u"}}},
                              json{{"emoji", "+1"}, {"by", {{{"id", "u"}}}}}};
  // Entries with the same emoji are searched until one names the user. Only an object with the id
  // u counts as naming them; the bare text u in the second entry does not, as the next check
  // shows.
  EXPECT_TRUE(reacted_by(reactions, "+1", "u"));
  EXPECT_FALSE(reacted_by({reactions[0], reactions[1]}, "+1", "u"));
  // Null values are left out, a text goes in as it is, and other values go in as compact JSON. The
  // pairs come in key order, whatever order they were written in.
  auto pairs = json_query_pairs(json{{"limit", 20}, {"q", "a b"}, {"x", nullptr}, {"ids", {"a", "b"}}});
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                       {"ids", R"(["a","b"])"}, {"limit", "20"}, {"q", "a b"}}));
}

TEST(PageTexts, RowsOfAPage) {
  using json_helpers::MessageRow;
  // The messages module's markup removal stands in as: drop '*'.
  auto plain = [](std::string_view c) {
    std::string out;
    for (char ch : c)
      if (ch != '*') out.push_back(ch);
    return out;
  };
  auto row = [](std::optional<int64_t> seq, std::string id, std::string text, std::string author,
                std::string message_json, int64_t created) {
    return MessageRow{seq, std::move(id), std::move(text), std::move(author), std::move(message_json), created};
  };
  struct Case {
    const char* name;
    const char* message;
    // None means that the message gives no row at all; a message without text still gives a row,
    // with empty fields.
    std::optional<MessageRow> want;
  };
  // In the first message the stars go and the blanks are trimmed, which leaves "hi". Files then
  // come before images although the JSON lists the images first, and the file whose name is 7 adds
  // nothing. Further down, 9223372036854775808 is one more than the largest signed 64-bit number,
  // so that seq is left unset and does not wrap round.
  const Case cases[] = {
      {"text, attachments in order, name before alt",
       R"({"id":"m1","seq":3,"created_at":5,"content":" **hi** ","sender":{"kind":"agent","id":"a","name":"Ava"},
           "attachments":{"images":[{"alt":"a cat"}],"files":[{"name":"f.txt","alt":"notes"},{"name":7}]}})",
       row(3, "m1", "hi\nf.txt\nnotes\na cat", "Ava", "", 5)},
      {"own messages have no author",
       R"({"id":"m2","content":"x","sender":{"kind":"user","id":"me","name":"Me"}})", row({}, "m2", "x", "", "", 0)},
      {"another user of the same id kind", R"({"id":"m3","content":"x","sender":{"kind":"agent","id":"me","name":"A"}})",
       row({}, "m3", "x", "A", "", 0)},
      {"only blanks: no text, so no author", R"({"id":"m4","content":"  \u3000 ","sender":{"name":"Ava"}})",
       row({}, "m4", "", "", "", 0)},
      {"a system event keeps its row, without text",
       R"({"id":"m5","system_event":{"k":1},"content":"joined","sender":{"name":"Ava"}})",
       row({}, "m5", "", "", "", 0)},
      {"an error, the same", R"({"id":"m6","error":"x","content":"c"})", row({}, "m6", "", "", "", 0)},
      {"a null system event is none", R"({"id":"m7","system_event":null,"content":"c"})", row({}, "m7", "c", "", "", 0)},
      {"seq 2.5, negative created_at", R"({"id":"m8","seq":2.5,"created_at":-1})", row({}, "m8", "", "", "", -1)},
      {"seq past 64 bits, created_at a text", R"({"id":"m9","seq":9223372036854775808,"created_at":"1"})",
       row({}, "m9", "", "", "", 0)},
      {"a negative seq is kept", R"({"id":"m10","seq":-4})", row(-4, "m10", "", "", "", 0)},
      {"content not a string", R"({"id":"m11","content":{"a":1},"attachments":{"files":[{"name":"n"}]}})",
       row({}, "m11", "n", "", "", 0)},
      {"a number id gives no row", R"({"id":5,"content":"x"})", std::nullopt},
      {"not an object", R"("m12")", std::nullopt},
      {"the skipped id", R"({"id":"skip","content":"x"})", std::nullopt},
  };
  std::vector<nlohmann::json> page;
  for (const auto& c : cases) page.push_back(nlohmann::json::parse(c.message));
  // The author is kept only for a row with text that someone else wrote. Sender "me" of kind user
  // is the reader, while an agent that happens to have the id "me" is not.
  auto rows = json_helpers::page_texts(page, std::string("skip"), "me", plain);
  // at counts the rows matched so far. Messages that give no row leave no gap in rows, so at moves
  // on only for the cases that want one.
  size_t at = 0;
  for (const auto& c : cases) {
    if (!c.want) continue;
    SCOPED_TRACE(c.name);
    ASSERT_LT(at, rows.size());
    MessageRow want = *c.want;
    want.message_json = base::json::dump_compact(nlohmann::json::parse(c.message));  // keys in byte order
    EXPECT_EQ(rows[at], want);
    ++at;
  }
  EXPECT_EQ(at, rows.size());
  EXPECT_GE(at, 10u);  // the table cannot pass empty
  // Without a skip id that message gives its row; the pull form stops at the end.
  json_helpers::PageTexts pull(page, std::nullopt, "me", plain);
  size_t n = 0;
  while (pull.next()) ++n;
  // The message with the id "skip" is the only difference between the two passes, hence exactly
  // one row more.
  EXPECT_EQ(n, rows.size() + 1);
  EXPECT_FALSE(pull.next());
}

}  // namespace
}  // namespace desktop_core
