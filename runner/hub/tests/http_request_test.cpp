// The hub's request reader: a plain head read without the parser comes out as
// the parser reads it, and what the parser would read otherwise is declined.
#include "runner/hub/http_request.h"

#include <boost/asio/buffer.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace runner::hub {
namespace {

namespace http = boost::beast::http;
using namespace std::string_literals;

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 2097152;

struct Parsed {
  bool ok = false;
  std::string head;  // the request line and every field, as read
  bool keep_alive = false;
  std::uint64_t content_length = 0;
};

Parsed describe(const HttpRequest& r, std::uint64_t length) {
  std::string text = fmt::format("{} {} {} [{}]\n", r.method_string(), static_cast<int>(r.method()), r.target(), r.version());
  for (std::size_t i = 0; i < r.field_count(); ++i) {
    auto f = r.field(i);
    text += fmt::format("{} {} [{}]\n", static_cast<int>(f.name), f.name_text, f.value);
  }
  return {true, text, r.keep_alive(), length};
}

Parsed by_parser(const std::string& bytes) {
  HttpRequest r;
  RequestParser p(r);
  p.body_limit(kBodyLimit);
  p.header_limit(kHeaderLimit);
  p.eager(false);
  boost::beast::error_code ec;
  p.put(boost::asio::buffer(bytes), ec);
  if (ec || !p.is_header_done()) return {};
  return describe(r, p.content_length().value_or(0));
}

Parsed by_plain_head(const std::string& bytes) {
  HttpRequest r;
  auto h = read_plain_head(bytes, kHeaderLimit, kBodyLimit, r);
  if (!h) {
    EXPECT_EQ(r.target(), "") << "a declined head leaves nothing behind";
    return {};
  }
  EXPECT_EQ(bytes.substr(h->size - 4, 4), "\r\n\r\n");
  return describe(r, h->content_length);
}

const std::string kSeeds[] = {
    "POST /machine/send HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nAccept: */*\r\nx-tavik-machine-id: m1\r\n"
    "content-type: application/json\r\nAuthorization: Bearer tok\r\nContent-Length: 15\r\n\r\n{\"messages\":[]}",
    "GET /ws/ui?token=abc HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
    "HEAD / HTTP/1.0\r\nConnection: keep-alive\r\nX-Empty:\r\nX-Tabs:\t a b \t\r\n\r\n",
    "BREW /download/linux-x64 HTTP/1.1\r\nConnection: close\r\nContent-Length: 007\r\nX-A: \"q\", (c)\r\n\r\nabcdefg",
};

// Every seed and every variant of it with one byte changed, dropped or doubled:
// whatever the plain reader takes, the parser takes alike.
TEST(HubRequestReader, PlainHeadsReadAsTheParserReadsThem) {
  const char swaps[] = {' ', '\t', ':', '\r', '\n', '\0', 'A', ',', '/', '"', '\x7f', '\x80', '0', '+', '-'};
  std::size_t taken = 0, declined = 0;
  for (const auto& seed : kSeeds) {
    Parsed whole = by_plain_head(seed);
    ASSERT_TRUE(whole.ok) << seed;
    std::vector<std::string> variants;
    for (std::size_t i = 0; i < seed.size(); ++i) {
      for (char c : swaps) {
        std::string v = seed;
        v[i] = c;
        variants.push_back(v);
      }
      variants.push_back(seed.substr(0, i) + seed.substr(i + 1));
      variants.push_back(seed.substr(0, i) + seed[i] + seed.substr(i));
    }
    variants.push_back(seed);
    // Every byte in a method, a target, a field's name and its value.
    for (int b = 0; b < 256; ++b) {
      std::string c(1, static_cast<char>(b));
      for (const auto& v : {"G" + c + "T /a HTTP/1.1\r\nX: v\r\n\r\n", "GET /" + c + " HTTP/1.1\r\nX: v\r\n\r\n",
                            "GET /a HTTP/1.1\r\nX" + c + ": v\r\n\r\n", "GET /a HTTP/1.1\r\nX: v" + c + "w\r\n\r\n",
                            "GET /a HTTP/1.1\r\nConnection: a" + c + "\r\n\r\n"})
        variants.push_back(v);
    }
    for (const auto& v : variants) {
      Parsed plain = by_plain_head(v);
      if (!plain.ok) {
        ++declined;
        continue;
      }
      ++taken;
      Parsed parsed = by_parser(v);
      ASSERT_TRUE(parsed.ok) << "taken, but the parser refuses: " << v;
      EXPECT_EQ(plain.head, parsed.head) << v;
      EXPECT_EQ(plain.keep_alive, parsed.keep_alive) << v;
      EXPECT_EQ(plain.content_length, parsed.content_length) << v;
    }
  }
  // Most variants are still plain; the rest must have been tried.
  EXPECT_GT(taken, 3000u);
  EXPECT_GT(declined, 1000u) << taken;
}

// Heads the parser reads its own way (or refuses) are left to it.
TEST(HubRequestReader, UnusualHeadsAreLeftToTheParser) {
  const std::string declined[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n",                                   // not whole yet
      "\r\nGET / HTTP/1.1\r\n\r\n",                                      // a leading empty line
      "GET  / HTTP/1.1\r\n\r\n",                                         // two spaces
      "GET / HTTP/1.2\r\n\r\n",                                          // another version
      "GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n",                          // a folded field
      "GET / HTTP/1.1\r\nX-A: \xc3\xa9\r\n\r\n",                         // 8-bit text
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",           // chunked
      "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n",  // twice
      "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n",                   // not digits
      "POST / HTTP/1.1\r\nContent-Length: 3000000\r\n\r\n",              // past the body limit
      "GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n",         // a list
      "GET / HTTP/1.1\r\nProxy-Connection: close\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Big: " + std::string(kHeaderLimit, 'h') + "\r\n\r\n",
  };
  for (const auto& d : declined) {
    HttpRequest r;
    EXPECT_FALSE(read_plain_head(d, kHeaderLimit, kBodyLimit, r)) << d;
  }
}

// A connection's storage, reused, holds only its latest request.
TEST(HubRequestReader, ReusedStorageHoldsOnlyTheLatestRequest) {
  HttpRequest r;
  std::string big = "POST / HTTP/1.1\r\nContent-Length: 5\r\nX-A: " + std::string(12000, 'a') + "\r\n\r\n";
  ASSERT_TRUE(read_plain_head(big, kHeaderLimit, kBodyLimit, r));
  r.append_body(std::string(100000, 'b'));
  EXPECT_EQ(r["x-a"].size(), 12000u);
  ASSERT_TRUE(read_plain_head("GET /x HTTP/1.1\r\nHost: h\r\n\r\n", kHeaderLimit, kBodyLimit, r));
  EXPECT_EQ(r.body(), "");
  EXPECT_FALSE(r.find(http::field::content_length));
  EXPECT_FALSE(r.find("x-a"));
  EXPECT_EQ(r.target(), "/x");
  EXPECT_EQ(r[http::field::host], "h");
  EXPECT_TRUE(r.keep_alive());
}

}  // namespace
}  // namespace runner::hub
