/*
 * Tests the scripted model API at three levels: the parse and render functions called directly,
 * the server running inside the test process, and the standalone executable run as a child
 * process. Rendered events are joined and taken apart again by sse_data(), while the server is
 * reached through post(), a small HTTP client on a plain socket. Model calls use up the script's
 * replies in order, whichever of the two APIs they come through, so the sequence of posts in a
 * test has to line up with its script.
 */
#include "testing/fakes/fake_model_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fakes/peer_process.h"
#include "testing/fakes/peers.h"

namespace corvane_testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A status of 0 means that no complete response head was received, for example because the
// connection was refused.
struct HttpResult {
  int status = 0;
  std::string head;
  std::string body;  // de-chunked
};

// Undoes HTTP chunked encoding, where a hexadecimal length precedes the data. For
// "5\r\nhello\r\n0\r\n\r\n" the first line ends at 1, five bytes are copied from 3, and `pos`
// becomes 1 + 2 + 5 + 2 = 10, where the size 0 ends the loop. A body cut off early yields the part
// that arrived.
std::string dechunk(const std::string& raw) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) break;
    out += raw.substr(eol + 2, size);
    // Skips the line break after the size, the data, and the line break that closes the chunk.
    pos = eol + 2 + size + 2;
  }
  return out;
}

// One request on a fresh connection, read to the server's end of response.
HttpResult post(uint16_t port, const std::string& path, const std::string& body, const std::string& method = "POST") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits a single read to 10 seconds. When it runs out, read() returns -1, the loop below ends,
  // and whatever has arrived is parsed.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A refused connection gives the default result, so the caller's check on the status or body
  // fails and the test does not crash.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return {};
  }
  // `Connection: close` asks the server to close when it is done, which is what ends the read loop
  // below. The x-api-key value is planted so that a test can search the log for it.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "x-api-key: sk-secret-value\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!write(fd, req.data(), req.size());
  std::string raw;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
  close(fd);
  HttpResult r;
  size_t split = raw.find("\r\n\r\n");
  if (split == std::string::npos) return r;
  r.head = raw.substr(0, split);
  // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 401 Unauthorized" the three characters
  // from index 9 are "401".
  r.status = std::stoi(r.head.substr(9, 3));
  std::string rest = raw.substr(split + 4);
  // Streamed replies may arrive chunked, and the chunk sizes would otherwise sit in the middle of
  // the events.
  r.body = r.head.find("chunked") != std::string::npos ? dechunk(rest) : rest;
  return r;
}

// The data objects of a server-sent event stream, checked against their event names.
std::vector<json> sse_data(const std::string& stream) {
  // Relies on the layout `event: NAME`, then `data: JSON`, then a blank line. The offsets 7 and 6
  // are the lengths of "event: " and "data: ".
  std::vector<json> out;
  size_t pos = 0;
  while ((pos = stream.find("event: ", pos)) != std::string::npos) {
    size_t eol = stream.find('\n', pos);
    std::string name = stream.substr(pos + 7, eol - pos - 7);
    size_t data = stream.find("data: ", eol);
    size_t end = stream.find("\n\n", data);
    json value = json::parse(stream.substr(data + 6, end - data - 6));
    EXPECT_EQ(value["type"], name);
    out.push_back(value);
    // Continues from the blank line, past the payload, so the text "event: " inside the JSON is
    // not taken for a new event.
    pos = end;
  }
  return out;
}

std::vector<std::string> types_of(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["type"]);
  return out;
}

// Shared request body. `stream` being true selects the event stream, and the model name is
// expected back in the reply.
const json kStream = {{"model", "claude-test"}, {"stream", true}, {"messages", json::array()}};

TEST(ModelScript, RejectsBadScriptsWithTheReplyAtFault) {
  struct Case {
    json script;
    // A fragment to look for in the exception text. Reply numbers count from 0, so the row with a
    // good first reply and a bad second one expects "reply 1".
    std::string message;
  } cases[] = {
      {json("text"), "expected a list"},
      {json::object(), "needs `replies`"},
      {json::array({{{"txt", "typo"}}}), "reply 0: unknown member `txt`"},
      {json::array({{{"text", "ok"}}, {{"blocks", {{{"type", "image"}}}}}}), "reply 1: unknown block type `image`"},
      {json::array({{{"blocks", {{{"type", "tool_use"}}}}}}), "needs a string `name`"},
      {json::array({{{"blocks", {{{"type", "tool_use"}, {"name", "Bash"}, {"input", "ls"}}}}}}), "`input` must be an object"},
      {json::array({{{"text", "x"}, {"body", json::object()}}}), "only for an error `status`"},
      {json::array({{{"status", 99}}}), "200..599"},
      {json::array({json::object()}), "needs `text`, `blocks`"},
      {json::array({{{"status", 401}, {"headers", {{"x-evil", "a\r\nb"}}}}}), "line break"},
      {json::array({{{"text", "x"}, {"delay_ms", -5}}}), "non-negative"},
  };
  for (const auto& c : cases) {
    try {
      parse_model_script(c.script);
      // Reached only if the parser accepts the script. An exception other than invalid_argument is
      // not caught here and fails the whole test.
      ADD_FAILURE() << "accepted " << c.script.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(ModelScript, MessagesStreamCarriesTextAndToolUse) {
  auto script = parse_model_script(json::array({{{"blocks",
                                                   {{{"type", "text"}, {"text", "let me look"}},
                                                    {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls -la"}}}}}}}}));
  // The last argument is the call number, which shows up in the generated ids as msg_fake_3 and
  // toolu_fake_3.
  auto out = render_messages_reply(script[0], kStream, 3);
  ASSERT_TRUE(out.stream);
  std::string joined;
  for (const auto& e : out.events) joined += e;
  auto events = sse_data(joined);
  // "let me look" is streamed as three pieces, so events 2 to 4 are text deltas. The tool block
  // opens at 6, its input comes in two pieces at 7 and 8, and message_delta is at 10; the indexes
  // used below follow from this.
  std::vector<std::string> want = {"message_start",       "content_block_start", "content_block_delta", "content_block_delta",
                                   "content_block_delta", "content_block_stop",  "content_block_start", "content_block_delta",
                                   "content_block_delta", "content_block_stop",  "message_delta",       "message_stop"};
  EXPECT_EQ(types_of(events), want);
  EXPECT_EQ(events[0]["message"]["id"], "msg_fake_3");
  EXPECT_EQ(events[0]["message"]["model"], "claude-test");
  // A piece of `partial_json` need not be valid JSON by itself, so the pieces are joined before
  // parsing.
  std::string text, partial;
  for (const auto& e : events) {
    if (e["type"] != "content_block_delta") continue;
    if (e["delta"]["type"] == "text_delta") text += e["delta"]["text"].get<std::string>();
    if (e["delta"]["type"] == "input_json_delta") partial += e["delta"]["partial_json"].get<std::string>();
  }
  EXPECT_EQ(text, "let me look");
  EXPECT_EQ(json::parse(partial), (json{{"command", "ls -la"}}));
  EXPECT_EQ(events[6]["content_block"]["id"], "toolu_fake_3");
  // The opening event carries an empty input; the real arguments come through the deltas alone.
  EXPECT_EQ(events[6]["content_block"]["input"], json::object());
  EXPECT_EQ(events[10]["delta"]["stop_reason"], "tool_use");
}

TEST(ModelScript, ResponsesStreamCarriesTextAndFunctionCall) {
  // This tool call brings its own id, which has to survive into the output. In the Messages test
  // no id is given and one is generated.
  auto script = parse_model_script(json::array(
      {{{"blocks", {{{"type", "text"}, {"text", "pong from here"}},
                    {{"type", "tool_use"}, {"name", "shell"}, {"id", "call_x"}, {"input", {{"command", {"ls"}}}}}}}}}));
  auto out = render_responses_reply(script[0], kStream, 1);
  std::string joined;
  for (const auto& e : out.events) joined += e;
  auto events = sse_data(joined);
  std::vector<std::string> want = {"response.created",
                                   "response.in_progress",
                                   "response.output_item.added",
                                   "response.content_part.added",
                                   "response.output_text.delta",
                                   "response.output_text.delta",
                                   "response.output_text.delta",
                                   "response.output_text.done",
                                   "response.content_part.done",
                                   "response.output_item.done",
                                   "response.output_item.added",
                                   "response.function_call_arguments.delta",
                                   "response.function_call_arguments.done",
                                   "response.output_item.done",
                                   "response.completed"};
  EXPECT_EQ(types_of(events), want);
  // Numbering starts at 0 and runs through both output items without a gap.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["sequence_number"], i);
  EXPECT_EQ(events[7]["text"], "pong from here");
  // Event 13 is the second `output_item.done`, the one that closes the function call; the first,
  // at 9, closes the text message.
  const json& call = events[13]["item"];
  EXPECT_EQ(call["call_id"], "call_x");
  // `arguments` is a string that contains JSON, so it needs a second parse.
  EXPECT_EQ(json::parse(call["arguments"].get<std::string>()), (json{{"command", {"ls"}}}));
  const json& done = events.back()["response"];
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["output"].size(), 2u);
  EXPECT_EQ(done["usage"]["total_tokens"], 15);
}

TEST(ModelScript, SplitDeltasKeepsEveryByte) {
  // The edge cases are empty text, leading and trailing spaces, and a double space, where a split
  // on spaces could easily lose a character.
  for (std::string text : {"", "one", "two words", " leading", "trailing ", "a  b"}) {
    std::string joined;
    for (const auto& piece : split_deltas(text)) joined += piece;
    EXPECT_EQ(joined, text);
  }
  // A space stays with the word after it, so joining the pieces needs no separator.
  EXPECT_EQ(split_deltas("pong from the"), (std::vector<std::string>{"pong", " from", " the"}));
}

class FakeModelApiServer : public ::testing::Test {
 protected:
  std::string log_path = ::testing::TempDir() + "fake-model-api-test.jsonl";
};

TEST_F(FakeModelApiServer, RepliesInOrderAcrossBothApisAndLogsEveryRequest) {
  // Three replies for four model calls: the last call is meant to find the script used up.
  FakeModelApi api(json::array({{{"text", "first"}},
                                {{"text", "second"}},
                                {{"status", 401}, {"headers", {{"x-should-retry", "false"}}}}}));
  // Set before start(), so that the first request is already logged.
  api.set_log_file(log_path);
  api.start();
  // The query string does not stop this from counting as a Messages call, and the record keeps the
  // path with the query.
  auto a = post(api.port(), "/v1/messages?beta=true", kStream.dump());
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.head.find("text/event-stream"), std::string::npos);
  EXPECT_NE(a.body.find("\"text\":\"first\""), std::string::npos);
  auto other = post(api.port(), "/api/hello", "", "HEAD");  // not a model call: takes no reply
  EXPECT_EQ(other.status, 404);
  // Gets the second reply although it uses the other API: both share one position in the script.
  auto b = post(api.port(), "/v1/responses", json{{"model", "gpt"}, {"stream", true}, {"input", "hi"}}.dump());
  EXPECT_EQ(b.status, 200);
  EXPECT_NE(b.body.find("\"delta\":\"second\""), std::string::npos);
  auto c = post(api.port(), "/v1/messages", kStream.dump());
  EXPECT_EQ(c.status, 401);
  EXPECT_NE(c.head.find("x-should-retry: false"), std::string::npos);
  // The script gives only the status, so the error body is the fake's own, with a type that fits
  // 401.
  EXPECT_EQ(json::parse(c.body)["error"]["type"], "authentication_error");
  auto d = post(api.port(), "/v1/responses", "{}");
  EXPECT_EQ(d.status, 500);
  // The message counts model calls from 1 and leaves out the HEAD request, so the fifth request is
  // model call 4.
  EXPECT_NE(d.body.find("script exhausted at model call 4"), std::string::npos);

  auto records = api.requests();
  // Five requests in order of arrival. `reply` is the index into the script, null if no reply was
  // used, so after the HEAD request records[2] holds reply 1 and records[3] reply 2.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0]["path"], "/v1/messages?beta=true");
  EXPECT_EQ(records[0]["api"], "messages");
  EXPECT_EQ(records[0]["reply"], 0);
  EXPECT_EQ(records[0]["body"]["model"], "claude-test");
  EXPECT_EQ(records[1]["api"], "other");
  EXPECT_TRUE(records[1]["reply"].is_null());
  EXPECT_EQ(records[2]["reply"], 1);
  EXPECT_EQ(records[2]["body"]["input"], "hi");
  EXPECT_EQ(records[3]["reply"], 2);
  EXPECT_TRUE(records[4]["reply"].is_null());
  EXPECT_EQ(api.model_requests().size(), 4u);
  api.stop();

  std::ifstream log(log_path);
  std::string line, all;
  size_t lines = 0;
  while (std::getline(log, line)) {
    // Log records are numbered from 1 without gaps; the increment happens before the comparison
    // and counts the lines as well.
    EXPECT_EQ(json::parse(line)["n"], ++lines);
    all += line;
  }
  EXPECT_EQ(lines, 5u);
  EXPECT_EQ(all.find("sk-secret-value"), std::string::npos);  // headers carry the key: never logged
}

TEST_F(FakeModelApiServer, NonStreamingRequestGetsAPlainMessage) {
  FakeModelApi api(json::array({{{"text", "plain"}}, {{"text", "plain too"}}}));
  api.start();
  // Without a `stream` member the reply is a single JSON object and not an event stream.
  auto r = post(api.port(), "/v1/messages", json{{"model", "m"}, {"messages", json::array()}}.dump());
  ASSERT_EQ(r.status, 200);
  auto body = json::parse(r.body);
  EXPECT_EQ(body["content"][0]["text"], "plain");
  EXPECT_EQ(body["stop_reason"], "end_turn");
  // Counting tokens does not use up a reply: "plain too" is still there for the request after it.
  auto count = post(api.port(), "/v1/messages/count_tokens", "{}");
  EXPECT_EQ(json::parse(count.body)["input_tokens"], 10);
  auto resp = post(api.port(), "/v1/responses", json{{"input", "x"}}.dump());
  EXPECT_EQ(json::parse(resp.body)["output"][0]["content"][0]["text"], "plain too");
}

TEST_F(FakeModelApiServer, DelayAndHangDoNotWedgeOtherConnectionsOrStop) {
  FakeModelApi api(json::array({{{"hang", true}}, {{"text", "late"}, {"delay_ms", 30}}}));
  api.start();
  // This post blocks until the server drops the connection or the client's 10-second read limit
  // passes, so it needs its own thread.
  std::thread hung([&] { post(api.port(), "/v1/messages", kStream.dump()); });
  // The hanging request must have taken the first reply before the next one is sent. Otherwise the
  // two could arrive in the other order and the main thread would get the hang.
  ASSERT_TRUE(api.wait_for_model_requests(1, 5s));
  auto start = std::chrono::steady_clock::now();
  auto r = post(api.port(), "/v1/messages", kStream.dump());
  // Only the lower bound is checked, since a busy machine can make the reply later but not earlier
  // than the scripted delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_NE(r.body.find("late"), std::string::npos);
  api.stop();  // closes the hanging reply, so the client thread ends
  hung.join();
}

TEST(FakeModelApiExecutable, PrintsPortServesAndStopsOnSigterm) {
  PeerDirs dirs;
  std::string script = dirs.root() + "/script.json", port_file = dirs.root() + "/port", log = dirs.root() + "/log.jsonl";
  std::ofstream(script) << R"([{"text": "from the executable"}])";
  PeerProcess server({{fake_binary("fake-model-api"), "--script", script, "--port-file", port_file, "--log", log}, environment_with({}), ""});
  // The first line printed is the port number, so reading it also waits for the server to come up.
  auto first = server.read_line(10s);
  ASSERT_TRUE(first) << server.stderr_text();
  uint16_t port = static_cast<uint16_t>(std::stoi(*first));
  std::string from_file;
  std::ifstream(port_file) >> from_file;
  // The port file has to hold the same number as stdout.
  EXPECT_EQ(from_file, *first);
  auto r = post(port, "/v1/messages", kStream.dump());
  // The text is streamed word by word, so the whole sentence is not in the body as one string. The
  // last piece is " executable" with its leading space, quoted as a JSON string.
  EXPECT_NE(r.body.find("\" executable\""), std::string::npos) << r.body;
  kill(server.pid(), SIGTERM);
  // SIGTERM would by default kill the process, so exit code 0 shows that it was handled. The log
  // is read after this.
  EXPECT_EQ(server.wait(10s), 0);
  std::ifstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(json::parse(line)["api"], "messages");
}

TEST(FakeModelApiExecutable, BadScriptIsAClearErrorAndNoServer) {
  PeerDirs dirs;
  std::string script = dirs.root() + "/bad.json";
  std::ofstream(script) << R"([{"text": 5}])";
  PeerProcess server({{fake_binary("fake-model-api"), "--script", script}, environment_with({}), ""});
  EXPECT_EQ(server.wait(10s), 1);
  EXPECT_NE(server.stderr_text().find("reply 0: `text` must be a string"), std::string::npos) << server.stderr_text();
  // No line on stdout means that no port was announced.
  EXPECT_FALSE(server.read_line(100ms));
}

}  // namespace
}  // namespace corvane_testing
