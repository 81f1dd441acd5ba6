#include "desktop-core/telemetry/redact.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace desktop_core::telemetry::logging {
namespace {

std::string token_of(std::string_view lower_address) {
  auto d = base::crypto::sha256(lower_address);
  return "<email:" + base::crypto::to_hex(d.data(), 6) + ">";
}

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// The filter's long-standing outputs: none of these may change.
TEST(Redact, KeyedValuesKeepTheirLongStandingForms) {
  const Case cases[] = {
      {"empty", "", ""},
      {"plain text", "nothing to hide here", "nothing to hide here"},
      {"authorization header, any case", "AuThorization: Bearer abc.def\nnext line",
       "AuThorization: Bearer [redacted]\nnext line"},
      {"cookie header to line end", "Cookie: a=1; b=2\r\nHost: x", "Cookie: [redacted]\r\nHost: x"},
      {"json token member keeps quotes", R"({"token":"abc123","n":1})", R"({"token":"[redacted]","n":1})"},
      {"member only beginning with token", R"({"tokens":"abc"})", R"({"tokens":"abc"})"},
      {"token_ prefix is another word", "token_type=bearer", "token_type=bearer"},
      {"camelCase key", "x?accessToken=abc&y=2", "x?accessToken=[redacted]&y=2"},
      {"key glued after lower-case letters", "mytoken=abc", "mytoken=abc"},
      {"query code", "https://h/cb?state=1&code=xyz&z", "https://h/cb?state=1&code=[redacted]&z"},
      {"code inside a longer word", "?barcode=123", "?barcode=123"},
      {"code not after ? or &", "code=123", "code=123"},
      {"empty value", "token=&x=1", "token=&x=1"},
      {"spaces after separator skipped", "token= next", "token= [redacted]"},
      {"already redacted", "token=[redacted]", "token=[redacted]"},
      {"bare bearer word", "got Bearer abc, then", "got Bearer [redacted], then"},
      {"bearer followed only by spaces", "Bearer    ", "Bearer    "},
      {"single quoted", "password: 'p w'", "password: '[redacted]'"},
      {"unclosed quote runs to the end", "secret=\"abc def", "secret=\"[redacted]"},
      {"quote as last character", "secret=\"", "secret=\""},
      {"vertical tab does not end a value", "ticket=a\vb c", "ticket=[redacted] c"},
      {"spaces around separator", "signature = abc", "signature = [redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.name;
}

TEST(Redact, CredentialsUnderOtherNames) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl_-x";
  const Case cases[] = {
      {"api_key", "api_key=sk_live_1", "api_key=[redacted]"},
      {"apiKey camelCase", R"({"apiKey":"k1"})", R"({"apiKey":"[redacted]"})"},
      {"private_key", "private_key: abc", "private_key: [redacted]"},
      {"credential", "credential=xyz;", "credential=[redacted];"},
      {"bare jwt", "jwt " + jwt + " end", "jwt [redacted] end"},
      {"jwt at start", jwt, "[redacted]"},
      {"not a jwt: one part", "eyJhbGciOiJIUzI1NiJ9 x", "eyJhbGciOiJIUzI1NiJ9 x"},
      {"url password", "db postgres://bob:hunter2@db.local/x", "db postgres://bob:[redacted]@db.local/x"},
      {"url without password", "see https://host:8443/path", "see https://host:8443/path"},
      {"signed storage url", "GET /blob?sig=abc%2F&exp=1", "GET /blob?sig=[redacted]&exp=1"},
      {"sig inside a word", "?design=1", "?design=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.name;
}

TEST(Redact, Addresses) {
  const std::string t = token_of("alice.b@example.com");
  const Case cases[] = {
      {"capitals and full stop", "mail Alice.B@Example.COM.", "mail " + t + "."},
      {"lower case same token", "alice.b@example.com", t},
      {"no dot in domain", "alice@localhost", "alice@localhost"},
      {"nothing before @", "@example.com", "@example.com"},
      {"one-letter last label", "a@b.c", "a@b.c"},
      {"digit in last label", "a@b.c0m", "a@b.c0m"},
      {"domain starting with dot", "a@.example.com", "a@.example.com"},
      {"two separated by a comma", "a@x.io,b@y.io", token_of("a@x.io") + "," + token_of("b@y.io")},
      {"second runs on without separator", "a@x.io@y.io", token_of("a@x.io") + "@y.io"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.name;
}

TEST(Redact, FilteringTwiceEqualsOnce) {
  const std::string inputs[] = {"Authorization: Bearer x\ncookie: y", "a@x.io token=1 ?code=2",
                                "api_key=1 postgres://u:p@h/x", "eyJaaaaaaaaaa.eyJbbbb.ccc"};
  for (const auto& in : inputs) {
    std::string once = redact(in);
    EXPECT_EQ(redact(once), once) << in;
  }
}

// The pre-scan that lets clean lines through must never let through a line a
// rule would change: random joins of the rules' pieces and near misses, both ways.
TEST(Redact, ThePreScanAgreesWithEveryRule) {
  const char* const pieces[] = {
      "token", "Token", "TOKEN", "refresh", "authorization", "Cookie", "password", "secret", "signature",
      "verifier", "ticket", "api_key", "APIKEY", "private_key", "credential", "code", "sig", "Bearer ", "bearer",
      "BeArEr  ", "eyJ", "eyJhbGciOi", ".", "=", ":", " : ", "\"", "'", " ", "?", "&", "://", "u:p@h", "@",
      "a@b.io", "x", "ab12", "_", "-", "\n", "\r\n", ";", ",", "}", "[redacted]", "é", "tokenizer", "coder"};
  constexpr size_t kPieces = sizeof pieces / sizeof pieces[0];
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  size_t changed = 0, kept = 0;
  for (int round = 0; round < 60000; ++round) {
    std::string in;
    size_t count = 1 + next() % 10;
    for (size_t k = 0; k < count; ++k) in += pieces[next() % kPieces];
    std::string fast = redact(in);
    ASSERT_EQ(fast, detail::redact_every_rule(in)) << in;
    (fast == in ? kept : changed) += 1;
  }
  // Both outcomes are well represented, so the comparison is not vacuous.
  EXPECT_GT(changed, 5000u);
  EXPECT_GT(kept, 5000u);
}

TEST(Redact, UnfinishedAddressAtTheCut) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"to alice@exa", "mple.com", "to [redacted]"},
      {"to alice@", "example.com", "to [redacted]"},
      {"to ali", "ce@example.com", "to [redacted]"},  // the @ lies past the cut
      {"to alice", " and bob", "to alice"},            // not an address
      {"to @exa", "mple.com", "to @exa"},              // nothing before the @
      {"to alice", "", "to alice"},
  };
  for (auto [kept, after, want] : cases) EXPECT_EQ(mask_cut_tail(kept, after), want) << kept << "|" << after;
}

}  // namespace
}  // namespace desktop_core::telemetry::logging
