// The event decoder: line ends, fields, ids, comments, chunk boundaries and the
// bound on one line or one event.
#include "desktop-core/sync/sse_decoder.h"

#include <gtest/gtest.h>

namespace desktop_core::realtime {
namespace {

using Frames = std::vector<SseFrame>;

SseFrame ev(std::string data, std::optional<std::string> event = std::nullopt,
            std::optional<std::string> id = std::nullopt) {
  return SseEvent{std::move(data), std::move(event), std::move(id)};
}
SseFrame comment(std::string t) { return SseComment{std::move(t)}; }

Frames decode_all(const std::string& bytes) {
  SseDecoder d;
  return copy_frames(d.push(bytes));
}

TEST(SseDecoder, FramesOfWholeStreams) {
  struct Case {
    const char* name;
    std::string bytes;
    Frames want;
  };
  std::vector<Case> cases = {
      {"one data line", "data: {\"a\":1}\n\n", {ev("{\"a\":1}")}},
      {"crlf line ends", "data: {\"a\":1}\r\n\r\n", {ev("{\"a\":1}")}},
      {"two data lines joined", "data: {\"a\":\ndata: 1}\n\n", {ev("{\"a\":\n1}")}},
      {"one leading space removed only", "data:  x\ndata:y\n\n", {ev(" x\ny")}},
      {"line without colon is a field with no value", "data\n\n", {ev("")}},
      {"id and event kept with the frame", "id: 42\nevent: status\ndata: {}\n\n", {ev("{}", "status", "42")}},
      {"later event name wins", "event: a\nevent: b\ndata: 1\n\n", {ev("1", "b")}},
      {"event name without data is a frame", "event: ping\n\n", {ev("", "ping")}},
      {"id alone carries to the next frame", "id: 7\n\ndata: 1\n\n", {ev("1", std::nullopt, "7")}},
      {"id cleared after a dispatch", "id: 7\ndata: 1\n\ndata: 2\n\n",
       {ev("1", std::nullopt, "7"), ev("2")}},
      {"id with a NUL ignored", std::string("id: 4\0 2\ndata: 1\n\n", 18), {ev("1")}},
      {"comment trimmed", ":  keep alive \n", {comment("keep alive")}},
      {"empty comment", ":\n", {comment("")}},
      {"retry and unknown fields ignored", "retry: 10\nfoo: bar\ndata: 1\n\n", {ev("1")}},
      {"blank lines alone give nothing", "\n\n\r\n", {}},
      {"lone carriage return does not end a line", "data: a\rb\n\n", {ev("a\rb")}},
      {"unended tail waits", "data: 1\n\ndata: 2\n", {ev("1")}},
      {"invalid utf-8 replaced", "data: a\xff" "b\n\n", {ev("a\xef\xbf\xbd" "b")}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_all(c.bytes), c.want) << c.name;
}

TEST(SseDecoder, AnySplitOfTheBytesGivesTheSameFrames) {
  const std::string bytes =
      ": open\r\n\r\nid: 1\r\nevent: status\r\ndata: {\"stage\":\r\ndata: \"x\"}\r\n\r\ndata: \xe2\x82\xac\n\n";
  const Frames whole = decode_all(bytes);
  ASSERT_EQ(whole.size(), 3u);
  for (size_t cut1 = 0; cut1 <= bytes.size(); ++cut1) {
    for (size_t cut2 = cut1; cut2 <= bytes.size(); cut2 += 3) {
      SseDecoder d;
      Frames got = copy_frames(d.push(bytes.substr(0, cut1)));
      for (auto& f : d.push(bytes.substr(cut1, cut2 - cut1))) got.push_back(f);
      for (auto& f : d.push(bytes.substr(cut2))) got.push_back(f);
      ASSERT_EQ(got, whole) << cut1 << " " << cut2;
    }
  }
  // A chunk without a line feed completes nothing.
  SseDecoder d;
  EXPECT_TRUE(d.push("data: {\"a\"").empty());
  EXPECT_TRUE(d.push(":1}").empty());
  EXPECT_EQ(copy_frames(d.push("\n\n")), Frames{ev("{\"a\":1}")});
}

// Lines are scanned many bytes at a time: a byte of a line that is not ASCII,
// wherever it falls against that stride, and wherever the line starts, still
// gets the full check; the ASCII lines around it are kept as they are.
TEST(SseDecoder, ABadByteOrAWideSpaceAnywhereInALineIsSeen) {
  const std::string em_space = "\xe2\x80\x83";  // Unicode white space, trimmed from comments
  for (size_t lead = 0; lead < 20; ++lead) {
    const std::string before = ":" + std::string(lead, 'p') + "\n";
    for (size_t at = 0; at < 40; ++at) {
      const std::string pad(at, 'x');
      const std::string bytes = before + "data: " + pad + "\xff" + "z\n\n" + ":" + em_space + pad + em_space + "\n" +
                                "data: " + pad + "\n\n";
      const Frames want = {comment(std::string(lead, 'p')), ev(pad + "\xef\xbf\xbd" + "z"), comment(pad), ev(pad)};
      ASSERT_EQ(decode_all(bytes), want) << lead << " " << at;
    }
  }
}

TEST(SseDecoder, ALineOrAnEventOverTheBoundOverflows) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool overflow;
  };
  const std::string big(kMaxFrameBytes, 'x');
  std::vector<Case> cases = {
      {"unended line in one chunk", {"data: " + big}, true},
      {"unended line across chunks", {"data: ", big.substr(0, 600000), big.substr(600000)}, true},
      {"ended long line within the bound", {big.substr(0, kMaxFrameBytes - 8) + "\n"}, false},
      {"ended line over the bound", {"data: " + big + "\n"}, true},
      {"many data lines of one event", {std::string(), std::string()}, true},
      {"the same lines in separate events", {std::string(), std::string()}, false},
  };
  // Built here: 2000 lines of 600 bytes, in one event or each its own.
  std::string line = "data: " + std::string(600, 'y') + "\n";
  for (int i = 0; i < 2000; ++i) {
    cases[4].chunks[0] += line;
    cases[5].chunks[0] += line + "\n";
  }
  for (const auto& c : cases) {
    SseDecoder d;
    size_t frames = 0;
    for (const auto& ch : c.chunks) frames += d.push(ch).size();
    EXPECT_EQ(d.overflowed(), c.overflow) << c.name;
    if (c.overflow) {
      EXPECT_TRUE(d.push("data: 1\n\n").empty()) << c.name << ": stays overflowed";
    }
    if (std::string(c.name) == "the same lines in separate events") {
      EXPECT_EQ(frames, 2000u);
    }
  }
}

}  // namespace
}  // namespace desktop_core::realtime
