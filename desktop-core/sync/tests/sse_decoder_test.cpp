// The event decoder: line ends, fields, ids, comments, chunk boundaries and the
// bound on one line or one event.
#include "desktop-core/sync/sse_decoder.h"

#include <gtest/gtest.h>

#include <random>

#include "base/utf8.h"

namespace desktop_core::sync {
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

// The decoder's rules written the plain way, line by line over the whole
// stream: what the decoder must give for any split of the same bytes.
Frames reference(std::string_view bytes) {
  Frames out;
  std::string data;
  bool has_data = false;
  std::optional<std::string> event, id;
  for (size_t nl; (nl = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(nl + 1)) {
    std::string line = base::utf8::decode_lossy(bytes.substr(0, nl));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (has_data || event) out.push_back(SseEvent{data, event, id});
      if (has_data || event) data.clear(), has_data = false, event.reset(), id.reset();
      continue;
    }
    if (line[0] == ':') {
      out.push_back(SseComment{std::string(base::utf8::trim(std::string_view(line).substr(1)))});
      continue;
    }
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (name == "data") {
      if (has_data) data += '\n';
      data += value;
      has_data = true;
    } else if (name == "event") {
      event = value;
    } else if (name == "id" && value.find('\0') == std::string::npos) {
      id = value;
    }
  }
  return out;
}

// Streams of every kind of line: fields in any order, comments inside events,
// the three line-end forms, a byte order mark, retry, ids with a NUL, bad UTF-8.
std::string random_stream(std::mt19937& rng, size_t lines) {
  static const std::vector<std::string> pieces = {
      "data: {\"a\":1}", "data:x", "data", "data:  two spaces", "event: status", "event:", "id: 42", "id:",
      std::string("id: 4\0 2", 8), "retry: 3000", "foo: bar", ": keep-alive", ":", ":\xe2\x80\x83wide\xe2\x80\x83",
      "\xef\xbb\xbf" "data: after a byte order mark", "data: \xe2\x82\xac euro", "data: bad \xff byte",
      "data: cut \xe2\x82", "data: a\rb", "", "", "", "data: " + std::string(70, 'y')};
  static const std::vector<std::string> ends = {"\n", "\r\n", "\n", "\r\r\n"};
  std::string out;
  for (size_t i = 0; i < lines; ++i) {
    out += pieces[rng() % pieces.size()];
    out += ends[rng() % ends.size()];
  }
  return out;
}

// Frames kept from a run of pushes, as one list.
Frames push_all(SseDecoder& d, const std::vector<std::string_view>& chunks) {
  Frames got;
  for (auto c : chunks)
    for (auto& f : d.push(c)) got.push_back(f);
  return got;
}

TEST(SseDecoder, AgreesWithTheLineByLineRulesOverAnySplit) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const std::string bytes = random_stream(rng, 1 + rng() % 24);
    const Frames want = reference(bytes);
    ASSERT_EQ(decode_all(bytes), want) << "whole, round " << round;
    // One cut at every byte.
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      SseDecoder d;
      std::string_view b = bytes;
      ASSERT_EQ(push_all(d, {b.substr(0, cut), b.substr(cut)}), want) << "round " << round << " cut " << cut;
    }
    // A byte at a time, and random chunks.
    std::vector<std::string_view> bytewise, chunks;
    for (size_t i = 0; i < bytes.size(); ++i) bytewise.push_back(std::string_view(bytes).substr(i, 1));
    for (size_t at = 0; at < bytes.size();) {
      size_t n = std::min<size_t>(1 + rng() % 40, bytes.size() - at);
      chunks.push_back(std::string_view(bytes).substr(at, n));
      at += n;
    }
    SseDecoder d1, d2;
    ASSERT_EQ(push_all(d1, bytewise), want) << "bytewise, round " << round;
    ASSERT_EQ(push_all(d2, chunks), want) << "chunks, round " << round;
  }
}

// Texts past the size the decoder keeps between pushes (a long data line, a
// long comment) give their memory back at the next push: an event still being
// gathered across that push, or a slot that held a long text and is taken
// again, must come out whole all the same.
TEST(SseDecoder, LongTextsAcrossPushesComeOutWhole) {
  const std::string big(80 * 1024, 'y');
  const std::vector<std::string> pieces = {"data: " + big, ": " + big, "data: short", ": keep-alive",
                                           "event: e", "id: 5", ""};
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    std::string bytes;
    for (size_t i = 0, n = 2 + rng() % 10; i < n; ++i) bytes += pieces[rng() % pieces.size()] + "\n";
    bytes += "\n";
    // The same decoder, used again after the long texts, still decodes a small stream.
    const std::string after = "data: after\n\n: c\n";
    const Frames want = reference(bytes + after);
    // Cuts at random: runs of short chunks inside a long line, and chunks holding several lines.
    std::vector<std::string_view> chunks;
    for (size_t at = 0; at < bytes.size();) {
      size_t n = std::min<size_t>(1 + rng() % (rng() % 2 ? 64 : 150 * 1024), bytes.size() - at);
      chunks.push_back(std::string_view(bytes).substr(at, n));
      at += n;
    }
    chunks.push_back(after);
    SseDecoder d;
    ASSERT_EQ(push_all(d, chunks), want) << "round " << round;
  }
}

// Each push's frames are its own: a comment between the lines of an event, an
// event left open at the end of a push and an id carried by a block with no
// data come out in order, whole, and with nothing of an earlier frame in them.
TEST(SseDecoder, AnEventGatheredAcrossPushesAndAroundCommentsIsWhole) {
  SseDecoder d;
  EXPECT_EQ(copy_frames(d.push("event: a\ndata: 1\n: mid\ndata: 2\n")), Frames{comment("mid")});
  EXPECT_EQ(copy_frames(d.push(": again\n\nid: 9\n")), (Frames{comment("again"), ev("1\n2", "a")}));
  EXPECT_EQ(copy_frames(d.push("\n: x\n")), Frames{comment("x")});
  EXPECT_EQ(copy_frames(d.push("data: long " + std::string(200, 'z') + "\n\nevent: e\n\n")),
            (Frames{ev("long " + std::string(200, 'z'), std::nullopt, "9"), ev("", "e")}));
  EXPECT_EQ(copy_frames(d.push("data: 3\n\n")), Frames{ev("3")});
}

}  // namespace
}  // namespace desktop_core::sync
