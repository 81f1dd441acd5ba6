#pragma once
// The HTTP hub client of the long-poll link: POSTs of JSON bodies that carry the
// machine id and the token, each answer a JSON value or a typed failure.
//
// HTTP/1.1 on kept connections of its own (the poll's and the sends'), reached
// as the WebSocket link reaches a hub: direct or through the chosen proxy's
// tunnel, TLS for https://; a plain-http hub behind an http:// proxy is asked
// through that proxy directly. Used on one strand (the link's).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runner/hub_link/link.h"
#include "runner/hub_link/proxy.h"

namespace runner::hub_link {

struct PostResult {
  std::optional<nlohmann::json> value;  // set on success
  hub_link::LinkError error;                // otherwise
  bool ok() const { return value.has_value(); }
};

struct KeptConnections;

class Http {
 public:
  // Errors: the URL's, or "proxy {}" around a proxy text that names no host.
  static base::Result<Http> make(const std::string& hub_url, std::string machine_id,
                                 std::optional<std::string> token, const hub_link::EnvLookup& env = hub_link::shell_env());
  boost::asio::awaitable<PostResult> post_body(std::string path, std::string body,
                                               std::chrono::milliseconds timeout) const;
  boost::asio::awaitable<PostResult> post_json(std::string path, const nlohmann::json& body,
                                               std::chrono::milliseconds timeout) const;

  const std::string& base() const { return base_; }
  const std::optional<std::string>& proxy() const { return proxy_; }

 private:
  std::string base_, machine_id_, path_prefix_;
  std::optional<std::string> token_, proxy_;
  ProxyTarget target_;
  // A plain-http hub behind an http:// proxy is asked through the proxy in the
  // absolute form, as any HTTP client does: many proxies tunnel only to 443.
  std::optional<ProxyTarget> forward_;
  std::string forward_prefix_;  // "http://host:port" before the path, then
  // The head lines every request carries, written once.
  std::string fixed_head_;
  // The idle connections, shared by the copies of this client.
  std::shared_ptr<KeptConnections> kept_;
};

// The status of a refused POST (0 when there was no HTTP answer).
inline int http_status(const hub_link::LinkError& e) { return e.http_status; }
inline bool is_unauthorized(const hub_link::LinkError& e) { return e.unauthorized; }

}  // namespace runner::hub_link
