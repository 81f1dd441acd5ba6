/*
 * Reads one SOCKS reply piece by piece and turns it into a verdict. take gathers bytes until the
 * current piece is whole, then decide either settles the outcome or sets the size of the next
 * piece. A wanted_ of zero after decide ends the reading, and verdict puts the outcome into words.
 */
#include "runner/hub_link/socks_reply.h"

#include <algorithm>

#include <fmt/format.h>

namespace runner::hub_link {

namespace {

// The first piece is the whole reply except for a SOCKS5 CONNECT answer, whose fourth byte tells
// how the rest is laid out.
std::size_t first_piece(SocksReply::Of of) {
  switch (of) {
    case SocksReply::Of::socks4: return 8;
    case SocksReply::Of::socks5_method:
    case SocksReply::Of::socks5_login: return 2;
    case SocksReply::Of::socks5_connect: return 4;
  }
  return 0;
}

std::string socks4_reason(unsigned code) {
  switch (code) {
    case 92: return "SOCKS4 reply 92: the proxy could not reach an identd on this machine";
    case 93: return "SOCKS4 reply 93: the proxy's identd check did not match the user";
    default: return fmt::format("SOCKS4 reply {}", code);
  }
}

std::string socks5_reason(unsigned code) {
  switch (code) {
    case 1: return "general failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return fmt::format("SOCKS5 reply {}", code);
  }
}

}  // namespace

SocksReply::SocksReply(Of of, bool credentials) : of_(of), credentials_(credentials), wanted_(first_piece(of)) {}

std::size_t SocksReply::take(std::string_view data) {
  std::size_t taken = 0;
  // decide may raise wanted_ again, so one call can finish several pieces. Given 12 bytes of a
  // CONNECT answer with an IPv4 address, it takes 4, then 6, and leaves 2 to the caller.
  while (wanted_ > 0 && taken < data.size()) {
    std::size_t n = std::min(wanted_, data.size() - taken);
    bytes_.append(data.substr(taken, n));
    taken += n;
    wanted_ -= n;
    if (wanted_ == 0) decide();
  }
  return taken;
}

// A piece is whole: the outcome, or the size of the next piece.
void SocksReply::decide() {
  // Indexes count from the start of the reply, not of the piece. The cast matters where char is
  // signed: a name length of 200 would otherwise read as negative.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes_[i]); };
  auto end = [&](Outcome o, unsigned code = 0) {
    outcome_ = o;
    code_ = code;
    wanted_ = 0;
  };
  switch (of_) {
    case Of::socks4:
      // The version of a reply is 0; 90 grants, 91 to 93 refuse.
      if (byte(0) != 0) return end(Outcome::not_socks);
      return byte(1) == 90 ? end(Outcome::granted) : end(Outcome::refused, byte(1));
    case Of::socks5_method:
      if (byte(0) != 5) return end(Outcome::not_socks);
      // Method 0 needs no login, so offered credentials go unused.
      if (byte(1) == 0) return end(Outcome::granted);
      // A login is accepted only if credentials were offered. Any other answer is reported by
      // whether they were: no_method if so, asks_credentials if not.
      if (byte(1) == 2 && credentials_) return end(Outcome::login);
      return end(credentials_ ? Outcome::no_method : Outcome::asks_credentials);
    case Of::socks5_login:
      // Proxies differ in the version byte of this answer (1, or 5): only the status counts.
      return byte(1) == 0 ? end(Outcome::granted) : end(Outcome::bad_login);
    case Of::socks5_connect:
      break;
  }
  if (stage_ == 0) {
    if (byte(0) != 5) return end(Outcome::not_socks);
    // A refusal is decided by its code; what follows it is not read.
    if (byte(1) != 0) return end(Outcome::refused, byte(1));
    stage_ = 1;
    switch (byte(3)) {
      // The address and two bytes of port.
      case 1: wanted_ = 4 + 2; return;
      case 4: wanted_ = 16 + 2; return;
      case 3: wanted_ = 1; return;  // the name's length comes first
      default: return end(Outcome::not_socks);
    }
  }
  // Stage 1 also ends here for plain addresses, so the type is tested again. For a name, byte 4 is
  // its length: 9 asks for 11 more bytes, 16 in all, and 0 asks for the port alone.
  if (stage_ == 1 && byte(3) == 3) {
    stage_ = 2;
    wanted_ = byte(4) + 2u;
    return;
  }
  // Reached once the address and port have been read; their values are not used.
  end(Outcome::granted);
}

base::Result<void> SocksReply::verdict(std::string_view address) const {
  switch (outcome_) {
    case Outcome::granted:
    case Outcome::login: return base::ok();
    // Still pending means the reply is not whole, so this is meant to be asked only after reading
    // has ended.
    case Outcome::pending: return base::make_error("proxy {} closed the connection", address);
    case Outcome::not_socks:
      return base::make_error("proxy {} is not a SOCKS{} proxy", address, of_ == Of::socks4 ? 4 : 5);
    case Outcome::refused:
      return base::make_error("proxy {} refused the tunnel: {}", address,
                              of_ == Of::socks4 ? socks4_reason(code_) : socks5_reason(code_));
    case Outcome::asks_credentials:
      return base::make_error("proxy {} refused the tunnel: it asks for credentials", address);
    case Outcome::no_method:
      return base::make_error("proxy {} refused the tunnel: no acceptable authentication method", address);
    case Outcome::bad_login: return base::make_error("proxy {} refused the credentials", address);
  }
  return base::make_error("proxy {} closed the connection", address);
}

}  // namespace runner::hub_link
