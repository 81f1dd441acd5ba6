// The one output loop of every driver and probe: what reaches a protocol, and
// how reading ends, for one table of agent outputs.
#include "runner/drivers/output_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runner/drivers/frame_reader.h"
#include "runner/agents/tests/test_util.h"

namespace runner::drivers {
namespace {

using nlohmann::json;

std::string nested(size_t levels) {
  std::string s;
  for (size_t i = 0; i < levels; ++i) s += "{\"a\":";
  return s + "1" + std::string(levels, '}');
}

// Records what it is given; "RAW" lines are taken unparsed, {"stop":..} stops
// reading and {"throw":..} throws.
class Recorder final : public OutputProtocol {
 public:
  bool take_raw(std::string_view line) override {
    if (!line.starts_with("RAW")) return false;
    got.push_back("raw:" + std::string(line));
    return true;
  }
  bool take(json& frame) override {
    if (frame.contains("throw")) throw std::runtime_error("mapping failed");
    auto text = frame.dump();
    got.push_back(text.size() > 200 ? "<" + std::to_string(text.size()) + " bytes>" : text);
    return !frame.contains("stop");
  }
  void ended() override { ++ends; }

  std::vector<std::string> got;
  int ends = 0;
};

// Runs the loop over what a child would print, written from a thread (the
// output can be larger than a pipe holds).
Recorder run_over(const std::string& output) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([fd = fds[1], output] {
    size_t at = 0;
    while (at < output.size()) {
      auto n = ::write(fd, output.data() + at, output.size() - at);
      if (n <= 0) break;  // the loop closed its end
      at += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  boost::asio::io_context io;
  base::process::Pipe pipe(io, fds[0]);
  Recorder r;
  agents::testutil::run(io, [&]() -> boost::asio::awaitable<void> { co_await read_output(pipe, r); });
  EXPECT_FALSE(pipe.is_open()) << "the loop closes the read end when it stops";
  writer.join();
  return r;
}

TEST(OutputLoop, WhatReachesTheProtocolAndHowReadingEnds) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> got;
  };
  // JSON objects of exactly the limit and of one byte more.
  const std::string at_limit = R"({"a":")" + std::string(kFrameLimitBytes - 8, 'x') + R"("})";
  const std::string huge = R"({"a":")" + std::string(kFrameLimitBytes - 7, 'x') + R"("})";
  const Case cases[] = {
      {"objects", "{\"a\":1}\n{\"b\":[2]}\n", {R"({"a":1})", R"({"b":[2]})"}},
      {"a last line without a line feed", "{\"a\":1}\n{\"z\":0}", {R"({"a":1})", R"({"z":0})"}},
      {"carriage returns", "{\"c\":3}\r\n", {R"({"c":3})"}},
      {"JSON that is no object", "[1,2]\n42\n\"s\"\nnull\ntrue\n{\"a\":1}\n", {R"({"a":1})"}},
      {"not JSON and empty lines", "not json\n\n{\"a\":\n{\"a\":1}\n", {R"({"a":1})"}},
      {"nested to the bound", nested(kFrameNestingLevels) + "\n", {"<" + std::to_string(nested(kFrameNestingLevels).size()) + " bytes>"}},
      {"nested past the bound", nested(kFrameNestingLevels + 1) + "\n" + nested(100000) + "\n{\"a\":1}\n",
       {R"({"a":1})"}},
      {"raw lines", "RAW {\"not\":\"parsed\"}\n{\"a\":1}\n", {"raw:RAW {\"not\":\"parsed\"}", R"({"a":1})"}},
      {"a line of the limit, then one over, then more", at_limit + "\n" + huge + "\n{\"after\":1}\n",
       {"<" + std::to_string(kFrameLimitBytes) + " bytes>", R"({"after":1})"}},
      {"an over-long last line", "{\"a\":1}\n" + huge, {R"({"a":1})"}},
      {"the protocol stops", "{\"stop\":1}\n{\"after\":1}\n", {R"({"stop":1})"}},
      {"the protocol throws", "{\"a\":1}\n{\"throw\":1}\n{\"after\":1}\n", {R"({"a":1})"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_over(c.output);
    EXPECT_EQ(r.got, c.got);
    EXPECT_EQ(r.ends, 1) << "ended exactly once, however reading ended";
  }
}

}  // namespace
}  // namespace runner::drivers
