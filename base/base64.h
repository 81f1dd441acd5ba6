#pragma once
// Strict base64 (RFC 4648).
//
// `encode`/`decode`: the standard alphabet with "=" padding. Decoding accepts
// only canonical text: length a multiple of 4, padding only at the end, no
// white space, and unused trailing bits zero ("QQ==" decodes, "QR==" does not).
// `encode_url`/`decode_url`: the URL-safe alphabet ("-" and "_") without
// padding; a length of 1 mod 4 and non-zero trailing bits are rejected.
//
// Pure functions, thread-safe.
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::base64 {

std::string encode(std::string_view bytes);
Result<std::string> decode(std::string_view text);

std::string encode_url(std::string_view bytes);
Result<std::string> decode_url(std::string_view text);

}  // namespace base::base64
