/*
 * Answers whether a host is reached without the proxy, and reads the proxy settings through a
 * lookup function. `direct` tries `loopback` first and then `listed`, which walks the list entry
 * by entry: `split_port` takes a port off, and the rest is compared by `ip_matches` when the host
 * parses as an address, by `name_matches` otherwise. A malformed entry is skipped and the scan
 * goes on. Nothing is kept between calls; the pieces are views into the caller's list.
 */
#include "base/no_proxy.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"

namespace base::no_proxy {
namespace {

std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An address in network order: 4 or 16 bytes used.
struct Ip {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

// inet_pton needs a terminated string, so the text is copied; INET6_ADDRSTRLEN counts the
// terminator, hence text of that length or more is refused before the copy.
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

// The whole text must be digits: a sign, a blank, trailing characters, an empty text or a value
// too large for N gives nothing, as does one above `most`.
template <typename N>
std::optional<N> read_number(std::string_view text, N most) {
  N n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n > most) return std::nullopt;
  return n;
}

// `entry` is an address, or an address and a prefix length after a slash.
bool ip_matches(const Ip& host, std::string_view entry) {
  size_t bits = host.size() * 8;
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    auto n = read_number<size_t>(entry.substr(slash + 1), bits);
    if (!n) return false;
    if (*n > 0) bits = *n;  // "/0" reads as the whole address, not as every one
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
  // Drops only the star; the leading dot it leaves is removed below, so "*.corp.example" ends as
  // "corp.example".
  if (entry.size() >= 2 && entry[0] == '*' && entry[1] == '.') entry.remove_prefix(1);
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  // An entry such as "." is empty by now, and would otherwise match an empty host.
  if (entry.empty()) return false;
  if (entry.size() == host.size()) return base::ascii::iequals(entry, host);
  if (entry.size() > host.size()) return false;
  size_t at = host.size() - entry.size();
  // The dot before the suffix keeps "corp.example" from matching "notcorp.example"; the size
  // checks above leave `at` at 1 or more.
  return host[at - 1] == '.' && base::ascii::iequals(host.substr(at), entry);
}

struct Entry {
  std::string_view where;  // name, address or range
  std::optional<std::uint16_t> port;
  bool bad = false;  // a port that is no port
};

// Splits ":port" off a name, an IPv4 address or a bracketed address; a bare
// IPv6 address (more than one colon) has no port.
Entry split_port(std::string_view entry) {
  Entry e{entry, std::nullopt};
  std::string_view port_text;
  bool has_port = false;
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return {entry, std::nullopt, true};
    std::string_view after = entry.substr(close + 1);
    e.where = entry.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return {entry, std::nullopt, true};
      port_text = after.substr(1);
      has_port = true;
    }
  } else if (size_t colon = entry.find(':'); colon != std::string_view::npos &&
                                             entry.find(':', colon + 1) == std::string_view::npos) {
    e.where = entry.substr(0, colon);
    port_text = entry.substr(colon + 1);
    has_port = true;
  }
  if (has_port) {
    e.port = read_number<std::uint16_t>(port_text, 65535);
    // A colon with nothing or no valid number after it spoils the entry rather than widening it to
    // all ports.
    if (!e.port) e.bad = true;
  }
  return e;
}

}  // namespace

bool listed(std::string_view list, std::string_view host, std::optional<std::uint16_t> port) {
  host = unbracket(host);
  std::optional<Ip> ip = parse_ip(host);
  // A host written "corp.example." is compared without its final dot, as `name_matches` strips one
  // only from the entry.
  if (!ip && !host.empty() && host.back() == '.') host.remove_suffix(1);
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && is_separator(list[i])) ++i;
    size_t start = i;
    while (i < list.size() && !is_separator(list[i])) ++i;
    std::string_view text = list.substr(start, i - start);
    if (text.empty()) continue;
    if (text == "*") return true;
    Entry e = split_port(text);
    if (e.bad) continue;
    if (e.port && port && *e.port != *port) continue;
    if (ip ? ip_matches(*ip, e.where) : name_matches(host, e.where)) return true;
  }
  return false;
}

bool loopback(std::string_view host) {
  host = unbracket(host);
  if (auto ip = parse_ip(host)) {
    if (ip->family == AF_INET) return ip->bytes[0] == 127;
    static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(ip->bytes.data(), kOne, 16) == 0;
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return name_matches(host, "localhost");
}

bool direct(std::string_view list, std::string_view host, std::optional<std::uint16_t> port) {
  return loopback(host) || listed(list, host, port);
}

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v || !*v) return std::nullopt;
    // Copied, because a later change of the environment may invalidate what getenv returned.
    return std::string(v);
  };
}

Variables read_variables(const EnvLookup& env) {
  auto either = [&](const std::string& upper) -> std::optional<std::string> {
    for (const std::string& name : {upper, ascii::lower(upper)}) {
      auto v = env(name);
      // Emptiness is tested here too, since a lookup other than `process_env` may return an empty
      // string.
      if (v && !v->empty()) return v;
    }
    return std::nullopt;
  };
  Variables out;
  auto all = either("ALL_PROXY");
  out.https = either("HTTPS_PROXY");
  if (!out.https) out.https = all;
  out.http = either("HTTP_PROXY");
  if (!out.http) out.http = all;
  out.no_proxy = either("NO_PROXY");
  return out;
}

}  // namespace base::no_proxy
