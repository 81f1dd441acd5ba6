/*
 * Turns a method, path, query and body into one HTTP call for an account and gives back the parsed
 * JSON answer. Core modules come in through request_json and windows through api_request; both
 * check the path before anything else, because send relies on a checked path. api_request first
 * sorts the route: message routes and reads of module routes are refused, and reads of cached
 * lists are answered by the resource cache. The other calls go out through send. After a
 * successful write the event is published, the affected lists are marked stale and, for some
 * paths, the shell is reloaded, in that order.
 */
#include "desktop-core/net/gateway.h"

#include "base/utf8.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/request.h"
#include "desktop-core/kernel/resource.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/kernel/ui_event.h"

namespace desktop_core::net::gateway {

namespace asio = boost::asio;

namespace {

// 16 MiB, the most that send reads of one answer.
constexpr size_t kMaxAnswerBytes = 16u << 20;

// Accepts tabs and printable ASCII. send drops a request id from the server that holds anything
// else, so such bytes do not reach the errors that quote the id.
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
  // Limits are looked up by the decoded path, so a percent-encoded spelling gets the same limit.
  // The seconds are widened to 64 bits before the multiplication: 600 becomes 600000 ms. Without a
  // match the request keeps the timeout it was made with.
  if (auto limit = routes::route_timeout(method, decoded_path(call.path)))
    r.timeout = std::chrono::milliseconds(uint64_t{*limit} * 1000);
  r.query = query;
  r.carries_tokens = routes::names_session_tokens(decoded_path(call.path));
  return r;
}

}  // namespace

// `call` and `query` are references held across suspensions, so the caller must keep both alive
// until the awaited result arrives.
asio::awaitable<Result<std::string>> send(request::Env env, const GatewayCall& call, const QueryPairs& query) {
  auto method = http_method(call.method);
  if (!method) co_return std::move(method).error();
  ApiRequest r = build(call, *method, query);
  auto sent = co_await request::send(env, call.scope, r);
  // Done before the result is looked at, so the token text in the body is cleared after a failed
  // send too.
  if (r.carries_tokens && r.body) platform::wipe(*r.body);
  if (!sent) co_return std::move(sent).error();
  std::optional<std::string> rid = sent.value().header("x-request-id");
  if (rid && !visible_or_blank(*rid)) rid.reset();
  uint16_t status = sent.value().status();
  if (status < 200 || status > 299) co_return request::unexpected_status(status, rid);
  auto text = co_await sent.value().read_all(kMaxAnswerBytes);
  if (!text) {
    Error e = Error::with_category(ErrorCategory::kNetwork, "response_read_failed", text.failure().message, true);
    co_return Error::with_request_id(std::move(e), rid);
  }
  // The account may have changed while the answer was being read; its data must not be handed to
  // the next account.
  if (!call.scope->is_current()) co_return errors::account_changed();
  co_return std::move(text).value();
}

// Looks at no route class, so a module can read its own path here, which api_request would refuse.
// `call` is taken by value because its path is replaced by the trimmed one.
asio::awaitable<Result<nlohmann::json>> request_json(request::Env env, GatewayCall call) {
  auto checked = validate_api_path(call.path);
  if (!checked) co_return std::move(checked).error();
  call.path = *checked;
  QueryPairs query = query_pairs(call.query);
  auto body = co_await send(std::move(env), call, query);
  if (!body) co_return std::move(body).error();
  co_return parse_json_body(*body);
}

asio::awaitable<void> invalidate_paths(std::shared_ptr<scope::AccountScope> scope, std::vector<std::string> paths) {
  for (const auto& path : paths) {
    if (routes::route_class(path) == routes::RouteClass::kModule) continue;
    // The list is marked stale before the change is announced; a listener that reloads at once
    // could otherwise still find the old entry unmarked.
    co_await resource::invalidate(scope, path, std::nullopt);
    scope->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::list_changed(rev, path); });
  }
}

namespace {

bool is_read_method(std::string_view method) {
  std::string_view t = base::utf8::trim(method);
  // Setting bit 0x20 turns an ASCII capital into its small letter, so `GET`, `get` and ` Get ` all
  // count as reads.
  return t.size() == 3 && (t[0] | 0x20) == 'g' && (t[1] | 0x20) == 'e' && (t[2] | 0x20) == 't';
}

bool is_patch_me(std::string_view method, std::string_view path) {
  std::string_view m = base::utf8::trim(method);
  std::string upper;
  for (char c : m) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  return upper == "PATCH" && base::utf8::trim(path) == "/api/app/me";
}

// Holds one count of read-mark writes in flight.
class ReadMarkHold {
 public:
  // Raises the count for as long as the object lives; with a null watch the whole class does
  // nothing. It cannot be copied, since two copies would lower the count twice for one raise.
  explicit ReadMarkHold(std::shared_ptr<base::async::Watch<uint64_t>> w) : w_(std::move(w)) {
    if (w_) w_->modify([](uint64_t& v) {
        ++v;
        return true;
      });
  }
  ReadMarkHold(const ReadMarkHold&) = delete;
  ReadMarkHold& operator=(const ReadMarkHold&) = delete;
  ~ReadMarkHold() { release(); }
  void release() {
    if (!w_) return;
    w_->modify([](uint64_t& v) {
      // The count is unsigned, so lowering it at zero would wrap to a huge number.
      if (v > 0) --v;
      return true;
    });
    // Forgetting the watch makes a second release harmless, such as the destructor's after an
    // explicit one.
    w_.reset();
  }

 private:
  std::shared_ptr<base::async::Watch<uint64_t>> w_;
};

// The account's token for the moment the session routes compare or name it.
std::optional<platform::SecretText> own_token(const scope::AccountScope& scope) {
  std::optional<platform::SecretText> own;
  // Copies the token out, because the view is only handed to the callback. If the callback does
  // not run, the result stays empty.
  scope.with_token([&](std::string_view t) { own = platform::SecretText::from_view(t); });
  return own;
}
// The view points into `t`, so the caller's copy must outlive its use.
std::optional<std::string_view> view_of(const std::optional<platform::SecretText>& t) {
  if (!t) return std::nullopt;
  return t->reveal();
}

}  // namespace

asio::awaitable<Result<nlohmann::json>> api_request(ApiRequestDeps deps, std::shared_ptr<scope::AccountScope> scope,
                                                    ApiRequestParams params, std::optional<std::string> trace_id) {
  auto checked = validate_api_path(params.path);
  if (!checked) co_return std::move(checked).error();
  std::string path_part = checked->substr(0, checked->find_first_of("?#"));
  bool reading = is_read_method(params.method);
  std::optional<nlohmann::json> query_obj;
  if (params.query) query_obj = nlohmann::json(*params.query);
  QueryPairs query = query_pairs(query_obj);

  // Classified by the decoded path, so `/api/app/%61gents` is treated as `/api/app/agents`.
  routes::RouteClass cls = routes::route_class(decoded_path(*checked));
  if (cls == routes::RouteClass::kMessages) {
    co_return Error::validation("message_path_forbidden",
                                "`" + path_part + "` is read and sent through inbox.* and conv.*, not api.request");
  }
  // Only reads are refused: a write such as POST `/api/app/agents` goes on and marks lists stale
  // afterwards.
  if (cls == routes::RouteClass::kModule && reading) {
    co_return Error::validation("module_path_forbidden",
                                "`" + path_part + "` belongs to a kernel module: ask the module's query, not api.request");
  }
  if (cls == routes::RouteClass::kCachedList && reading) {
    resource::ListKey key = resource::ListKey::make(params.workspaceId.value_or(""), path_part);
    key.request_path = *checked;
    key.params = query;
    key.request_id = trace_id.value_or("");
    auto loaded = co_await resource::get(std::move(key), scope, resource::kApiRequestSpec);
    if (!loaded) co_return std::move(loaded).error();
    co_return std::move(loaded).value().doc;
  }

  std::optional<nlohmann::json> body = params.body;
  // A JSON null counts as no body; otherwise the text `null` would be sent.
  if (body && body->is_null()) body.reset();
  if (path_part == "/api/auth/revoke-session") {
    if (!deps.listed) co_return Error::validation("unknown_device", "no listed device has this number");
    // Kept in a local variable because the view passed on the next line points into it.
    auto own = own_token(*scope);
    auto named = routes::unmask_session_token(*deps.listed, body, view_of(own));
    if (!named) co_return std::move(named).error();
    body = std::move(named).value();
  }

  GatewayCall call;
  call.scope = scope;
  call.trace_id = trace_id;
  call.method = params.method;
  call.path = *checked;
  call.workspace_id = params.workspaceId;
  call.body = std::move(body);
  // A first value that send replaces; it is declared outside the block so that the answer outlives
  // the hold.
  Result<std::string> sent = errors::account_changed();
  {
    // The hold ends with this block, on success, error or exception alike, and so before any list
    // is marked stale.
    std::optional<ReadMarkHold> hold;
    if (!reading && path_part == "/api/app/activity/read") hold.emplace(deps.read_marks);
    sent = co_await send(deps.env, call, query);
  }
  // A revoked session's token, named back for the server, goes with the call.
  if (path_part == "/api/auth/revoke-session" && call.body)
    if (auto t = call.body->find("token"); t != call.body->end() && t->is_string())
      platform::wipe(t->get_ref<std::string&>());
  if (!sent) co_return std::move(sent).error();
  // Parsed before the raw text is wiped but tested only afterwards, so the text is cleared even
  // when it is no valid JSON.
  auto answer = parse_json_body(*sent);
  // The account's sessions name their tokens, ours among them.
  if (routes::names_session_tokens(path_part)) platform::wipe(*sent);
  if (!answer) co_return std::move(answer).error();

  if (reading) {
    if (path_part == "/api/auth/list-sessions" && deps.listed) {
      auto own = own_token(*scope);
      co_return routes::mask_session_tokens(*deps.listed, view_of(own), std::move(answer).value());
    }
    co_return answer;
  }
  scope->bus().publish(trace_id.value_or(new_uuid_string()), bus::WriteSucceeded{path_part, params.workspaceId});
  co_await invalidate_paths(scope, routes::affected_paths(path_part));
  // The reload's result is dropped: the write has already succeeded and its answer is returned
  // either way.
  if (deps.shell && (routes::is_workspaces_path(params.path) || is_patch_me(params.method, params.path)))
    (void)co_await deps.shell->refresh_shell(scope);
  co_return answer;
}

}  // namespace desktop_core::net::gateway
