// The realtime speech fake as a process, for the bridge's Node tests.
//   speech_fake [script JSON]   prints {"port":N}; then answers each stdin line
//   "sessions" with one JSON line; exits when stdin ends.
// Script members: final_text, error_code, reject_status, not_json, oversize, send_ready.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "testing/speech_fake/speech_fake.h"

int main(int argc, char** argv) {
  corvane_testing::SpeechFake fake;
  corvane_testing::SpeechFake::Script script;
  if (argc > 1) {
    auto v = nlohmann::json::parse(argv[1], nullptr, false);
    if (v.is_object()) {
      if (v.contains("final_text")) script.final_text = v["final_text"].get<std::string>();
      if (v.contains("error_code")) script.error_code = v["error_code"].get<std::string>();
      script.reject_status = v.value("reject_status", 0);
      script.not_json = v.value("not_json", false);
      script.oversize = v.value("oversize", false);
      script.send_ready = v.value("send_ready", true);
    }
  }
  fake.set_script(script);
  std::cout << nlohmann::json{{"port", fake.port()}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "sessions") continue;
    nlohmann::json out = nlohmann::json::array();
    for (const auto& s : fake.sessions())
      out.push_back({{"target", s.target},
                     {"frames", s.frames},
                     {"bytes", s.audio.size()},
                     {"sha256", base::crypto::sha256_hex(s.audio)},
                     {"finishes", s.finishes},
                     {"ended", s.ended}});
    std::cout << out.dump() << std::endl;
  }
  return 0;
}
