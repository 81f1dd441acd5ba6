#pragma once
// Whether a connection skips the proxy: the one reading of NO_PROXY for every
// client of the host and of the desktop.
//
// The list: entries split by commas and blanks (spaces, tabs, line ends).
// - "*" as an entry: every host goes direct.
// - A name matches itself and every subdomain, ASCII case ignored; a leading
//   "*." or "." and a trailing "." are ignored ("*.corp.example",
//   ".corp.example" and "corp.example" all name corp.example and a.corp.example).
//   A name never matches an address, nor an address a name.
// - An IPv4 or IPv6 address (bare or in brackets) matches an equal address;
//   with "/bits" it matches the range ("10.0.0.0/8", "fd00::/8"). A bad
//   prefix length matches nothing; "/0" reads as the whole address.
// - ":port" after a name or a bracketed address limits the entry to that
//   port ("corp.example:8080", "[::1]:9000"); when the caller does not know the
//   port, the entry matches any.
// Loopback ("localhost", "*.localhost", 127.0.0.0/8, ::1) never goes through a
// proxy, whatever the list says.
//
// `read_variables` is the one reading of the proxy variables, for both HTTP
// clients: of each pair the upper-case name first, then the lower-case one; an
// empty value counts as unset.
//
// Pure functions, thread-safe.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace base::no_proxy {

// `host` as in a URL: a name, an IPv4 address, an IPv6 address with or without brackets.
bool listed(std::string_view list, std::string_view host, std::optional<std::uint16_t> port = std::nullopt);

bool loopback(std::string_view host);

// Loopback, or named by the list.
bool direct(std::string_view list, std::string_view host, std::optional<std::uint16_t> port = std::nullopt);

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// The process environment; an empty value counts as unset.
EnvLookup process_env();

struct Variables {
  // HTTPS_PROXY (HTTP_PROXY), else ALL_PROXY; none when neither is set.
  std::optional<std::string> https, http;
  std::optional<std::string> no_proxy;  // NO_PROXY
};
Variables read_variables(const EnvLookup& env);

}  // namespace base::no_proxy
