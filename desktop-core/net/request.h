#pragma once
// Calls to the product's web API for an account: the URL on the account's
// origin, the client headers, retries of passing failures, error answers made
// into core errors, and the token dropped once when the server refuses it.
//
// Thread safety: everything here may be called from any thread; `send` shares
// the slot's client with every other call.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "desktop-core/kernel/error.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/net/http_client.h"
#include "desktop-core/kernel/path_segment.h"
#include "desktop-core/kernel/request.h"

namespace desktop_core::net::request {

// --- headers ---

// Trimmed, at most `max_chars` bytes, one byte per character: visible ASCII
// kept, a space kept or made "_", anything else "_". None when empty or "unknown".
std::optional<std::string> clean_header_value(std::string_view text, size_t max_chars, bool keep_spaces);
// The caller's id when it is 1..64 letters, digits and "-"; else a fresh UUID.
std::string request_id(const std::optional<std::string>& given);
std::string accept_language(std::string_view locale);
std::string user_agent(const ClientContext& c);
// Puts the header in place of any of that name; an invalid value is dropped.
void insert_header(http::Headers& headers, std::string_view name, std::string value);
http::Headers apply_headers(const ClientContext& c, const std::string& request_id,
                            std::optional<std::string_view> token, const std::optional<std::string>& workspace);

// --- URLs and paths ---

// "invalid_origin" for an origin that is neither https nor http to loopback.
Error insecure_origin_error();
// The absolute URL of `path` on `origin` with the query pairs appended, or
// "invalid_origin" (also for plain http past loopback), "invalid_api_path",
// "cross_origin_forbidden".
Result<std::string> api_url(std::string_view origin, std::string_view path,
                            const std::vector<std::pair<std::string, std::string>>& query);
using desktop_core::path_segment;
// The path for log lines: ids become ":id", file keys ":key", no query.
std::string route_template(std::string_view path);
// application/x-www-form-urlencoded form of one text.
std::string form_encode(std::string_view text);
// A Range header value we may send: visible ASCII and the "bytes=" grammar.
bool valid_range_value(std::string_view value);

// --- errors and retries ---

Error status_error(uint16_t status, std::optional<std::string> code, std::string message,
                   std::optional<uint64_t> retry_after_ms, std::optional<std::string> request_id);
std::optional<uint64_t> retry_after(const http::Headers& headers);
std::chrono::milliseconds backoff_delay(uint32_t retries_made);
// The core error of an answer with status 400 or above and the body read from it.
Error decode_error_body(uint16_t status, const http::Headers& headers, std::string_view body,
                        const std::string& own_request_id);

// --- the account's client ---

// The account client, rebuilt (outside the lock, swapped under it) when the
// network or power state moved on; calls that hold the old one finish on it.
class ClientSlot {
 public:
  ClientSlot(boost::asio::any_io_executor ex, http::ClientOptions options);
  std::shared_ptr<http::Client> client(uint64_t connectivity_epoch);
  void rebuild();

 private:
  boost::asio::any_io_executor ex_;
  http::ClientOptions options_;
  mutable std::shared_mutex m_;
  std::shared_ptr<http::Client> client_;
  uint64_t epoch_ = 0;
};

// One finished call as the request telemetry sees it.
struct CallOutcome {
  std::string method;
  std::string path;                // as requested, query included
  std::optional<uint16_t> status;  // none when no answer arrived
  bool timed_out = false;
  uint64_t duration_ms = 0;        // retries and their waits included
  std::optional<std::string> error_code;
  std::string request_id;          // the error's, else the call's own
};

// What the layer tells modules that sit above it (telemetry, voice input) and
// so cannot be called from here. Hooks are kept by every copy of an `Env` and
// may be set at any time; each is called outside the hooks' lock.
class RequestHooks {
 public:
  using OutcomeRecorder = std::function<void(const CallOutcome&)>;
  using UnauthorizedHook = std::function<void(const std::shared_ptr<scope::AccountScope>&)>;

  void set_outcome_recorder(OutcomeRecorder recorder);
  // Runs once per refused token, after the workspaces' waiting uploads and turn
  // streams are let go: the place to drop what else waits on the account.
  void add_unauthorized(UnauthorizedHook hook);

  void record(const CallOutcome& outcome) const;
  void unauthorized(const std::shared_ptr<scope::AccountScope>& scope) const;

 private:
  mutable std::mutex m_;
  OutcomeRecorder recorder_;
  std::vector<UnauthorizedHook> unauthorized_;
};

// What `send` needs besides the scope. The sleep is the clock's, so tests of
// the backoff run in virtual time.
struct Env {
  std::shared_ptr<ClientSlot> slot;
  std::shared_ptr<base::Clock> clock;
  std::shared_ptr<RequestHooks> hooks = std::make_shared<RequestHooks>();
};

// Sends with retries; the response (status below 400, body unread) or the
// core error. Cancelling the wait abandons the call.
boost::asio::awaitable<Result<http::Response>> send(Env env, std::shared_ptr<scope::AccountScope> scope,
                                                    const ApiRequest& request);

// "unexpected_redirect" for an answer below 400 outside 2xx: the server did
// not take the request (a redirect we do not follow), so it is not success.
Error unexpected_status(uint16_t status, std::optional<std::string> request_id);

// Reads a successful answer as JSON: null for an empty body; a status outside
// 2xx is `unexpected_status`.
boost::asio::awaitable<Result<nlohmann::json>> read_json(http::Response& response, const std::string& request_id);

// The request layer of the kernel's ports, on `send`. A test may wrap its
// calls by deriving (the modules above find the `Env` through this type).
class NetRequestLayer : public ports::RequestLayer {
 public:
  explicit NetRequestLayer(Env env) : env_(std::move(env)) {}
  boost::asio::awaitable<Result<nlohmann::json>> send(std::shared_ptr<scope::AccountScope> scope,
                                                      const ApiRequest& request) override;
  const Env& env() const { return env_; }

 private:
  Env env_;
};

}  // namespace desktop_core::net::request
