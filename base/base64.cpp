/*
 * Turns bytes into base64 text and back, for two alphabets that differ only in their last two
 * symbols. Both encoders share one loop, which takes the alphabet and a padding flag. Both
 * decoders check the length first, then pass unpadded symbols to a shared loop with the reverse
 * table for their alphabet.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a byte to its 6-bit value, or to -1 when the alphabet lacks it; '=' gets -1 too, so stray
// padding fails as an invalid character.
constexpr std::array<int8_t, 256> make_table(const char* alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kStdTable = make_table(kStd);
constexpr auto kUrlTable = make_table(kUrl);

std::string encode_with(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts keep a negative char from sign-extending over the other bytes' bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes unpadded symbols; `text.size() % 4` must not be 1.
Result<std::string> decode_symbols(std::string_view text, const std::array<int8_t, 256>& table) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t v = table[static_cast<uint8_t>(text[i])];
    if (v < 0) return make_error("invalid base64 character at offset {}", i);
    // Bits already written out drop off the top of the unsigned word; at most the low 12 still
    // matter.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // For "QR", 16 and 17 make 1041: the top 8 bits give 65, and the 4 left over hold 1, so it is
  // rejected.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Error("invalid base64: non-zero trailing bits");
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, kStd, true); }
std::string encode_url(std::string_view bytes) { return encode_with(bytes, kUrl, false); }

Result<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error("invalid base64: length is not a multiple of 4");
  size_t pad = 0;
  // Strips two at most: "A===" leaves "A=", which fails at offset 1.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string_view body = text.substr(0, text.size() - pad);
  return decode_symbols(body, kStdTable);
}

Result<std::string> decode_url(std::string_view text) {
  // A lone last symbol carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Error("invalid base64: truncated input");
  return decode_symbols(text, kUrlTable);
}

}  // namespace base::base64
