// The WebSocket framing both sides of a connection use: headers, masks, and the
// reader of a client's or a server's frames.
#include "runner/protocol/ws_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace {

namespace ws = runner::protocol::ws;

// A plain byte-by-byte encoder of masked frames, kept apart from the code under test so that it
// can serve as the reference for append_masked_frame and as input for the reader. The mask key is
// fixed, which makes its output repeatable.
std::string client_frame(ws::Opcode op, const std::string& payload, bool fin = true) {
  std::string f;
  // The top bit marks the last fragment, the low four bits hold the opcode: a final text frame
  // starts with 0x81.
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | static_cast<int>(op)));
  const unsigned char key[4] = {1, 2, 3, 4};
  // The second byte holds the mask bit and a length up to 125; 126 and 127 announce a 2-byte or
  // 8-byte length, high byte first. For 300 bytes that is 126, then 1 and 44.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((std::uint64_t(payload.size()) >> (8 * i)) & 0xFF));
  }
  f.append(reinterpret_cast<const char*>(key), 4);
  // The key repeats every four bytes, counted from the start of this payload, not of the buffer.
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
  return f;
}

// Checks both sides of the step from 125 to 126 and a length past 65535. The second byte has no
// mask bit, as these headers are those of unmasked frames.
TEST(WsFrame, HeadersForEachLengthForm) {
  std::uint8_t h[ws::kMaxHeader];
  EXPECT_EQ(ws::encode_header(h, ws::Opcode::text, 125), 2u);
  EXPECT_EQ(h[0], 0x81);
  EXPECT_EQ(h[1], 125);
  EXPECT_EQ(ws::encode_header(h, ws::Opcode::text, 126), 4u);
  EXPECT_EQ(h[1], 126);
  EXPECT_EQ(ws::encode_header(h, ws::Opcode::close, 70000), 10u);
  EXPECT_EQ(h[0], 0x88);
  EXPECT_EQ(h[1], 127);
}

// Frames written back to back in one buffer, at every length form and at lengths
// around the eight-byte steps of the mask: the bytes a byte-wise encoder makes,
// and the reader gets each payload back.
TEST(WsFrame, MaskedFramesInOneBufferReadBack) {
  // The key must equal the one inside client_frame, or the two encoders could not agree.
  const std::uint8_t key[4] = {1, 2, 3, 4};
  std::string out, want;
  std::vector<std::string> payloads;
  // 7, 8, 9, 15 and 17 lie around the eight-byte steps; 125 to 127 and 65535 to 65536 lie around
  // the changes of length form.
  for (std::size_t n : {0, 1, 7, 8, 9, 15, 17, 125, 126, 127, 65535, 65536, 70001}) {
    std::string p(n, '\0');
    // The letters depend on position and on length, so a shifted payload or one taken from another
    // frame does not compare equal.
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>('a' + (i * 7 + n) % 26);
    // Frames start at whatever offset the last one ended on, so the encoder meets unaligned
    // starts.
    ws::append_masked_frame(out, ws::Opcode::text, p, key);
    want += client_frame(ws::Opcode::text, p);
    payloads.push_back(std::move(p));
  }
  ASSERT_EQ(out.size(), want.size());
  // Compared inside EXPECT_TRUE, so a failure does not print some 200,000 bytes.
  EXPECT_TRUE(out == want);
  // The two limits are for one frame and for one whole message; both are above the longest payload
  // here.
  ws::MessageReader r({1u << 20, 1u << 20});
  r.feed(out.data(), out.size());
  for (const auto& p : payloads) {
    auto m = r.next();
    ASSERT_TRUE(m) << r.error();
    EXPECT_EQ(m->opcode, ws::Opcode::text);
    EXPECT_TRUE(m->payload == p) << p.size();
  }
  EXPECT_FALSE(r.next());
}

// A control frame may stand between the fragments of a message. It is delivered at once, so the
// ping comes out before the text that began earlier.
TEST(WsFrame, ReaderAssemblesFragmentsAcrossSplitReads) {
  std::string bytes = client_frame(ws::Opcode::text, "hel", false) + client_frame(ws::Opcode::ping, "p") +
                      client_frame(ws::Opcode::cont, std::string(300, 'l')) +
                      client_frame(ws::Opcode::binary, "b");
  ws::MessageReader r;
  std::vector<ws::Message> got;
  for (char c : bytes) {  // one byte at a time: every boundary is a split
    r.feed(&c, 1);
    while (auto m = r.next()) got.push_back(*m);
  }
  // next() also returns nothing after a fault, so failed() is what tells a fault from a lack of
  // bytes.
  ASSERT_FALSE(r.failed()) << r.error();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].opcode, ws::Opcode::ping);
  EXPECT_EQ(got[1].opcode, ws::Opcode::text);
  EXPECT_EQ(got[1].payload, "hel" + std::string(300, 'l'));
  EXPECT_EQ(got[2].opcode, ws::Opcode::binary);
}

TEST(WsFrame, ReaderRefusesProtocolFaults) {
  // Final text frame with length 1 and no mask bit.
  std::string unmasked = "\x81\x01x";
  std::string big_frame = client_frame(ws::Opcode::text, "x");
  // Turns a one-byte frame into one that claims 16777217 bytes: 127 goes into the length byte and
  // the eight length bytes go in before the key. Just one payload byte follows, so the reader must
  // refuse on the header instead of waiting for the rest.
  big_frame[1] = static_cast<char>(0x80 | 127);
  big_frame.insert(2, std::string("\x00\x00\x00\x00\x01\x00\x00\x01", 8));  // 16 MiB + 1
  // Texts that contain zero bytes are given with their size, since a plain literal would end at
  // the first zero.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"unmasked", unmasked},
      {"continuation first", client_frame(ws::Opcode::cont, "x")},
      {"fragmented ping", client_frame(ws::Opcode::ping, "x", false)},
      {"frame over 16 MiB", big_frame},
      {"reserved bits", std::string("\xC1\x80\0\0\0\0", 6)},
      // A length in a longer form than it needs, or past 2^63, as Beast refuses it.
      {"16-bit length under 126", std::string("\x81\xFE\x00\x05\0\0\0\0hello", 13)},
      {"64-bit length under 2^16", std::string("\x81\xFF\0\0\0\0\0\0\0\x05\0\0\0\0hello", 19)},
      {"64-bit length with its top bit", std::string("\x81\xFF\x80\0\0\0\0\0\0\x05\0\0\0\0hello", 19)},
  };
  for (auto& c : cases) {
    ws::MessageReader r;
    r.feed(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(r.next().has_value()) << c.what;
    // Without this check a reader that merely waits for more bytes would pass.
    EXPECT_TRUE(r.failed()) << c.what;
  }
  // Each frame has 15 bytes, under the frame limit of 16, but the two together have 30, over the
  // message limit of 20. The limit counts across fragments.
  ws::MessageReader small({16, 20});
  std::string two = client_frame(ws::Opcode::text, std::string(15, 'a'), false) +
                    client_frame(ws::Opcode::cont, std::string(15, 'a'));
  small.feed(two.data(), two.size());
  EXPECT_FALSE(small.next().has_value());
  EXPECT_EQ(small.error(), "message too big");
}

// A frame with any first byte (flags, opcode) and a masked payload of any length.
std::string raw_frame(std::uint8_t first, const std::string& payload) {
  // Starts from a valid masked frame, so the first byte is the only thing that can be at fault.
  std::string f = client_frame(ws::Opcode::text, payload);
  f[0] = static_cast<char>(first);
  return f;
}

std::string close_body(std::uint16_t code, const std::string& reason = {}) {
  // The code comes first, high byte first: 1000 is 0x03 0xE8.
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

// A frame as a server sends it: unmasked.
std::string server_frame(ws::Opcode op, const std::string& payload, bool fin = true) {
  std::uint8_t hdr[ws::kMaxHeader];
  std::size_t hl = ws::encode_header(hdr, op, payload.size());
  // encode_header sets the final bit itself, so it is cleared here for a fragment that has more to
  // follow.
  if (!fin) hdr[0] &= 0x7F;
  return std::string(reinterpret_cast<const char*>(hdr), hl) + payload;
}

TEST(WsFrame, ReaderOfAServerTakesItsUnmaskedFramesAndRefusesMaskedOnes) {
  // One payload for each length form, and an empty one.
  const std::vector<std::string> payloads = {"", std::string(125, 'a'), std::string(126, 'b'), std::string(70001, 'c')};
  std::string bytes = server_frame(ws::Opcode::text, "fr", false) + server_frame(ws::Opcode::ping, "p") +
                      server_frame(ws::Opcode::cont, "agment");
  for (const auto& p : payloads) bytes += server_frame(ws::Opcode::text, p);
  bytes += server_frame(ws::Opcode::close, close_body(1000));
  ws::MessageReader r({1u << 20, 1u << 20}, ws::Peer::server);
  std::vector<ws::Message> got;
  // Steps of seven bytes cut through headers as well as payloads; the last step takes what is
  // left.
  for (std::size_t i = 0; i < bytes.size(); i += 7) {  // split inside headers and payloads
    r.feed(bytes.data() + i, std::min<std::size_t>(7, bytes.size() - i));
    while (auto m = r.next()) got.push_back(*m);
  }
  ASSERT_FALSE(r.failed()) << r.error();
  // The three besides the payloads are the ping, the joined "fragment" and the close.
  ASSERT_EQ(got.size(), 3 + payloads.size());
  EXPECT_EQ(got[0].opcode, ws::Opcode::ping);
  EXPECT_EQ(got[1].payload, "fragment");
  for (std::size_t i = 0; i < payloads.size(); ++i) EXPECT_TRUE(got[2 + i].payload == payloads[i]) << i;
  EXPECT_EQ(got.back().opcode, ws::Opcode::close);

  // A masked frame is a client's: from a server it is refused, as an unmasked one is from a client.
  struct Case {
    ws::Peer from;
    std::string bytes;
    const char* error;
  } cases[] = {
      {ws::Peer::server, client_frame(ws::Opcode::text, "x"), "server frame is masked"},
      {ws::Peer::client, server_frame(ws::Opcode::text, "x"), "client frame is not masked"},
  };
  for (auto& c : cases) {
    // Empty braces keep the default limits; only the peer differs between the rows.
    ws::MessageReader one({}, c.from);
    one.feed(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(one.next().has_value()) << c.error;
    EXPECT_EQ(one.error(), c.error);
    // 1002 is the close code for a protocol error, the same in both directions.
    EXPECT_EQ(one.close_code(), 1002) << c.error;
  }
}


// RFC 6455 on raw frames: what comes out, and the close code a fault is answered with.
TEST(WsFrame, ReaderAgainstRfc6455) {
  using ws::Opcode;
  auto text = [](const std::string& p, bool fin = true) { return client_frame(Opcode::text, p, fin); };
  auto cont = [](const std::string& p, bool fin = true) { return client_frame(Opcode::cont, p, fin); };
  auto ping = [](const std::string& p) { return client_frame(Opcode::ping, p); };
  auto close = [](const std::string& p) { return client_frame(Opcode::close, p); };
  // Each row gives raw bytes, the messages that must come out before any fault, and the close code
  // of that fault. Faults in the framing give 1002, text that is not UTF-8 gives 1007. UTF-8 is
  // judged over the whole message, not frame by frame: C3 at the end of one fragment and A9 at the
  // start of the next make one character, but C3 at the end of the message is a fault. After a
  // fault nothing more is delivered, so "never" does not appear.
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::pair<Opcode, std::string>> messages;  // what comes out before any fault
    std::uint16_t fault;                                    // 0: none
  } cases[] = {
      // Fragmentation, with control frames between the fragments.
      {"three fragments, pings between", text("he", false) + ping("1") + cont("l", false) + ping("2") + cont("lo"),
       {{Opcode::ping, "1"}, {Opcode::ping, "2"}, {Opcode::text, "hello"}}, 0},
      {"empty fragments", text("", false) + cont("", false) + cont(""), {{Opcode::text, ""}}, 0},
      {"pong and close between fragments are delivered", text("a", false) + client_frame(Opcode::pong, "p") + cont("b"),
       {{Opcode::pong, "p"}, {Opcode::text, "ab"}}, 0},
      {"continuation without a message", cont("x"), {}, 1002},
      {"text inside a fragmented text", text("a", false) + text("b"), {}, 1002},
      {"binary inside a fragmented text", text("a", false) + client_frame(Opcode::binary, "b"), {}, 1002},
      // UTF-8 of text messages, split anywhere between fragments.
      {"two-byte sequence split", text("h\xC3", false) + cont("\xA9"), {{Opcode::text, "h\xC3\xA9"}}, 0},
      {"four-byte sequence over three fragments", text("\xF0\x9F", false) + cont("\x98", false) + cont("\x80!"),
       {{Opcode::text, "\xF0\x9F\x98\x80!"}}, 0},
      {"invalid byte", text("ok\xFF"), {}, 1007},
      {"invalid in a later fragment", text("fine", false) + cont("\xC3\x28"), {}, 1007},
      {"sequence cut by the end of the message", text("a\xE2\x82", false) + cont(""), {}, 1007},
      {"sequence cut by the end of one frame", text("a\xC3"), {}, 1007},
      {"overlong form", text("\xC0\xAF"), {}, 1007},
      {"overlong three-byte form", text("\xE0\x80\xAF"), {}, 1007},
      {"surrogate", text("\xED\xA0\x80"), {}, 1007},
      {"past U+10FFFF", text("\xF4\x90\x80\x80"), {}, 1007},
      {"binary is not checked", client_frame(Opcode::binary, "\xFF\xFE"), {{Opcode::binary, "\xFF\xFE"}}, 0},
      {"fault after a good message", text("ok") + text("\xFF") + text("never"), {{Opcode::text, "ok"}}, 1007},
      // Masking, reserved bits and opcodes.
      {"unmasked", std::string("\x81\x01x", 3), {}, 1002},
      {"RSV1", raw_frame(0xC1, "x"), {}, 1002},
      {"RSV2", raw_frame(0xA1, "x"), {}, 1002},
      {"RSV3", raw_frame(0x91, "x"), {}, 1002},
      {"reserved data opcode 3", raw_frame(0x83, "x"), {}, 1002},
      {"reserved data opcode 7", raw_frame(0x87, "x"), {}, 1002},
      {"reserved control opcode B", raw_frame(0x8B, ""), {}, 1002},
      {"reserved control opcode F", raw_frame(0x8F, ""), {}, 1002},
      // Control frames: final, at most 125 bytes.
      {"fragmented ping", client_frame(Opcode::ping, "x", false), {}, 1002},
      {"ping of 125 bytes", ping(std::string(125, 'p')), {{Opcode::ping, std::string(125, 'p')}}, 0},
      {"ping of 126 bytes", ping(std::string(126, 'p')), {}, 1002},
      {"close of 126 bytes", close(close_body(1000, std::string(124, 'r'))), {}, 1002},
      // Close bodies: none, or a code a peer may send and a UTF-8 reason.
      {"close without a body", close(""), {{Opcode::close, ""}}, 0},
      {"close 1000 with a reason", close(close_body(1000, "bye")), {{Opcode::close, close_body(1000, "bye")}}, 0},
      {"close with a one-byte body", close("\x03"), {}, 1002},
      {"close reason not UTF-8", close(close_body(1000, "\xFF")), {}, 1007},
      {"close 999", close(close_body(999)), {}, 1002},
      {"close 1004", close(close_body(1004)), {}, 1002},
      {"close 1005", close(close_body(1005)), {}, 1002},
      {"close 1006", close(close_body(1006)), {}, 1002},
      {"close 1015", close(close_body(1015)), {}, 1002},
      {"close 2999", close(close_body(2999)), {}, 1002},
      {"close 5000", close(close_body(5000)), {}, 1002},
      {"close 65535", close(close_body(65535)), {}, 1002},
  };
  for (const auto& c : cases) {
    // Each row runs twice, fed whole and byte by byte. The result must not depend on how the bytes
    // arrive, including the messages delivered before a fault.
    for (bool bytewise : {false, true}) {
      ws::MessageReader r;
      std::vector<std::pair<Opcode, std::string>> got;
      // Drains the reader after each feed, since one feed may complete several messages.
      auto take = [&] {
        while (auto m = r.next()) got.emplace_back(m->opcode, m->payload);
      };
      if (bytewise) {
        for (char b : c.bytes) {
          r.feed(&b, 1);
          take();
        }
      } else {
        r.feed(c.bytes.data(), c.bytes.size());
        take();
      }
      std::string label = std::string(c.what) + (bytewise ? " (byte by byte)" : "");
      // Messages are compared for faulty rows too, so a good message before the fault may not be
      // lost.
      EXPECT_EQ(got, c.messages) << label;
      // A close code of 0 means no fault, which is why the row's code also settles what failed()
      // must say.
      EXPECT_EQ(r.close_code(), c.fault) << label << ": " << r.error();
      EXPECT_EQ(r.failed(), c.fault != 0) << label;
    }
  }
  // Every code a peer may send passes.
  for (std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 4000, 4999}) {
    // Each code gets its own reader, so no frame ever follows a close.
    ws::MessageReader r;
    std::string f = close(close_body(code));
    r.feed(f.data(), f.size());
    auto m = r.next();
    ASSERT_TRUE(m.has_value()) << code << ": " << r.error();
    EXPECT_EQ(m->payload, close_body(code));
  }
}

// Holds the incremental checker to the whole-text one. The samples include the highest code point,
// F4 8F BF BF, one past the range, F5 80 80 80, a surrogate, ED BF BF, and the smallest three-byte
// form that is not overlong, E0 A0 80.
TEST(WsFrame, Utf8StreamMatchesTheWholeTextCheckAtEverySplit) {
  const std::string samples[] = {"plain ascii text longer than eight", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC\xF0\x9F\x98\x80",
                                 "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "bad \xC3 here", "\xED\xBF\xBF", "\xF5\x80\x80\x80",
                                 "\xE0\xA0\x80", "tail \xF0\x9F\x98"};
  for (const auto& s : samples) {
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    ws::Utf8Stream whole;
    // Both calls are needed: feed() refuses bytes that can no longer become valid, while a text
    // that just stops inside a character, like the last sample, is caught by complete().
    bool expect = whole.feed(p, s.size()) && whole.complete();
    EXPECT_EQ(expect, base::utf8::valid(s)) << testing::PrintToString(s);
    // The cut runs from 0 up to and including the size, so an empty first or second piece is tried
    // as well.
    for (std::size_t cut = 0; cut <= s.size(); ++cut) {
      ws::Utf8Stream split;
      bool ok = split.feed(p, cut);
      // The second feed comes first in the expression, so it runs even if the first piece was
      // refused, and `ok` keeps that refusal whatever the second feed returns.
      ok = split.feed(p + cut, s.size() - cut) && ok;
      EXPECT_EQ(ok && split.complete(), expect) << testing::PrintToString(s) << " cut at " << cut;
    }
  }
}

}  // namespace
