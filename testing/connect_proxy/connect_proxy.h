#pragma once
// An HTTP CONNECT proxy for tests, on loopback: it records each CONNECT (its
// target and its Proxy-Authorization), tunnels to loopback targets only, and
// can be scripted to take any host for loopback, to refuse with a status, to demand credentials (407 without
// the right basic ones), to stay silent after the request or hang up, to
// answer with an oversized head or with bytes of its own behind the yes.
//
// Thread safety: every member may be called from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane_testing {

class ConnectProxy {
 public:
  struct Script {
    int refuse_status = 0;                   // answer every CONNECT with this status
    std::optional<std::string> credentials;  // "user:password" the proxy demands
    bool silent = false;                     // read the CONNECT, never answer
    bool hang_up = false;                    // read the CONNECT, close without an answer
    std::string after_yes;                   // bytes sent in one piece with the 200 (no tunnel then)
    size_t oversized_head = 0;               // answer 200 with about this many bytes of headers
    bool any_host_to_loopback = false;       // tunnel every target to 127.0.0.1 at its port
  };
  struct Connect {
    std::string target;                        // "host:port" of the CONNECT line
    std::optional<std::string> authorization;  // the Proxy-Authorization value
    int status = 0;                            // what the proxy answered (0: nothing)
  };

  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const;  // http://127.0.0.1:<port>
  // http://<user_info>@127.0.0.1:<port>, user_info as given (already encoded).
  std::string url_with(const std::string& user_info) const;
  void set_script(Script s);
  std::vector<Connect> connects() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
  uint16_t port_ = 0;
  std::thread acceptor_;
};

}  // namespace corvane_testing
