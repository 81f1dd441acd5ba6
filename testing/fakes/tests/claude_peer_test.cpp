// The real `claude` CLI from npm against FakeModelApi, both inside one network
// namespace with only `lo` (the test re-executes itself there).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/support/prerequisite.h"
#include "testing/fakes/fake_model_api.h"
#include "testing/fakes/peer_process.h"
#include "testing/fakes/peers.h"
#include "testing/netns/offline.h"

namespace corvane_testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

auto type_is(const std::string& type) {
  return [type](const json& v) { return v.value("type", "") == type; };
}

json user_line(const std::string& text) {
  return {{"type", "user"}, {"session_id", ""}, {"parent_tool_use_id", nullptr},
          {"message", {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
}

// The tool_result blocks of the last user message of a Messages request.
std::vector<json> tool_results_in(const json& request_body) {
  std::vector<json> out;
  const json& messages = request_body["messages"];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if ((*it)["role"] != "user" || !(*it)["content"].is_array()) continue;
    for (const auto& block : (*it)["content"])
      if (block.value("type", "") == "tool_result") out.push_back(block);
    break;
  }
  return out;
}

std::string text_of(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& b : content)
      if (b.value("type", "") == "text") out += b.value("text", "");
  return out;
}

class ClaudePeer : public ::testing::Test {
 protected:
  // Runs in the namespace only; returns false (with a skip) when claude is absent.
  bool start(json script) {
    claude_ = peer_binary("claude");
    if (claude_.empty()) return false;
    EXPECT_TRUE(isolated_here()) << isolation_problem_here();  // never start the CLI otherwise
    if (!isolated_here()) return false;
    api_ = std::make_unique<FakeModelApi>(script);
    api_->start();
    PeerSpec spec{{claude_, "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                   "--include-partial-messages", "--permission-mode", "default", "--permission-prompt-tool", "stdio"},
                  claude_env(dirs_, api_->base_url()),
                  dirs_.work()};
    process_ = std::make_unique<PeerProcess>(spec);
    return true;
  }

  std::string transcript() const {
    std::string out;
    for (const auto& l : process_->transcript()) out += l.substr(0, 400) + "\n";
    return out + "stderr: " + process_->stderr_text();
  }

  PeerDirs dirs_;
  std::string claude_;
  std::unique_ptr<FakeModelApi> api_;
  std::unique_ptr<PeerProcess> process_;
};

#define START_OR_SKIP(script)                                                                  \
  do {                                                                                         \
    if (!start(script)) {                                                                      \
      if (claude_.empty()) CORVANE_PREREQUISITE_MISSING("claude not installed: run scripts/setup.sh");       \
      return;                                                                                  \
    }                                                                                          \
  } while (0)

TEST_F(ClaudePeer, PlainTextTurn) {
  CORVANE_RUN_TEST_OFFLINE();
  START_OR_SKIP(json::array({{{"text", "pong from the local model"}}}));
  ASSERT_TRUE(process_->write_json(user_line("Say pong")));
  std::string streamed;
  auto result = process_->read_json_until([&](const json& v) {
    if (v.value("type", "") == "stream_event" && v["event"].value("type", "") == "content_block_delta" &&
        v["event"]["delta"].value("type", "") == "text_delta")
      streamed += v["event"]["delta"]["text"].get<std::string>();
    return v.value("type", "") == "result";
  }, 30s);
  ASSERT_TRUE(result) << transcript();
  EXPECT_EQ(streamed, "pong from the local model");
  EXPECT_EQ((*result)["is_error"], false) << result->dump();
  EXPECT_EQ((*result)["result"], "pong from the local model");

  auto calls = api_->model_requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["api"], "messages");
  EXPECT_EQ(calls[0]["body"]["stream"], true);
  EXPECT_NE(calls[0]["body"]["messages"].dump().find("Say pong"), std::string::npos);
  process_->close_stdin();
  EXPECT_EQ(process_->wait(10s), 0) << transcript();
}

TEST_F(ClaudePeer, ScriptedUnauthorizedEndsTheTurnAsAnInvalidKeyError) {
  CORVANE_RUN_TEST_OFFLINE();
  START_OR_SKIP(json::array({{{"status", 401}}}));
  ASSERT_TRUE(process_->write_json(user_line("Say pong")));
  auto result = process_->read_json_until(type_is("result"), 30s);
  ASSERT_TRUE(result) << transcript();
  // claude reports this with subtype "success": is_error is what tells.
  EXPECT_EQ((*result)["is_error"], true) << result->dump();
  EXPECT_NE((*result)["result"].get<std::string>().find("Invalid API key"), std::string::npos) << result->dump();
  EXPECT_EQ(api_->model_requests().size(), 1u) << "CLAUDE_CODE_MAX_RETRIES=0 means no retry";
  process_->close_stdin();
  EXPECT_EQ(process_->wait(10s), 1) << transcript();
}

class ClaudePeerApproval : public ClaudePeer, public ::testing::WithParamInterface<bool> {};

TEST_P(ClaudePeerApproval, BashToolWaitsForTheAnswerAndTheResultGoesBack) {
  CORVANE_RUN_TEST_OFFLINE();
  const bool allow = GetParam();
  START_OR_SKIP(json::array(
      {{{"blocks", {{{"type", "tool_use"}, {"id", "toolu_peer_1"}, {"name", "Bash"},
                     {"input", {{"command", "echo hello > out.txt"}, {"description", "Write hello to out.txt"}}}}}}},
       {{"text", "all done"}}}));
  ASSERT_TRUE(process_->write_json(user_line("Please write hello to out.txt")));
  auto ask = process_->read_json_until(type_is("control_request"), 30s);
  ASSERT_TRUE(ask) << transcript();
  const json& request = (*ask)["request"];
  EXPECT_EQ(request["subtype"], "can_use_tool");
  EXPECT_EQ(request["tool_name"], "Bash");
  EXPECT_EQ(request["tool_use_id"], "toolu_peer_1");
  EXPECT_EQ(request["input"]["command"], "echo hello > out.txt");
  EXPECT_FALSE(std::filesystem::exists(dirs_.work() + "/out.txt")) << "ran before the answer";
  EXPECT_EQ(api_->model_requests().size(), 1u);

  json behaviour = allow ? json{{"behavior", "allow"}, {"updatedInput", request["input"]}}
                         : json{{"behavior", "deny"}, {"message", "The test refused this tool call."}};
  ASSERT_TRUE(process_->write_json({{"type", "control_response"},
                                    {"response", {{"subtype", "success"}, {"request_id", (*ask)["request_id"]}, {"response", behaviour}}}}));
  auto result = process_->read_json_until(type_is("result"), 30s);
  ASSERT_TRUE(result) << transcript();
  EXPECT_EQ((*result)["is_error"], false) << result->dump();
  EXPECT_EQ((*result)["result"], "all done");

  if (allow) {
    std::ifstream out(dirs_.work() + "/out.txt");
    std::string content((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "hello\n");
  } else {
    EXPECT_FALSE(std::filesystem::exists(dirs_.work() + "/out.txt"));
  }
  auto calls = api_->model_requests();
  ASSERT_EQ(calls.size(), 2u) << transcript();
  auto results = tool_results_in(calls[1]["body"]);
  ASSERT_EQ(results.size(), 1u) << calls[1]["body"]["messages"].dump();
  EXPECT_EQ(results[0]["tool_use_id"], "toolu_peer_1");
  EXPECT_EQ(results[0].value("is_error", false), !allow);
  if (!allow) {
    EXPECT_NE(text_of(results[0]["content"]).find("The test refused this tool call."), std::string::npos);
  }
  process_->close_stdin();
  EXPECT_EQ(process_->wait(10s), 0) << transcript();
}

INSTANTIATE_TEST_SUITE_P(AllowAndDeny, ClaudePeerApproval, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Allow" : "Deny"; });

}  // namespace
}  // namespace corvane_testing
