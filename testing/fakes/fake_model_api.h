// A scripted model API server on 127.0.0.1 for the real `claude` and `codex`
// CLIs: POST /v1/messages (Anthropic Messages, server-sent events when the
// request asks to stream) and POST /v1/responses (OpenAI Responses). Both take
// the next reply of one shared script (see model_script.h). Every request is
// recorded (in memory, and as JSONL in a log file when one is set) as
//   {"n": 1, "method": "POST", "path": "/v1/messages?beta=true",
//    "api": "messages" | "responses" | "other", "reply": 0 | null, "body": ...}
// where `body` is the parsed JSON (or the raw text) and `reply` the index of the
// script reply given. Request headers are not recorded (they carry the key).
// Other paths get 404; /v1/messages/count_tokens answers without using a reply.
//
// Runs its own thread; all members are thread-safe. Start it inside the same
// network namespace as the CLI (see testing/netns/offline.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fakes/model_script.h"

namespace corvane_testing {

class FakeModelApi {
 public:
  explicit FakeModelApi(std::vector<ScriptReply> script = {});
  // Parses the script JSON (throws std::invalid_argument on a bad script).
  explicit FakeModelApi(const nlohmann::json& script);
  ~FakeModelApi();  // stops
  FakeModelApi(const FakeModelApi&) = delete;
  FakeModelApi& operator=(const FakeModelApi&) = delete;

  // Appends each request record to `path` (created or truncated at start()).
  void set_log_file(std::string path);
  // Binds 127.0.0.1:port (0 picks a free port) and serves. Throws on failure.
  void start(uint16_t port = 0);
  // Closes every connection (hanging replies included) and joins the thread.
  void stop();

  uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  // Adds replies at the end of the script while running.
  void append_replies(std::vector<ScriptReply> replies);
  std::vector<nlohmann::json> requests() const;
  // Model calls only (api "messages" or "responses").
  std::vector<nlohmann::json> model_requests() const;
  // Waits until at least `count` model calls have arrived.
  bool wait_for_model_requests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane_testing
