#pragma once
// The normal form of a hub URL, shared by everything that stores or compares
// hub URLs (configuration, hub links, the brand's hub admission). It lives
// with the brand, the lowest of them; header-only.
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace tavik::brand {

// Trims Unicode white space at both ends, then every trailing "/". Nothing
// else changes: no case folding, the path stays. "" and "///" give "".
inline std::string normalize_url(std::string_view url) {
  std::string_view s = base::utf8::trim(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace tavik::brand
