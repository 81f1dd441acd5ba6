#include "desktop-core/speech/ws_proxy.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/base64.h"

namespace desktop_core::modules::speech::ws_proxy {

namespace {

constexpr std::string_view kDefaultProxyPort = "1080";

std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// An address in network order: 4 or 16 bytes used.
struct Ip {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<Ip> parse_ip(std::string_view text) {
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  Ip ip;
  if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) ip.family = AF_INET;
  else if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) ip.family = AF_INET6;
  else return std::nullopt;
  return ip;
}

// `entry` is an address, or an address and a prefix length after a slash.
bool ip_matches(const Ip& host, std::string_view entry) {
  size_t bits = host.size() * 8;
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    std::string_view len = entry.substr(slash + 1);
    size_t n = 0;
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    if (ec != std::errc() || end != len.data() + len.size() || n > bits) return false;
    if (n > 0) bits = n;  // "/0" reads as the whole address, not as every one
    entry = entry.substr(0, slash);
  }
  auto net = parse_ip(unbracket(entry));
  if (!net || net->family != host.family) return false;
  size_t whole = bits / 8;
  if (std::memcmp(host.bytes.data(), net->bytes.data(), whole) != 0) return false;
  if (size_t rest = bits % 8) {
    auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    if ((host.bytes[whole] & mask) != (net->bytes[whole] & mask)) return false;
  }
  return true;
}

bool name_matches(std::string_view host, std::string_view entry) {
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (entry.size() == host.size()) return base::ascii::iequals(entry, host);
  if (entry.size() > host.size()) return false;
  size_t at = host.size() - entry.size();
  return host[at - 1] == '.' && base::ascii::iequals(host.substr(at), entry);
}

}  // namespace

bool no_proxy_matches(std::string_view list, std::string_view host) {
  if (list == "*") return true;
  host = unbracket(host);
  std::optional<Ip> ip = parse_ip(host);
  if (!ip && !host.empty() && host.back() == '.') host.remove_suffix(1);
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (is_blank(list[i]) || list[i] == ',')) ++i;
    size_t start = i;
    while (i < list.size() && !is_blank(list[i]) && list[i] != ',') ++i;
    std::string_view entry = list.substr(start, i - start);
    if (entry.empty()) continue;
    if (ip ? ip_matches(*ip, entry) : name_matches(host, entry)) return true;
  }
  return false;
}

std::string authority(std::string_view host, std::string_view port) {
  host = unbracket(host);
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Choice choose(const net::http::ProxySettings& settings, bool tls, std::string_view host) {
  const std::string& address = tls ? settings.https_proxy : settings.http_proxy;
  if (address.empty()) return Direct{};
  if (!settings.no_proxy.empty() && no_proxy_matches(settings.no_proxy, host)) return Direct{};
  std::string full = address.find("://") == std::string::npos ? "http://" + address : address;
  auto u = boost::urls::parse_absolute_uri(full);
  if (!u || !u->has_authority() || u->host_address().empty()) return std::string("the proxy address is not a URL");
  if (!base::ascii::iequals(u->scheme(), "http"))
    return fmt::format("unsupported proxy scheme ({})", std::string(u->scheme()));
  Route r;
  r.host = std::string(u->host_address());
  if (u->has_port()) {
    // Read here, not by the URL parser's number, which would wrap a large one.
    std::string_view text = u->port();
    unsigned n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n == 0 || n > 65535)
      return std::string("the proxy address has no valid port");
    r.port = std::to_string(n);
  } else {
    r.port = std::string(kDefaultProxyPort);
  }
  if (u->has_userinfo()) {
    std::string user = u->user();
    std::string password = u->has_password() ? u->password() : std::string();
    r.authorization = "Basic " + base::base64::encode(user + ":" + password);
  }
  return r;
}

}  // namespace desktop_core::modules::speech::ws_proxy
