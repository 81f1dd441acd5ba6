/*
 * Checks the hashes against known digests, the random helpers by length, shape and difference
 * between draws, and the constant-time comparison by its results alone, not its timing.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

namespace crypto = base::crypto;

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The same text fed in two pieces must hash as it does in one, so the hasher has to carry a
  // partial block between updates.
  crypto::Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finish_hex(), crypto::sha256_hex("abc"));
  h.update("abc");  // starts over after finish
  EXPECT_EQ(h.finish(), crypto::sha256("abc"));
}

TEST(Crypto, Sha1KnownVectors) {
  auto hex = [](std::string_view s) {
    auto d = crypto::sha1(s);
    return crypto::to_hex(d.data(), d.size());
  };
  EXPECT_EQ(hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(std::string(1000, 'a')), "291e9a6c66994949b57ba5e650361e98fc36b1ba");
  // Lengths about the padding's edges: 55 and 56 bytes, one block, two.
  EXPECT_EQ(hex(std::string(55, 'a')), "c1c8bbdc22796e28c0e15163d20899b65621d65a");
  // Padding adds one marker byte and an 8-byte length. 55 + 9 fills a 64-byte block exactly, 56
  // pushes the length into a second block, and 64 leaves the padding a block of its own.
  EXPECT_EQ(hex(std::string(56, 'a')), "c2db330f6083854c99d4b5bfb6e8f29f201be699");
  EXPECT_EQ(hex(std::string(64, 'a')), "0098ba824b5c16427bd7a1122a5a442a25ec644d");
  EXPECT_EQ(hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(Crypto, RandomAndUuid) {
  EXPECT_EQ(crypto::random_bytes(0).size(), 0u);
  EXPECT_EQ(crypto::random_bytes(33).size(), 33u);
  EXPECT_NE(crypto::random_bytes(16), crypto::random_bytes(16));
  auto tok = crypto::random_hex(16);
  // Two hex digits per byte: 16 bytes give 32.
  EXPECT_TRUE(std::regex_match(tok, std::regex("[0-9a-f]{32}"))) << tok;
  std::set<std::string> seen;
  // The fixed 4 is the UUID version. The variant's top two bits are 10, which leaves 8, 9, a or b
  // for that digit.
  std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 200; ++i) {
    auto u = crypto::uuid_v4();
    EXPECT_TRUE(std::regex_match(u, shape)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(crypto::constant_time_equal("", ""));
  EXPECT_TRUE(crypto::constant_time_equal("token", "token"));
  // A difference in the last byte alone, then a strict prefix, then an empty side: neither an
  // early match nor a length mismatch may pass as equal.
  EXPECT_FALSE(crypto::constant_time_equal("token", "tokex"));
  EXPECT_FALSE(crypto::constant_time_equal("token", "token2"));
  EXPECT_FALSE(crypto::constant_time_equal("", "a"));
}

}  // namespace
