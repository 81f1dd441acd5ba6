/*
 * Turns a JSON script into replies and renders a reply as an HTTP answer in one of two API
 * formats. Parsing checks the whole script up front and names the index of the bad reply, so a
 * mistake shows before anything is served. Rendering does no I/O: from a reply, the request and
 * the call number it builds either one JSON body or a list of server-sent events for the server to
 * send. Generated ids derive from the call number, so the same calls in the same order give the
 * same output. A status other than 200 takes a separate path that ignores the blocks and the
 * request's stream flag.
 */
#include "testing/fakes/model_script.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane_testing {
namespace {

using nlohmann::json;

// The index counts from 0, like `reply` in the request records. Being noreturn, it lets the
// parsers go on after a check as if the value were good.
[[noreturn]] void bad(size_t index, const std::string& what) {
  throw std::invalid_argument("model script reply " + std::to_string(index) + ": " + what);
}

ScriptBlock parse_block(size_t index, const json& b) {
  if (!b.is_object()) bad(index, "a block must be an object");
  ScriptBlock block;
  std::string type = b.value("type", "");
  if (type == "text") {
    if (!b.contains("text") || !b["text"].is_string()) bad(index, "text block needs a string `text`");
    block.text = b["text"].get<std::string>();
  } else if (type == "thinking") {
    if (!b.contains("thinking") || !b["thinking"].is_string()) bad(index, "thinking block needs a string `thinking`");
    block.kind = ScriptBlock::Kind::thinking;
    block.text = b["thinking"].get<std::string>();
  } else if (type == "tool_use") {
    block.kind = ScriptBlock::Kind::tool_use;
    if (!b.contains("name") || !b["name"].is_string()) bad(index, "tool_use block needs a string `name`");
    block.name = b["name"].get<std::string>();
    // Optional: when the id is missing or empty, tool_id() makes one up at rendering time.
    if (b.contains("id")) {
      if (!b["id"].is_string()) bad(index, "tool_use `id` must be a string");
      block.id = b["id"].get<std::string>();
    }
    if (b.contains("input")) {
      if (!b["input"].is_object()) bad(index, "tool_use `input` must be an object");
      block.input = b["input"];
    }
  } else {
    bad(index, "unknown block type `" + type + "`");
  }
  return block;
}

ScriptReply parse_reply(size_t index, const json& r) {
  if (!r.is_object()) bad(index, "a reply must be an object");
  // A member outside this list is refused, so a typo such as "stop_reson" fails instead of being
  // ignored. A new member has to be added here as well as parsed below.
  static const char* known[] = {"text", "blocks", "stop_reason", "status", "body", "headers", "delay_ms", "hang"};
  for (const auto& [key, _] : r.items()) {
    bool ok = false;
    for (const char* k : known) ok = ok || key == k;
    if (!ok) bad(index, "unknown member `" + key + "`");
  }
  ScriptReply reply;
  // Shorthand for one text block. With both members given it comes first: text "a" and a `blocks`
  // list holding text "b" give the blocks a, b.
  if (r.contains("text")) {
    if (!r["text"].is_string()) bad(index, "`text` must be a string");
    reply.blocks.push_back(ScriptBlock{ScriptBlock::Kind::text, r["text"].get<std::string>()});
  }
  if (r.contains("blocks")) {
    if (!r["blocks"].is_array()) bad(index, "`blocks` must be a list");
    for (const auto& b : r["blocks"]) reply.blocks.push_back(parse_block(index, b));
  }
  if (r.contains("stop_reason")) {
    if (!r["stop_reason"].is_string()) bad(index, "`stop_reason` must be a string");
    reply.stop_reason = r["stop_reason"].get<std::string>();
  }
  if (r.contains("status")) {
    if (!r["status"].is_number_integer()) bad(index, "`status` must be an integer");
    reply.status = r["status"].get<int>();
    // The range admits 201 too, but the renderers send whatever is not 200 down the error path.
    if (reply.status < 200 || reply.status > 599) bad(index, "`status` must be 200..599");
  }
  // Reads reply.status, so `status` has to be parsed before this.
  if (r.contains("body")) {
    if (reply.status == 200) bad(index, "`body` is only for an error `status`");
    reply.error_body = r["body"];
  }
  if (r.contains("headers")) {
    if (!r["headers"].is_object()) bad(index, "`headers` must be an object");
    for (const auto& [k, v] : r["headers"].items()) {
      if (!v.is_string()) bad(index, "header `" + k + "` must be a string");
      // A line break would end the header line early and start another, and a colon would cut the
      // name short. In a value a colon is fine, so "12:30" passes.
      if (k.find_first_of("\r\n:") != std::string::npos || v.get<std::string>().find_first_of("\r\n") != std::string::npos)
        bad(index, "header `" + k + "` holds a line break or colon");
      reply.headers.emplace_back(k, v.get<std::string>());
    }
  }
  if (r.contains("delay_ms")) {
    if (!r["delay_ms"].is_number_integer() || r["delay_ms"].get<int64_t>() < 0)
      bad(index, "`delay_ms` must be a non-negative integer");
    reply.delay = std::chrono::milliseconds(r["delay_ms"].get<int64_t>());
  }
  if (r.contains("hang")) {
    if (!r["hang"].is_boolean()) bad(index, "`hang` must be a boolean");
    reply.hang = r["hang"].get<bool>();
  }
  // An empty `blocks` list counts as no content. {"hang": true} or {"status": 500} alone is
  // enough.
  if (reply.status == 200 && reply.blocks.empty() && !reply.hang) bad(index, "a reply needs `text`, `blocks`, an error `status` or `hang`");
  return reply;
}

// The blank line ends the event. dump() without indentation escapes line breaks inside strings, so
// the data stays on the single line that its prefix covers.
std::string sse(const std::string& event, const json& data) {
  return "event: " + event + "\ndata: " + data.dump() + "\n\n";
}

// Echoes the model the client asked for; the fallback serves a request that is not an object or
// has no string `model`.
std::string model_of(const json& request, const char* fallback) {
  if (request.is_object() && request.contains("model") && request["model"].is_string())
    return request["model"].get<std::string>();
  return fallback;
}

bool wants_stream(const json& request) {
  // The object test comes first because value() throws on other JSON types, including the
  // discarded value of a failed parse.
  return request.is_object() && request.value("stream", false) == true;
}

// For call 3 with prefix "toolu_fake_", the first tool gets "toolu_fake_3" and the second
// "toolu_fake_3_2". Callers count tools with scripted ids too, so a generated id after a scripted
// one still ends in "_2". The call number keeps generated ids apart between calls.
std::string tool_id(const ScriptBlock& b, const char* prefix, int number, int tool_index) {
  if (!b.id.empty()) return b.id;
  std::string id = std::string(prefix) + std::to_string(number);
  if (tool_index > 1) id += "_" + std::to_string(tool_index);
  return id;
}

// The order matters for 529, which has to be tested before the general >= 500 case or it would
// become an api_error. So 503 gives api_error and 400 gives invalid_request_error.
json anthropic_error_body(int status) {
  std::string type = status == 401   ? "authentication_error"
                     : status == 403 ? "permission_error"
                     : status == 404 ? "not_found_error"
                     : status == 429 ? "rate_limit_error"
                     : status == 529 ? "overloaded_error"
                     : status >= 500 ? "api_error"
                                     : "invalid_request_error";
  std::string message = status == 401 ? "invalid x-api-key" : "fake-model-api scripted error " + std::to_string(status);
  return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

json openai_error_body(int status) {
  if (status == 401)
    return {{"error", {{"message", "Incorrect API key provided: sk-inval*****."}, {"type", "invalid_request_error"},
                       {"param", nullptr}, {"code", "invalid_api_key"}}}};
  return {{"error", {{"message", "fake-model-api scripted error " + std::to_string(status)},
                     {"type", status >= 500 ? "server_error" : "invalid_request_error"}, {"param", nullptr},
                     {"code", nullptr}}}};
}

// A scripted body replaces the default one, and a null body counts as not given. The body is
// dumped as JSON, so a scripted string goes out with its quotes.
RenderedReply error_reply(const ScriptReply& reply, bool openai) {
  RenderedReply out;
  out.status = reply.status;
  out.content_type = "application/json";
  out.headers = reply.headers;
  json body = reply.error_body.is_null() ? (openai ? openai_error_body(reply.status) : anthropic_error_body(reply.status))
                                         : reply.error_body;
  out.body = body.dump();
  return out;
}

// A scripted reason wins. Otherwise one tool_use block anywhere in the reply decides, even when
// text follows it, since a client takes this reason as the cue to run tools.
std::string stop_reason_of(const ScriptReply& reply) {
  if (!reply.stop_reason.empty()) return reply.stop_reason;
  for (const auto& b : reply.blocks)
    if (b.kind == ScriptBlock::Kind::tool_use) return "tool_use";
  return "end_turn";
}

}  // namespace

// Takes a bare list or an object holding it under `replies`; other members of that object are
// ignored. The pointer avoids copying the list and is valid as long as the argument is.
std::vector<ScriptReply> parse_model_script(const json& script) {
  const json* list = &script;
  if (script.is_object()) {
    if (!script.contains("replies")) throw std::invalid_argument("model script: object form needs `replies`");
    list = &script["replies"];
  }
  if (!list->is_array()) throw std::invalid_argument("model script: expected a list of replies");
  std::vector<ScriptReply> replies;
  for (size_t i = 0; i < list->size(); ++i) replies.push_back(parse_reply(i, (*list)[i]));
  return replies;
}

std::vector<ScriptReply> load_model_script(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("read model script " + path + ": cannot open");
  std::stringstream text;
  text << in.rdbuf();
  json parsed = json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded()) throw std::runtime_error("parse model script " + path + ": not JSON");
  // Rethrown as runtime_error with the path in front, so a bad script reads like "s.json: model
  // script reply 2: ..." and has the same type as the two failures above.
  try {
    return parse_model_script(parsed);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

// Cuts before each space, so the pieces joined give back the exact text: "a bc d" becomes "a", "
// bc", " d". Empty text gives no pieces.
std::vector<std::string> split_deltas(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    // From the second piece on, start sits on a space. Searching from start itself would find that
    // same space again, and the loop would not advance.
    size_t next = text.find(' ', start + 1);
    if (next == std::string::npos) next = text.size();
    out.push_back(text.substr(start, next - start));
    start = next;
  }
  return out;
}

RenderedReply render_messages_reply(const ScriptReply& reply, const json& request, int number) {
  if (reply.status != 200) return error_reply(reply, false);
  const std::string msg_id = "msg_fake_" + std::to_string(number);
  const std::string model = model_of(request, "claude-fake");
  const std::string stop = stop_reason_of(reply);
  // Built once for both forms: sent whole without streaming, or taken apart into events below, so
  // the two carry the same content.
  json content = json::array();
  int tools = 0;
  int output_tokens = 1;
  for (const auto& b : reply.blocks) {
    // A made-up count: the text "hello big world" adds 3 pieces to the initial 1, and a tool call
    // with a non-empty input adds 1 more.
    output_tokens += static_cast<int>(split_deltas(b.text).size()) + (b.input.empty() ? 0 : 1);
    if (b.kind == ScriptBlock::Kind::text) {
      content.push_back({{"type", "text"}, {"text", b.text}});
    } else if (b.kind == ScriptBlock::Kind::thinking) {
      content.push_back({{"type", "thinking"}, {"thinking", b.text}, {"signature", "fake-signature"}});
    } else {
      content.push_back({{"type", "tool_use"}, {"id", tool_id(b, "toolu_fake_", number, ++tools)}, {"name", b.name},
                         {"input", b.input}});
    }
  }
  RenderedReply out;
  out.headers = reply.headers;
  // Added after the scripted headers; the server sets them in order, so this one replaces a
  // scripted header of the same name.
  out.headers.emplace_back("request-id", "req_fake_" + std::to_string(number));
  const json usage_start = {{"input_tokens", 10}, {"output_tokens", 1}};
  if (!wants_stream(request)) {
    out.content_type = "application/json";
    out.body = json{{"id", msg_id},           {"type", "message"},       {"role", "assistant"},
                    {"model", model},         {"content", content},      {"stop_reason", stop},
                    {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 10}, {"output_tokens", output_tokens}}}}
                   .dump();
    return out;
  }
  out.stream = true;
  out.content_type = "text/event-stream";
  // An empty shell of the message: the blocks follow as events of their own, and the stop reason
  // and final token count come in message_delta.
  out.events.push_back(sse("message_start", {{"type", "message_start"},
                                             {"message",
                                              {{"id", msg_id},
                                               {"type", "message"},
                                               {"role", "assistant"},
                                               {"model", model},
                                               {"content", json::array()},
                                               {"stop_reason", nullptr},
                                               {"stop_sequence", nullptr},
                                               {"usage", usage_start}}}}));
  for (size_t i = 0; i < content.size(); ++i) {
    const json& block = content[i];
    const std::string type = block["type"];
    // The start event carries the block with its payload emptied, because a client appends the
    // deltas to it and would otherwise end up with the text twice. A tool's id and name stay, as
    // no delta repeats them.
    json start = block;
    if (type == "text") start["text"] = "";
    if (type == "thinking") start["thinking"] = "", start["signature"] = "";
    if (type == "tool_use") start["input"] = json::object();
    out.events.push_back(sse("content_block_start", {{"type", "content_block_start"}, {"index", i}, {"content_block", start}}));
    auto delta = [&](json d) {
      out.events.push_back(sse("content_block_delta", {{"type", "content_block_delta"}, {"index", i}, {"delta", std::move(d)}}));
    };
    if (type == "text") {
      // Empty text yields no delta, just the start and stop events.
      for (const auto& piece : split_deltas(block["text"])) delta({{"type", "text_delta"}, {"text", piece}});
    } else if (type == "thinking") {
      for (const auto& piece : split_deltas(block["thinking"])) delta({{"type", "thinking_delta"}, {"thinking", piece}});
      delta({{"type", "signature_delta"}, {"signature", "fake-signature"}});
    } else {
      // Partial JSON in two pieces, as the real API splits it anywhere.
      std::string args = block["input"].dump();
      // For {"a":1}, 7 characters, half is 3 and the pieces are {"a and ":1}. Neither parses
      // alone, so the client has to join them first. An empty input gives { and }.
      size_t half = args.size() / 2;
      delta({{"type", "input_json_delta"}, {"partial_json", args.substr(0, half)}});
      delta({{"type", "input_json_delta"}, {"partial_json", args.substr(half)}});
    }
    out.events.push_back(sse("content_block_stop", {{"type", "content_block_stop"}, {"index", i}}));
  }
  out.events.push_back(sse("message_delta", {{"type", "message_delta"},
                                             {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                             {"usage", {{"output_tokens", output_tokens}}}}));
  out.events.push_back(sse("message_stop", {{"type", "message_stop"}}));
  return out;
}

RenderedReply render_responses_reply(const ScriptReply& reply, const json& request, int number) {
  if (reply.status != 200) return error_reply(reply, true);
  const std::string resp_id = "resp_fake_" + std::to_string(number);
  const std::string model = model_of(request, "gpt-fake");
  // Reasoning is not rendered on this API; only text and function calls.
  std::vector<json> items;
  int tools = 0;
  // Thinking blocks match neither branch, so a reply made of nothing else has an empty output
  // list.
  for (const auto& b : reply.blocks) {
    if (b.kind == ScriptBlock::Kind::text) {
      // The suffix counts output items, not messages: in call 4 the first item is "msg_fake_4",
      // while a text that follows one tool call is "msg_fake_4_2".
      items.push_back({{"id", "msg_fake_" + std::to_string(number) + (items.empty() ? "" : "_" + std::to_string(items.size() + 1))},
                       {"type", "message"},
                       {"status", "completed"},
                       {"role", "assistant"},
                       {"content", json::array({{{"type", "output_text"}, {"text", b.text}, {"annotations", json::array()}}})}});
    } else if (b.kind == ScriptBlock::Kind::tool_use) {
      std::string call_id = tool_id(b, "call_fake_", number, ++tools);
      // Two ids with different jobs: `id` ties the stream events to this item, while `call_id` is
      // what the client sends back with the tool's result. The arguments go out as a string of
      // JSON, not as an object.
      items.push_back({{"id", "fc_" + call_id},
                       {"type", "function_call"},
                       {"status", "completed"},
                       {"call_id", call_id},
                       {"name", b.name},
                       {"arguments", b.input.dump()}});
    }
  }
  // Fixed whatever the text, unlike in the Messages renderer; the total has to stay the sum, 10 +
  // 5 = 15.
  const json usage = {{"input_tokens", 10},
                      {"input_tokens_details", {{"cached_tokens", 0}}},
                      {"output_tokens", 5},
                      {"output_tokens_details", {{"reasoning_tokens", 0}}},
                      {"total_tokens", 15}};
  // Shared by the plain answer and the stream's opening and closing events, so id and model agree
  // among them. Usage appears just on the completed form, and the constant creation time keeps the
  // output repeatable.
  auto response_object = [&](const char* status, const json& output) {
    json r = {{"id", resp_id}, {"object", "response"}, {"created_at", 1700000000}, {"status", status},
              {"model", model}, {"output", output}};
    if (std::string(status) == "completed") r["usage"] = usage;
    return r;
  };
  RenderedReply out;
  out.headers = reply.headers;
  out.headers.emplace_back("x-request-id", "req_fake_" + std::to_string(number));
  if (!wants_stream(request)) {
    out.content_type = "application/json";
    out.body = response_object("completed", items).dump();
    return out;
  }
  out.stream = true;
  out.content_type = "text/event-stream";
  int seq = 0;
  // Writes the type to both the event name and the data so they cannot differ, and numbers the
  // events from 0 across the reply. One text item "hi there" gives ten events, 0 to 9, with its
  // two deltas at 4 and 5.
  auto emit = [&](const std::string& type, json data) {
    data["type"] = type;
    data["sequence_number"] = seq++;
    out.events.push_back(sse(type, data));
  };
  emit("response.created", {{"response", response_object("in_progress", json::array())}});
  emit("response.in_progress", {{"response", response_object("in_progress", json::array())}});
  for (size_t i = 0; i < items.size(); ++i) {
    const json& item = items[i];
    const std::string id = item["id"];
    // A copy in progress, with its content or arguments emptied for the deltas to fill; `item`
    // itself stays complete for the done event.
    json added = item;
    added["status"] = "in_progress";
    if (item["type"] == "message") {
      added["content"] = json::array();
      emit("response.output_item.added", {{"output_index", i}, {"item", added}});
      const std::string text = item["content"][0]["text"];
      json part = {{"type", "output_text"}, {"text", ""}, {"annotations", json::array()}};
      emit("response.content_part.added", {{"item_id", id}, {"output_index", i}, {"content_index", 0}, {"part", part}});
      for (const auto& piece : split_deltas(text))
        emit("response.output_text.delta", {{"item_id", id}, {"output_index", i}, {"content_index", 0}, {"delta", piece}});
      emit("response.output_text.done", {{"item_id", id}, {"output_index", i}, {"content_index", 0}, {"text", text}});
      // The part announced empty above is reused here with the full text, so the two events differ
      // in nothing else.
      part["text"] = text;
      emit("response.content_part.done", {{"item_id", id}, {"output_index", i}, {"content_index", 0}, {"part", part}});
    } else {
      added["arguments"] = "";
      emit("response.output_item.added", {{"output_index", i}, {"item", added}});
      const std::string args = item["arguments"];
      // The arguments go in a single delta, and the done event repeats them whole.
      emit("response.function_call_arguments.delta", {{"item_id", id}, {"output_index", i}, {"delta", args}});
      emit("response.function_call_arguments.done", {{"item_id", id}, {"output_index", i}, {"arguments", args}});
    }
    emit("response.output_item.done", {{"output_index", i}, {"item", item}});
  }
  // Repeats the finished items in full, so a client can read the result from this event alone.
  emit("response.completed", {{"response", response_object("completed", items)}});
  return out;
}

// The number is that of the unanswered call: with a script of two replies, the third call reports
// "at model call 3". Going through error_reply gives a plain JSON error even to a streaming
// request.
RenderedReply render_script_exhausted(bool responses_api, int number) {
  ScriptReply reply;
  reply.status = 500;
  std::string message = "fake-model-api: script exhausted at model call " + std::to_string(number);
  reply.error_body = responses_api
                         ? json{{"error", {{"message", message}, {"type", "server_error"}, {"param", nullptr}, {"code", nullptr}}}}
                         : json{{"type", "error"}, {"error", {{"type", "api_error"}, {"message", message}}}};
  // Clients commonly retry a 500. This header asks them not to, as a retry would be recorded as
  // one more model call and meet the same error.
  reply.headers.emplace_back("x-should-retry", "false");
  return error_reply(reply, responses_api);
}

}  // namespace corvane_testing
