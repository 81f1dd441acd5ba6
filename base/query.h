#pragma once
// The query of a URL (the text after '?'), read one way by every server and
// client here.
//
// Pairs are split at '&' and at the first '='; "+" is a space and "%XX" the
// byte it names, in keys and values alike. What a strict URL would refuse is
// taken as written: a raw byte outside the URL's characters stands for itself,
// and a broken escape ("%", "%4", "%zz") stays as it is, as base/percent.h
// decodes it. Empty pairs ("a&&b", a trailing '&') are skipped; a key without
// '=' has an empty value. Pairs come out in the order given, repeats included.
//
// `parse` gives bytes. `parse_text` is for readers that need text: a query
// whose decoded keys or values are not all UTF-8 cannot be read, whichever
// key holds the bad bytes.
//
// Pure functions, thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::query {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs parse(std::string_view query);
std::optional<Pairs> parse_text(std::string_view query);

}  // namespace base::query
