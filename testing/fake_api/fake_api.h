#pragma once
// Starts the fake product web API (`fake_api.mjs` under Node) for one test and
// scripts it: the API origin, a storage origin (https and plain http), a
// CONNECT proxy, the CA that signed their certificate, and the request log.
//
// Thread safety: one thread at a time (control calls share the child's pipes).
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fakes/peer_process.h"

namespace corvane_testing {

class FakeApi {
 public:
  // Makes the certificates in `dir` and starts the servers; throws
  // std::runtime_error when Node or openssl fail or it is not ready in 20 s.
  explicit FakeApi(std::filesystem::path dir);
  ~FakeApi();
  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;

  std::string origin() const;               // https://127.0.0.1:<port>
  std::string storage_origin() const;       // https://127.0.0.1:<port>
  std::string storage_http_origin() const;  // http://127.0.0.1:<port>
  std::string proxy_url() const;            // http://127.0.0.1:<port>
  std::filesystem::path ca_file() const;

  // One control operation (see fake_api.mjs); answers its reply object and
  // throws when the fake refuses it or does not answer within 5 s.
  nlohmann::json control(nlohmann::json op);
  // Scripts the next `times` answers (0: every one) to `method path`.
  void respond(const std::string& method, const std::string& path, nlohmann::json answer, int times = 1,
               const std::string& origin = "api");
  // A token the API accepts, as if issued by a sign-in.
  std::string issue_token(const std::string& token = "");
  void put_blob(const std::string& key, const std::string& bytes, const std::string& content_type);

  // The request log, in arrival order.
  std::vector<nlohmann::json> requests() const;
  // Requests whose path (without query) equals `path`.
  std::vector<nlohmann::json> requests_to(const std::string& path, const std::string& origin = "api") const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<PeerProcess> proc_;
  nlohmann::json ready_;
  int next_id_ = 0;
};

// The script beside the sources.
std::filesystem::path fake_api_script();

}  // namespace corvane_testing
