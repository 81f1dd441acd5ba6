// The one reading of NO_PROXY: the host's link and the desktop's realtime
// stream each read it this way.
#include "base/no_proxy.h"

#include <gtest/gtest.h>

namespace {

namespace np = base::no_proxy;

// Each row asks whether one list covers one host and port. Names must match by whole labels, not
// by text suffix: example.com covers speech.example.com but not notexample.com, and "*example.com"
// is no wildcard for evilexample.com. A broken port, prefix length or bracket makes a rule match
// nothing, rather than fall back to the bare host.
TEST(NoProxy, OneRuleForNamesAddressesRangesAndPorts) {
  struct Case {
    const char* list;
    const char* host;
    // With no port known, a rule that names one still counts: corp.example:8080 covers
    // a.corp.example, though it does not for port 80.
    std::optional<std::uint16_t> port;
    bool listed;
  };
  const Case cases[] = {
      // separators: commas and blanks, empty entries skipped
      {"other.org, example.com", "speech.example.com", 443, true},
      {"other.org example.com", "speech.example.com", 443, true},
      {"other.org\texample.com\n", "example.com", 443, true},
      {"  ,, other.org ,", "example.com", 443, false},
      {"", "example.com", 443, false},
      // everything
      {"*", "speech.example.com", 443, true},
      {"*", "10.1.2.3", 80, true},
      {"a,*", "example.com", 443, true},
      {"x *", "example.com", 443, true},
      // names: itself and subdomains, case folded, leading "*." or ".", trailing "."
      {"example.com", "example.com", 443, true},
      {"example.com", "speech.example.com", 443, true},
      {"example.com", "EXAMPLE.COM.", 443, true},
      {".Example.com", "speech.example.com", 443, true},
      {"*.example.com", "speech.example.com", 443, true},
      {"*.example.com", "example.com", 443, true},
      {"example.com.", "example.com", 443, true},
      {"example.com", "notexample.com", 443, false},
      {"example.com", "evilexample.com", 443, false},
      {"speech.example.com", "example.com", 443, false},
      {"*example.com", "evilexample.com", 443, false},
      // ports
      {"corp.example:8080", "a.corp.example", 8080, true},
      {"corp.example:8080", "a.corp.example", 80, false},
      {"corp.example:8080", "a.corp.example", std::nullopt, true},
      {"corp.example:x", "corp.example", 80, false},
      {"corp.example:99999", "corp.example", 80, false},
      {"10.0.0.1:80", "10.0.0.1", 80, true},
      {"10.0.0.1:80", "10.0.0.1", 81, false},
      {"[::1]:9000", "::1", 9000, true},
      {"[::1]:9000", "[::1]", 9001, false},
      // IPv4 addresses and ranges
      {"127.0.0.1", "127.0.0.1", 80, true},
      {"127.0.0.1", "127.0.0.2", 80, false},
      {"127.0.0.0/8", "127.9.9.9", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"192.168.1.0/25", "192.168.1.127", 80, true},
      {"192.168.1.0/25", "192.168.1.128", 80, false},
      {"10.0.0.0/33", "10.0.0.1", 80, false},
      {"10.0.0.0/x", "10.0.0.1", 80, false},
      {"10.0.0.0/8:443", "10.2.3.4", 443, true},
      // IPv6 addresses and ranges, with or without brackets
      {"::1", "[::1]", 80, true},
      {"[::1]", "::1", 80, true},
      {"fd00::/8", "[fd12:3456::1]", 80, true},
      {"fd00::/8", "fe80::1", 80, false},
      {"2001:db8::/32", "2001:db8:ffff::1", 80, true},
      {"[fd00::1", "fd00::1", 80, false},
      // a name never matches an address, nor an address a name
      {"localhost", "127.0.0.1", 80, false},
      {"127.0.0.1", "localhost", 80, false},
      {"127.0.0.1", "::ffff:127.0.0.2", 80, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(np::listed(c.list, c.host, c.port), c.listed)
        << "\"" << c.list << "\" for " << c.host << ":" << (c.port ? std::to_string(*c.port) : "?");
}

TEST(NoProxy, LoopbackAlwaysGoesDirect) {
  for (const char* host : {"localhost", "LocalHost", "localhost.", "app.localhost", "127.0.0.1", "127.200.0.9", "::1",
                           "[::1]", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(np::loopback(host)) << host;
    // The list is empty, so only the loopback rule can make this true.
    EXPECT_TRUE(np::direct("", host, 80)) << host;
  }
  for (const char* host : {"localhost.example.com", "mylocalhost", "128.0.0.1", "::2", "10.0.0.1", ""}) {
    EXPECT_FALSE(np::loopback(host)) << host;
    EXPECT_FALSE(np::direct("other.org", host, 80)) << host;
  }
  // This host is not loopback, so the second list entry alone makes it direct.
  EXPECT_TRUE(np::direct("other.org, example.com", "a.example.com", 443));
}

}  // namespace
