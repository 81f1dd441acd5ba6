#pragma once
// The normal form of a hub URL, shared by everything that stores or compares
// hub URLs (configuration, hub links, the brand's hub admission), and the
// tests admission makes on it. It lives with the brand, the lowest of them.
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace runner::brand {

// Trims Unicode white space at both ends, then every trailing "/". Nothing
// else changes: no case folding, the path stays. "" and "///" give "".
inline std::string normalize_url(std::string_view url) {
  std::string_view s = base::utf8::trim(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Whether the normalised `url` equals a normalised prefix or continues one
// with "/". Byte comparison, no parsing.
bool url_under(std::string_view url, const std::vector<std::string>& prefixes);

// Whether the URL's host is this machine's loopback: "localhost", an address
// in 127.0.0.0/8 or ::1. Read from the authority (user info skipped), so
// "http://127.0.0.1@example.com" is not one.
bool loopback_url(std::string_view url);

}  // namespace runner::brand
