#include "base/query.h"

#include <boost/url/parse_query.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "base/utf8.h"

namespace base::query {

namespace {

constexpr auto kQueryChars = boost::urls::pchars + '/' + '?';

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Escapes what the URL grammar would refuse, so that a raw byte or a broken
// escape reads back as itself.
std::string as_url_query(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool escape = c == '%' ? !(i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2])) : !kQueryChars(c);
    if (!escape) {
      out.push_back(c);
      continue;
    }
    auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

Pairs parse(std::string_view query) {
  Pairs out;
  if (query.empty()) return out;
  std::string escaped = as_url_query(query);
  auto params = boost::urls::parse_query(escaped);
  if (!params) return out;  // not reached: every byte is escaped or allowed
  boost::urls::encoding_opts form(true);
  for (auto p : *params) {
    if (p.key.empty() && !p.has_value) continue;
    out.emplace_back(p.key.decode(form), p.has_value ? p.value.decode(form) : std::string());
  }
  return out;
}

std::optional<Pairs> parse_text(std::string_view query) {
  Pairs out = parse(query);
  for (const auto& [key, value] : out)
    if (!utf8::valid(key) || !utf8::valid(value)) return std::nullopt;
  return out;
}

}  // namespace base::query
