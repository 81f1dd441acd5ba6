#include "desktop-core/net/gateway.h"

#include "desktop-core/request.h"
#include "desktop-core/scope.h"

namespace desktop_core::net::gateway {

namespace asio = boost::asio;

namespace {

constexpr size_t kMaxAnswerBytes = 16u << 20;

bool visible_or_blank(const std::string& s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

ApiRequest build(const GatewayCall& call, const std::string& method, const QueryPairs& query) {
  ApiRequest r = ApiRequest::make(method, call.path);
  r.workspace_id = call.workspace_id;
  if (call.body) r.body = call.body->dump();
  if (call.trace_id) r.header("x-request-id", *call.trace_id);
  if (auto limit = routes::route_timeout(method, decoded_path(call.path)))
    r.timeout = std::chrono::milliseconds(uint64_t{*limit} * 1000);
  r.query = query;
  return r;
}

}  // namespace

asio::awaitable<Result<std::string>> send(request::Env env, const GatewayCall& call, const QueryPairs& query) {
  auto method = http_method(call.method);
  if (!method) co_return std::move(method).error();
  ApiRequest r = build(call, *method, query);
  auto sent = co_await request::send(env, call.scope, r);
  if (!sent) co_return std::move(sent).error();
  std::optional<std::string> rid = sent.value().header("x-request-id");
  if (rid && !visible_or_blank(*rid)) rid.reset();
  uint16_t status = sent.value().status();
  if (status < 200 || status > 299) {
    Error e = Error::with_category(ErrorCategory::kNetwork, "unexpected_redirect", "HTTP " + std::to_string(status), true);
    co_return Error::with_request_id(std::move(e), rid);
  }
  auto text = co_await sent.value().read_all(kMaxAnswerBytes);
  if (!text) {
    Error e = Error::with_category(ErrorCategory::kNetwork, "response_read_failed", text.failure().message, true);
    co_return Error::with_request_id(std::move(e), rid);
  }
  if (!call.scope->is_current()) co_return errors::account_changed();
  co_return std::move(text).value();
}

asio::awaitable<Result<nlohmann::json>> request_json(request::Env env, GatewayCall call) {
  auto checked = validate_api_path(call.path);
  if (!checked) co_return std::move(checked).error();
  call.path = *checked;
  QueryPairs query = query_pairs(call.query);
  auto body = co_await send(std::move(env), call, query);
  if (!body) co_return std::move(body).error();
  co_return parse_json_body(*body);
}

}  // namespace desktop_core::net::gateway
