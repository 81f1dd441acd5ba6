#include "desktop-core/speech/ws_proxy.h"

#include <charconv>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/no_proxy.h"

namespace desktop_core::speech::ws_proxy {

namespace {

constexpr std::string_view kDefaultProxyPort = "1080";

std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::string authority(std::string_view host, std::string_view port) {
  host = unbracket(host);
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Choice choose(const net::http::ProxySettings& settings, bool tls, std::string_view host, std::string_view port) {
  const std::string& address = tls ? settings.https_proxy : settings.http_proxy;
  if (address.empty()) return Direct{};
  std::optional<std::uint16_t> target_port;
  if (std::uint16_t n = 0; std::from_chars(port.data(), port.data() + port.size(), n).ptr == port.data() + port.size() &&
                           !port.empty())
    target_port = n;
  if (base::no_proxy::direct(settings.no_proxy, host, target_port)) return Direct{};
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

}  // namespace desktop_core::speech::ws_proxy
