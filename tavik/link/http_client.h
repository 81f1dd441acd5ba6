#pragma once
// The HTTP hub client of the long-poll link: POSTs of JSON bodies that carry the
// machine id and the token, each answer a JSON value or a typed failure.
//
// The proxy is chosen by the link's own rules and handed to libcurl explicitly;
// libcurl's own proxy variables are never consulted.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http/client.h"
#include "tavik/link/link.h"
#include "tavik/link/proxy.h"

namespace tavik::link {

struct PostResult {
  std::optional<nlohmann::json> value;  // set on success
  link::LinkError error;                // otherwise
  bool ok() const { return value.has_value(); }
};

class Transfers;

class Http {
 public:
  // Errors: the URL's, or "proxy {}" around a proxy text that names no host.
  static base::Result<Http> make(const std::string& hub_url, std::string machine_id,
                                 std::optional<std::string> token, const link::EnvLookup& env = link::shell_env());
  boost::asio::awaitable<PostResult> post_body(std::string path, std::string body,
                                               std::chrono::milliseconds timeout) const;
  boost::asio::awaitable<PostResult> post_json(std::string path, const nlohmann::json& body,
                                               std::chrono::milliseconds timeout) const;

  const std::string& base() const { return base_; }
  const std::optional<std::string>& proxy() const { return proxy_; }

 private:
  std::string base_, machine_id_;
  std::optional<std::string> token_, proxy_;
  // The link's POSTs follow one another to one hub: one kept connection.
  std::shared_ptr<base::http::Connections> connections_;
  // ...and one libcurl multi handle for all of them, driven by the strand of
  // the link's task (made at the first POST).
  std::shared_ptr<std::shared_ptr<Transfers>> transfers_;
};

// The status of a refused POST (0 when there was no HTTP answer).
inline int http_status(const link::LinkError& e) { return e.http_status; }
inline bool is_unauthorized(const link::LinkError& e) { return e.unauthorized; }

}  // namespace tavik::link
