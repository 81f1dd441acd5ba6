#pragma once
// A SOCKS 4 or 5 proxy's replies, as they come from the network. Each reply's
// length is fixed by its first bytes (a SOCKS5 answer to CONNECT carries the
// proxy's bound address, of a length its type or its own length byte gives),
// so the reply is read in pieces of known size and nothing the tunnel carries
// after it is ever consumed. `wanted()` says how many bytes the reply still
// needs; `take` accepts up to that many, in as many pieces as the network
// hands over; once `wanted()` is 0 the reply is whole (or already refused, or
// not SOCKS) and `verdict` says what the proxy answered. A reply whose bytes
// end early (the proxy closed) reads as the proxy closing the connection.
// Pure; one reader per reply; not shared between threads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace runner::hub_link {

class SocksReply {
 public:
  enum class Of {
    socks4,          // the 8 bytes answering a SOCKS 4 or 4a CONNECT
    socks5_method,   // the 2 bytes naming the method a SOCKS5 proxy chose
    socks5_login,    // the 2 bytes answering a user name and password
    socks5_connect,  // the answer to CONNECT: 4 bytes, then the bound address and port
  };
  // The longest reply: a SOCKS5 answer with a 255-byte name.
  static constexpr std::size_t kMaxBytes = 4 + 1 + 255 + 2;

  // `credentials`: for `socks5_method`, whether a user name and password were offered.
  explicit SocksReply(Of of, bool credentials = false);

  // The bytes the reply still needs; 0 once it is decided.
  std::size_t wanted() const { return wanted_; }
  // Takes at most `wanted()` bytes from the front of `data`; the count taken.
  std::size_t take(std::string_view data);
  // The bytes taken so far.
  const std::string& bytes() const { return bytes_; }

  // Ok when the proxy granted the step. Errors ("{address}" the proxy's):
  //   "proxy {address} closed the connection"   the reply ended before it was whole
  //   "proxy {address} is not a SOCKS4 proxy" / "... SOCKS5 proxy"
  //   "proxy {address} refused the tunnel: {reason}"
  //   "proxy {address} refused the credentials"
  base::Result<void> verdict(std::string_view address) const;
  // For a granted `socks5_method`: the proxy asks for the user name and password next.
  bool login_next() const { return outcome_ == Outcome::login; }

 private:
  enum class Outcome { pending, granted, login, not_socks, refused, asks_credentials, no_method, bad_login };
  void decide();

  Of of_;
  bool credentials_;
  std::size_t wanted_;
  int stage_ = 0;  // the piece being read: a SOCKS5 CONNECT answer has up to three
  std::string bytes_;
  Outcome outcome_ = Outcome::pending;
  unsigned code_ = 0;  // the proxy's reply code, for a refusal
};

}  // namespace runner::hub_link
