#pragma once
// A loopback HTTP(S) server for the transfer tests: every request is recorded
// (method, target, headers, body size and its first bytes) and answered by a
// script function. HTTPS uses a certificate for localhost / 127.0.0.1 signed
// by a CA made at test time (`TestCa`), so a client trusts it only through the
// CA file the test hands it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace runner::machine::testing {

struct PeerRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::uint64_t body_size = 0;
  std::string body;  // the first bytes only (at most 1 MiB)
};

struct PeerReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool with_length = true;  // Content-Length; without it the body ends with the connection
  std::uint64_t repeat = 1;  // the body sent this many times (large bodies without a large string)
};

// A CA and a server certificate for localhost and 127.0.0.1, written as PEM
// files into `dir`.
struct TestCa {
  explicit TestCa(const std::filesystem::path& dir);
  std::filesystem::path ca_file, cert_file, key_file;
};

class HttpPeer {
 public:
  using Script = std::function<PeerReply(const PeerRequest&)>;
  // Plain HTTP, or HTTPS with `ca`'s server certificate.
  explicit HttpPeer(Script script, const TestCa* tls = nullptr);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" or "https://localhost:{port}".
  std::string base() const;
  std::vector<PeerRequest> requests() const;

 private:
  void serve();
  void handle(int fd);

  Script script_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<PeerRequest> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace runner::machine::testing
