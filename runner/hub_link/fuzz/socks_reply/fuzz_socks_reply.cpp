// A SOCKS proxy's replies come from the network. For any bytes, fed whole or in
// pieces of any size, the reader takes exactly the reply's length as an
// independent reading of the formats finds it (and nothing of the tunnel
// after it), never more than its bound, and says the same whatever the
// pieces; it grants only what the proxy granted, a reply cut short reads as
// the proxy closing, and every message is short printable ASCII naming the
// proxy. Never a crash or a hang.
//
// The first byte picks the reply (its low two bits) and whether credentials
// were offered (bit 2), the second the sizes of the pieces; the rest is what
// the proxy sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "runner/hub_link/socks_reply.h"

namespace {

using runner::hub_link::SocksReply;

struct Expected {
  std::size_t length;  // the bytes the reply takes, all of them given or not
  bool granted = false;
  bool login = false;
};

unsigned at(std::string_view b, std::size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0u; }

// The formats read apart from the reader: each reply's length and whether it grants.
Expected expected(SocksReply::Of of, bool credentials, std::string_view b) {
  switch (of) {
    case SocksReply::Of::socks4: return {8, at(b, 0) == 0 && at(b, 1) == 90};
    case SocksReply::Of::socks5_method: {
      bool login = at(b, 0) == 5 && at(b, 1) == 2 && credentials;
      return {2, login || (at(b, 0) == 5 && at(b, 1) == 0), login};
    }
    case SocksReply::Of::socks5_login: return {2, at(b, 1) == 0};
    case SocksReply::Of::socks5_connect: break;
  }
  if (b.size() < 4) return {4};
  if (at(b, 0) != 5 || at(b, 1) != 0) return {4};
  switch (at(b, 3)) {
    case 1: return {10, true};
    case 4: return {22, true};
    case 3: return {b.size() < 5 ? 5 : 7 + at(b, 4), true};
    default: return {4};
  }
}

void check_message(const std::string& m) {
  if (m.rfind("proxy proxy:1 ", 0) != 0 || m.size() > 160) std::abort();
  for (char c : m)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) std::abort();
}

std::string outcome(const SocksReply& r) {
  auto v = r.verdict("proxy:1");
  return v ? (r.login_next() ? "login" : "granted") : v.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto of = static_cast<SocksReply::Of>(data[0] & 3);
  const bool credentials = (data[0] & 4) != 0;
  std::uint32_t seed = data[1];
  std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  SocksReply whole(of, credentials);
  const std::size_t taken = whole.take(bytes);
  const Expected e = expected(of, credentials, bytes);
  const bool complete = bytes.size() >= e.length;

  if (taken != (complete ? e.length : bytes.size())) std::abort();
  if (whole.bytes() != bytes.substr(0, taken) || whole.bytes().size() > SocksReply::kMaxBytes) std::abort();
  if (whole.wanted() != (complete ? 0 : e.length - bytes.size())) std::abort();
  // A decided reply takes nothing more.
  if (complete && (whole.take("\x05\x00\x00\x01") != 0 || whole.bytes().size() != taken)) std::abort();

  auto v = whole.verdict("proxy:1");
  if (v.ok() != (complete && e.granted) || whole.login_next() != (complete && e.login)) std::abort();
  if (!v) {
    check_message(v.error().message());
    if ((v.error().message() == "proxy proxy:1 closed the connection") == complete) std::abort();
  }

  // The same bytes in pieces of 1 to 8 bytes say the same.
  SocksReply pieces(of, credentials);
  std::size_t fed = 0, used = 0;
  while (fed < bytes.size()) {
    seed = seed * 1103515245u + 12345u;
    std::size_t n = std::min<std::size_t>(1 + (seed >> 16) % 8, bytes.size() - fed);
    std::size_t got = pieces.take(bytes.substr(fed, n));
    if (got > n || got > pieces.bytes().size()) std::abort();
    used += got;
    fed += n;
    if (got < n && pieces.wanted() != 0) std::abort();
  }
  if (used != taken || pieces.bytes() != whole.bytes() || pieces.wanted() != whole.wanted()) std::abort();
  if (outcome(pieces) != outcome(whole)) std::abort();
  return 0;
}
