/*
 * Pins the JSON that the kernel exchanges with its callers: replies going out, and caller
 * contexts, API request parameters, core options and message arguments coming in. A reply can be
 * built as a value and then printed, or written straight to text, and both routes must agree byte
 * for byte. The readers accept objects as well as positional arrays, and most are driven by tables
 * that pair an input with its exact error message. Some readers report a fault while others swap
 * unreadable input for a default, so the tests also fix which of the two a caller gets.
 */
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "desktop-core/kernel/args.h"
#include "desktop-core/kernel/caller_context.h"
#include "desktop-core/kernel/model/conversation.h"
#include "desktop-core/kernel/options.h"
#include "desktop-core/kernel/reply.h"

namespace desktop_core {
namespace {

using nlohmann::json;

TEST(Reply, ValueFormSortsKeysAndCopiesData) {
  json data = json::object();
  data["b"] = 1;
  data["a"] = 2.5;
  data["B"] = json::array({-1, "x/\u00e9"});
  EXPECT_EQ(reply_text(ok_reply(7, data)), R"({"data":{"B":[-1,"x/é"],"a":2.5,"b":1},"ok":true,"rev":7})");
  // A null value still writes its "data" member, so a success reply has the same three keys
  // whether or not there is anything to return.
  EXPECT_EQ(reply_text(ok_reply(3, nullptr)), R"({"data":null,"ok":true,"rev":3})");
  Error e = Error::with_category(ErrorCategory::kNotFound, "unknown_workspace", "not one of this account's spaces",
                                 false);
  EXPECT_EQ(reply_text(error_reply(e)),
            R"({"error":{"category":"not_found","code":"unknown_workspace","message":"not one of this account's spaces","retryable":false},"ok":false})");
  Error esc = Error::validation("x", "line\ntab\tctl\x01");
  EXPECT_EQ(base::json::dump_compact(esc.to_json()["message"]), R"("line\ntab\tctl\u0001")");
  // Pins the length of the fixed error text, so an edit to that constant has to be made here too.
  EXPECT_EQ(kSerializeErrorReply.size(), 120u);
  // Floats: fewest digits, plain notation from 1e-5 to 1e15, exponent form outside.
  EXPECT_EQ(base::json::dump_compact(json::array({1.0, 0.00001, 1e15, 1e16, 2.5e-7, -0.0})),
            "[1.0,0.00001,1000000000000000.0,1e+16,2.5e-7,-0.0]");
}

// Two separate writers produce this reply, and a member added to one but not the other shows up
// here as a text difference. The quote inside "a\"b", the null member and the nested array make
// the direct writer handle escaping and nesting by itself.
TEST(Reply, ConversationReplyStraightToTextMatchesTheValueForm) {
  ConversationState s;
  s.conv_stream_id = "group:g";
  s.messages = {json{{"id", "m1"}, {"seq", 1}, {"text", "a\"b"}}, json{{"z", nullptr}, {"a", {1, 2}}}};
  s.outbox.push_back(OutboxItem{"obx_1", "group:g", "w1", "hi", {}, {}, {}, std::nullopt, std::nullopt, "failed",
                                Error::with_category(ErrorCategory::kNetwork, "offline", "no connection", true), 5});
  s.writing = {"Ada"};
  // The first pass leaves meta and streaming_preview unset and the second fills both, so the
  // writers are compared with the optional parts absent and present.
  for (int variant = 0; variant < 2; ++variant) {
    if (variant == 1) {
      s.meta = json{{"title", "T"}};
      s.streaming_preview = StreamingPreview{"m2", "a", "A", "working", "", json(1), {}};
    }
    std::string direct;
    // The target string is new on each pass, so nothing from the first variant can end up in the
    // second comparison.
    write_conversation_reply(direct, 42, s);
    EXPECT_EQ(direct, reply_text(ok_reply(42, to_value(s))));
  }
  json v = to_value(s.outbox[0]);
  EXPECT_EQ(v.size(), 10u);  // the nine always-written members and the error
  EXPECT_EQ(v["error"]["retryable"], true);
}

// Covers the strict reader, which explains a failure, and the lenient one, which turns the same
// failure into a default context. Object members may be camelCase or snake_case; array elements go
// by position, with the window first, then account, workspace and trace. An empty account or
// workspace string is kept as a value, distinct from null or a missing member.
TEST(CallerContextReader, TextsGiveContextsOrTheDefault) {
  struct Case {
    const char* text;
    std::optional<CallerContext> want;  // none: the default context and this error
    const char* error;
  } cases[] = {
      {R"({"windowId":"main"})", CallerContext{"main", std::nullopt, std::nullopt, ""}, ""},
      {R"( {"window_id":"w","trace_id":"t","account_key":"","workspace_id":""} )",
       CallerContext{"w", std::string(), std::string(), "t"}, ""},
      {R"({"windowId":"w","accountKey":null,"x":[[{"a":[1,{"b":null}]}]]})",
       CallerContext{"w", std::nullopt, std::nullopt, ""}, ""},
      {R"(["w"])", CallerContext{"w", std::nullopt, std::nullopt, ""}, ""},
      {R"(["w",null,"ws"])", CallerContext{"w", std::nullopt, std::string("ws"), ""}, ""},
      {R"({"window_id":"a","windowId":"b"})", std::nullopt, "duplicate field `windowId` at line 1 column 27"},
      {R"({"windowId":null})", std::nullopt, "invalid type: null, expected a string at line 1 column 16"},
      {R"({"windowId":"w","traceId":null})", std::nullopt, "invalid type: null, expected a string at line 1 column 30"},
      {R"({})", std::nullopt, "missing field `windowId` at line 1 column 2"},
      {R"([])", std::nullopt, "invalid length 0, expected struct CallerContext with 4 elements at line 1 column 2"},
      {R"("main")", std::nullopt, "invalid type: string \"main\", expected struct CallerContext at line 1 column 6"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {"  \n ", std::nullopt, "EOF while parsing a value at line 2 column 1"},
      {R"({"windowId":"w"} x)", std::nullopt, "trailing characters at line 1 column 18"},
      {R"(["a",null,null,"t","extra"])", std::nullopt, "trailing characters at line 1 column 20"},
  };
  // The column in a message is where reading stopped. For {"window_id":"a","windowId":"b"} that is
  // 27, the closing quote of the second key, since both spellings name one field. In the
  // five-element array it is 20, the opening quote of the element that has no place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_caller_context(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(caller_context_or_default(c.text), CallerContext{});
    }
  }
  // The unknown member "x" is still parsed rather than skipped blindly, so 200 unclosed arrays
  // inside it fail the whole text, and the windowId that came before them is not kept.
  std::string deep(200, '[');
  EXPECT_EQ(caller_context_or_default(R"({"windowId":"w","x":)" + deep), CallerContext{});
}

// This reader gets an already parsed value, so its messages carry no line or column. Arrays may
// stop after the required method and path: two elements read, one fails as too short and six as
// too long. Null is accepted for query and body, but an array is no query.
TEST(ApiRequestParamsReader, MessagesNameTheFaultyMember) {
  struct Case {
    json params;
    const char* error;  // "" when it reads
  } cases[] = {
      {json{{"method", "GET"}, {"path", "/a"}}, ""},
      {json::array({"POST", "/a"}), ""},
      {json{{"method", "GET"}, {"path", "/a"}, {"workspaceId", ""}, {"query", nullptr}, {"body", nullptr}}, ""},
      {json{{"method", "GET"}}, "missing field `path`"},
      {json::object(), "missing field `method`"},
      {json{{"method", "GET"}, {"path", "/a"}, {"query", json::array()}},
       "invalid type: sequence, expected a map"},
      {json{{"method", "GET"}, {"path", "/a"}, {"workspaceId", "x"}, {"workspace_id", "y"}},
       "duplicate field `workspaceId`"},
      {json{{"method", 1}, {"path", "/a"}}, "invalid type: integer `1`, expected a string"},
      {json("GET"), "invalid type: string \"GET\", expected struct ApiRequestParams"},
      {json::array({"GET"}), "invalid length 1, expected struct ApiRequestParams with 5 elements"},
      {json::array({"GET", "/", nullptr, nullptr, nullptr, 1}), "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto r = read_api_request_params(c.params);
    // An empty expected error marks a case that must read, so the checks on the error below do not
    // apply to it.
    if (!*c.error) {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r);
    // The rejected cases share one code and category; the message alone tells them apart.
    EXPECT_EQ(r.error().code, "invalid_api_params");
    EXPECT_EQ(r.error().category, ErrorCategory::kValidation);
    EXPECT_EQ(r.error().message, c.error);
  }
  auto body = read_api_request_params(json{{"method", "PUT"}, {"path", "/p"}, {"body", {{"a", {1, 2}}}}});
  ASSERT_TRUE(body);
  EXPECT_EQ(body->body->dump(), R"({"a":[1,2]})");
}

TEST(CoreOptionsReader, DefaultsValuesAndRejections) {
  // No text, empty text, whitespace, {} and [] each mean "no options given" and yield the
  // defaults. That differs from the caller context, where empty text and {} are errors.
  for (std::optional<std::string_view> t :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>(" \n\t"), std::optional<std::string_view>("{}"),
        std::optional<std::string_view>("[]")}) {
    auto r = read_core_options(t);
    ASSERT_TRUE(r.options) << r.error;
    EXPECT_EQ(*r.options, DesktopCoreOptions{});
    EXPECT_EQ(resolved_stage(*r.options), ClientStage::kProd);
    EXPECT_EQ(resolved_version(*r.options), "1.0.0");
    EXPECT_EQ(resolved_build(*r.options, std::nullopt), 1u);
  }
  // In array form the first place is v2DataDir, and the places left out keep their defaults.
  auto one = read_core_options(R"(["/v2"])");
  ASSERT_TRUE(one.options);
  EXPECT_EQ(one.options->v2DataDir, "/v2");
  // The analytics destination is the app's to give, in either spelling; none by default.
  auto dest = read_core_options(R"({"analyticsHost":"a.example:8443","analytics_key":"k1"})");
  ASSERT_TRUE(dest.options) << dest.error;
  EXPECT_EQ(dest.options->analyticsHost, "a.example:8443");
  EXPECT_EQ(dest.options->analyticsKey, "k1");
  EXPECT_FALSE(DesktopCoreOptions{}.analyticsHost || DesktopCoreOptions{}.analyticsKey);
  // A stage may be written as an object with a null value, {"dev":null}, as well as by name. The
  // snake_case system_languages causes no duplicate error and leaves no trace in the result,
  // unlike cacheDir with cache_dir below. A null version counts as not given.
  auto full = read_core_options(
      R"({"stage":{"dev":null},"build":7,"in_memory":true,"system_languages":["x"],"systemLanguages":["ja"],"version":null})");
  ASSERT_TRUE(full.options) << full.error;
  EXPECT_EQ(full.options->stage, ClientStage::kDev);
  EXPECT_TRUE(full.options->inMemory);
  EXPECT_EQ(full.options->systemLanguages, std::vector<std::string>{"ja"});
  EXPECT_EQ(resolved_version(*full.options), "1.0.0");
  // Build text passed in beside the options wins when it is wholly a number: "+42" gives 42. "4x"
  // is not, so the build of 7 from the options stands.
  EXPECT_EQ(resolved_build(*full.options, std::string_view("+42")), 42u);
  EXPECT_EQ(resolved_build(*full.options, std::string_view("4x")), 7u);

  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"stage":"alpha"})",
       "invalid DesktopCoreOptions: unknown variant `alpha`, expected one of `dev`, `beta`, `prod` at line 1 column 16"},
      {R"({"stage":1})", "invalid DesktopCoreOptions: expected value at line 1 column 10"},
      {R"({"build":-1})", "invalid DesktopCoreOptions: invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"build":1.5})",
       "invalid DesktopCoreOptions: invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
      {R"({"inMemory":null})",
       "invalid DesktopCoreOptions: invalid type: null, expected a boolean at line 1 column 16"},
      {R"({"systemLanguages":null})",
       "invalid DesktopCoreOptions: invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"cacheDir":"a","cache_dir":"b"})",
       "invalid DesktopCoreOptions: duplicate field `cacheDir` at line 1 column 27"},
      {R"([null,null,null,null,null,null,false,[],null,null,null,null,1])",
       "invalid DesktopCoreOptions: trailing characters at line 1 column 61"},
      {R"({} x)", "invalid DesktopCoreOptions: trailing characters at line 1 column 4"},
      {R"({"version":)", "invalid DesktopCoreOptions: EOF while parsing a value at line 1 column 11"},
  };
  // Null is refused for inMemory and systemLanguages although version accepts it. The positional
  // form has twelve places, so the thirteenth element, at column 61, is reported as trailing
  // characters.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = read_core_options(b.text);
    EXPECT_FALSE(r.options);
    EXPECT_EQ(r.error, b.error);
  }
}

// The call arguments of saveDraft and sendMessage, read with the one argument reader.
TEST(ConversationArguments, EntitiesAndRepliesReadWholeOrNotAtAll) {
  // The helpers return only a value, so a failed read shows up as an empty list or an empty
  // optional, with no error to inspect.
  auto entities = [](json v) { return args::read_or_default<std::vector<MentionEntity>>(json{{"entities", v}}, "entities"); };
  auto reply_to = [](json params) {
    return args::read_or_default<std::optional<ReplyQuoteRef>>(params, "replyTo", "reply_to");
  };
  json obj = json::array({json{{"kind", "user"}, {"name", "Ada"}, {"offset", 0}, {"length", 3}}});
  auto e = entities(obj);
  ASSERT_EQ(e.size(), 1u);
  // The input left out "type", and the reader filled in "mention". Writing the entity back puts
  // members in a fixed order, not sorted as in replies.
  EXPECT_EQ(e[0].type, "mention");
  EXPECT_EQ(entities_json(e), R"([{"type":"mention","kind":"user","name":"Ada","offset":0,"length":3}])");
  // The positional form needs its third place even when it has no value: null there equals leaving
  // the member out of the object, while the five-element array below is refused.
  json arr = json::array({json::array({"mention", "user", nullptr, "Ada", 0, 3})});
  EXPECT_EQ(entities(arr), e);
  // A negative or fractional offset, a missing place, null and plain text each give an empty list,
  // not an entity with a guessed or zeroed offset.
  for (json bad : {json::array({json{{"kind", "u"}, {"name", "n"}, {"offset", -1}, {"length", 1}}}),
                   json::array({json{{"kind", "u"}, {"name", "n"}, {"offset", 1.5}, {"length", 1}}}),
                   json::array({json::array({"mention", "user", nullptr, "Ada", 0})}), json(nullptr),
                   json("text")}) {
    EXPECT_TRUE(entities(bad).empty()) << bad.dump();
  }
  EXPECT_TRUE(args::read_or_default<std::vector<MentionEntity>>(json::object(), "entities").empty());

  // The extra member "x" is ignored, so a reply that carries unknown members can still be read.
  json reply{{"message_id", "m"}, {"sender_name", "n"}, {"sender_kind", "user"}, {"excerpt", "e"}, {"x", 1}};
  EXPECT_TRUE(reply_to(json{{"replyTo", reply}}));
  EXPECT_TRUE(reply_to(json{{"reply_to", reply}}));
  EXPECT_FALSE(reply_to(json{{"replyTo", nullptr}, {"reply_to", reply}}));  // the camelCase key wins
  // Three elements are too few for the positional form, so no partly filled reference comes back.
  EXPECT_FALSE(reply_to(json{{"replyTo", json::array({"m", "n", "user"})}}));

  // The stored form writes reply_to as null rather than dropping it, and the reader turns that
  // null back into an empty optional.
  EXPECT_EQ(quote_json("q", std::nullopt), R"({"quote":"q","reply_to":null})");
  auto cols = read_quote_json(std::string(R"({"quote":"q","reply_to":null})"));
  EXPECT_EQ(cols.quote, "q");
  EXPECT_FALSE(cols.reply_to);
  // Stored text that cannot be parsed reads as no quote and no reply, so a damaged row does not
  // become an error for the caller. Entities behave the same way below, for trailing characters
  // and for absent text.
  auto broken = read_quote_json(std::string("{"));
  EXPECT_FALSE(broken.quote || broken.reply_to);
  EXPECT_TRUE(read_entities_json(std::string("[] x")).empty());
  EXPECT_TRUE(read_entities_json(std::nullopt).empty());
}

}  // namespace
}  // namespace desktop_core
