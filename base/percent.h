#pragma once
// Percent-encoding (RFC 3986) and its form variant
// (application/x-www-form-urlencoded), one codec for every reader and writer
// of URLs, queries and form bodies.
//
// Decoding: "%XX" with two hex digits (either case) becomes that byte;
// anything else, a broken escape ("%", "%4", "%zz") included, stays as written.
// '+' is a space only in the form variant. The result is bytes: a caller that
// needs text checks or repairs its UTF-8.
//
// Encoding: every byte outside the kept set becomes "%XX" in upper-case hex.
//
// Pure functions, thread-safe.
#include <string>
#include <string_view>

namespace base::percent {

enum class Plus { kLiteral, kSpace };

std::string decode(std::string_view text, Plus plus = Plus::kLiteral);

// Form fields: letters, digits and "*-._" kept, a space as '+'.
std::string encode_form(std::string_view bytes);
// A path segment: unreserved characters, sub-delimiters, ':' and '@' kept.
std::string encode_segment(std::string_view bytes);
// A query or userinfo component: only unreserved characters ("A-Za-z0-9-._~") kept.
std::string encode_component(std::string_view bytes);

}  // namespace base::percent
