/*
 * Answers two questions about a hub URL: whether it lies under a listed prefix, by comparing
 * normalised strings, and whether its host is loopback, by cutting the host out of the authority.
 */
#include "runner/brand/hub_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace runner::brand {

bool url_under(std::string_view url, const std::vector<std::string>& prefixes) {
  std::string normal = normalize_url(url);
  for (const auto& prefix : prefixes) {
    std::string p = normalize_url(prefix);
    if (normal == p) return true;
    if (normal.size() > p.size() && normal.compare(0, p.size(), p) == 0 && normal[p.size()] == '/') return true;
  }
  return false;
}

bool loopback_url(std::string_view url) {
  std::string_view s = base::utf8::trim(url);
  auto scheme_end = s.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view rest = s.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
    in6_addr a6{};
    return ::inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  host = std::string(authority.substr(0, authority.find(':')));
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost") return true;
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

}  // namespace runner::brand
