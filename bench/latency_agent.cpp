// latency-agent: a minimal stand-in for `claude` in stream-JSON mode that, for each
// user line, prints `--events N` text deltas at `--rate R` per second, each carrying
// the CLOCK_MONOTONIC nanoseconds at which it was written, then a result. A user
// line that says "flood" gets `--flood BYTES` of text instead, in deltas of
// `--chunk BYTES`, as fast as the pipe takes them. Control requests are answered
// with success. Other arguments are claude's and ignored.
//
// Each line goes out in one write(2), so the stamp is taken right before the bytes
// enter the pipe.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

long long now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void put(const std::string& line) {
  std::string out = line + "\n";
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n <= 0) std::exit(0);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The value of a string member in a line we wrote ourselves or claude's caller sent.
std::string string_member(const std::string& line, const std::string& key) {
  std::string pat = "\"" + key + "\":\"";
  auto at = line.find(pat);
  if (at == std::string::npos) return {};
  at += pat.size();
  auto end = line.find('"', at);
  return end == std::string::npos ? std::string() : line.substr(at, end - at);
}

}  // namespace

int main(int argc, char** argv) {
  long events = 1000;
  double rate = 1000;
  long long flood = 0;
  long chunk = 4096;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--events") == 0) events = std::atol(argv[++i]);
    else if (std::strcmp(argv[i], "--rate") == 0) rate = std::atof(argv[++i]);
    else if (std::strcmp(argv[i], "--flood") == 0) flood = std::atoll(argv[++i]);
    else if (std::strcmp(argv[i], "--chunk") == 0) chunk = std::max(1L, std::atol(argv[++i]));
  }
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    put("2.0.0 (Claude Code)");
    return 0;
  }
  const std::string sid = "00000000-0000-4000-8000-000000000001";
  const long long gap = static_cast<long long>(1e9 / (rate > 0 ? rate : 1));
  std::string line;
  while (std::getline(std::cin, line)) {
    // Members may come in any order and nested objects have a "type" too.
    if (line.find(R"("type":"control_request")") != std::string::npos) {
      put(R"({"type":"control_response","response":{"subtype":"success","request_id":")" +
          string_member(line, "request_id") + R"(","response":{}}})");
      continue;
    }
    if (line.find(R"("type":"user")") == std::string::npos) continue;
    put(R"({"type":"system","subtype":"init","session_id":")" + sid + R"(","model":"latency","tools":[]})");
    if (line.find("flood") != std::string::npos) {
      const std::string delta = R"({"type":"stream_event","session_id":")" + sid +
                                R"(","parent_tool_use_id":null,"event":{"type":"content_block_delta","index":0,)"
                                R"("delta":{"type":"text_delta","text":")" +
                                std::string(static_cast<std::size_t>(chunk), 'f') + R"("}}})";
      for (long long sent = 0; sent < flood; sent += chunk) put(delta);
      put(R"({"type":"result","subtype":"success","is_error":false,"result":"flooded","session_id":")" + sid +
          R"(","num_turns":1,"usage":{"input_tokens":1,"output_tokens":1}})");
      continue;
    }
    long long next = now_ns();
    for (long i = 0; i < events; ++i) {
      next += gap;
      timespec ts{static_cast<time_t>(next / 1000000000LL), static_cast<long>(next % 1000000000LL)};
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
      }
      std::string head = R"({"type":"stream_event","session_id":")" + sid +
                         R"(","parent_tool_use_id":null,"event":{"type":"content_block_delta","index":0,)"
                         R"("delta":{"type":"text_delta","text":"t)";
      std::string stamp = std::to_string(now_ns());
      put(head + stamp + R"("}}})");
    }
    put(R"({"type":"result","subtype":"success","is_error":false,"result":"done","session_id":")" + sid +
        R"(","num_turns":1,"usage":{"input_tokens":1,"output_tokens":1}})");
  }
  return 0;
}
