/*
 * Signs an account in through the browser with a PKCE flow in two calls that share SignInState.
 * The first checks the origin, stores one pending sign-in and returns the URL to open; the second
 * matches the callback against it and exchanges the code for a session token. It then saves the
 * token, records the account, enters its scope and loads the shell, in that order. Failures leave
 * as Error values whose code and HTTP status are later sorted into a stage and a reason for an
 * event.
 */
#include "desktop-core/auth/sign_in.h"

#include <boost/url/parse.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json/depth.h"
#include "base/json/read.h"
#include "base/utf8.h"
#include "desktop-core/auth/shell.h"
#include "desktop-core/net/http_client.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/kernel/ui_event.h"
#include "platform/file_vault.h"

namespace desktop_core::auth {

namespace asio = boost::asio;

namespace {

// Compared with "greater than", so a callback at exactly 600 seconds is still accepted.
constexpr auto kPendingLimit = std::chrono::seconds(600);
constexpr size_t kExchangeBodyCap = 1 << 20;

Error auth_error(std::string code, std::string message) {
  return Error::with_category(ErrorCategory::kAuth, std::move(code), std::move(message), false);
}
Error internal(std::string code, std::string message) {
  return Error::with_category(ErrorCategory::kInternal, std::move(code), std::move(message), false);
}

// The loop variable is unsigned on purpose: as a signed char, bytes from 0x80 up would be negative
// and fail the test. Tab is refused along with the other control bytes; an empty text passes, but
// the caller has ruled that out.
bool header_safe(std::string_view token) {
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Used both for the redirect_uri sent to the server and for checking the callback, so both calls
// of one sign-in must be given the same release value.
std::string callback_scheme(bool release) { return release ? "corvane-desktop" : "corvane-desktop-dev"; }

// The contains test comes first because at() throws on a const value when the path is missing. A
// reply that is null or not an object simply gives none.
std::optional<std::string> text_at(const nlohmann::json& v, const char* ptr) {
  auto p = nlohmann::json::json_pointer(ptr);
  if (!v.contains(p)) return std::nullopt;
  const auto& x = v.at(p);
  if (!x.is_string()) return std::nullopt;
  return x.get<std::string>();
}

// Values from 1 to 99'999'999'999 are read as seconds, larger ones as milliseconds: 1'700'000'000
// becomes 1'700'000'000'000, and that number itself is returned unchanged. Zero and negative
// values also pass unchanged. A missing or non-integer value, or one above INT64_MAX, gives now
// plus 30 days.
int64_t expires_ms(const nlohmann::json& reply, int64_t now_ms) {
  auto e = reply.find("expires_at");
  if (e != reply.end() && e->is_number_integer()) {
    int64_t v = e->get<int64_t>();
    if (e->is_number_unsigned() && e->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return now_ms + 2'592'000'000;
    if (v >= 1 && v <= 99'999'999'999) return v * 1000;
    return v;
  }
  return now_ms + 2'592'000'000;
}

// Never fails: absent or mistyped members fall back to defaults or stay unset. The second key of a
// pair, such as user_id after id, is tried only when the first is absent, not when it has the
// wrong type.
ShellIdentity identity_of(const nlohmann::json& reply, const std::string& origin, int64_t now_ms) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  auto mi = reply.find("me");
  const nlohmann::json& me = mi != reply.end() && mi->is_object() ? *mi : kEmpty;
  ShellIdentity id;
  auto uid = me.find("id");
  if (uid == me.end()) uid = me.find("user_id");
  id.user_id = uid != me.end() && uid->is_string() && !uid->get<std::string>().empty() ? uid->get<std::string>()
                                                                                      : "user_default";
  auto name = me.find("name");
  id.name = name != me.end() && name->is_string() ? name->get<std::string>() : "Corvane User";
  if (auto e = me.find("email"); e != me.end() && e->is_string()) id.email = e->get<std::string>();
  auto av = me.find("image");
  if (av == me.end()) av = me.find("avatar_url");
  if (av != me.end() && av->is_string()) id.avatar_url = av->get<std::string>();
  if (auto l = me.find("last_workspace_id"); l != me.end() && l->is_string()) id.last_workspace_id = l->get<std::string>();
  if (auto ir = me.find("invite_relation"); ir != me.end() && ir->is_object()) {
    InviteRelation rel;
    // Null or missing members are fine, but one of the wrong type drops the whole relation: a
    // valid code next to a can_bind_until of "soon" leaves invite_relation unset.
    bool ok = true;
    if (auto c = ir->find("invited_by_code"); c != ir->end()) {
      if (c->is_string()) rel.invited_by_code = c->get<std::string>();
      else if (!c->is_null()) ok = false;
    }
    if (auto c = ir->find("can_bind_until"); c != ir->end()) {
      if (c->is_number_integer()) rel.can_bind_until = c->get<int64_t>();
      else if (!c->is_null()) ok = false;
    }
    if (ok) id.invite_relation = rel;
  }
  id.origin = origin;
  // Derived from the user id chosen above, including its fallback, so it has to come after it.
  id.account_key = account_key(origin, id.user_id);
  id.expires_at = expires_ms(reply, now_ms);
  return id;
}

// What the callback URL carries, or its error. The pending sign-in stays untouched.
struct Callback {
  std::map<std::string, std::string> query;
};

Result<Callback> read_callback(std::string_view text, bool release) {
  auto u = boost::urls::parse_uri(base::utf8::trim(text));
  if (!u) return Error::validation("invalid_callback_url", u.error().message());
  std::string scheme = callback_scheme(release);
  if (u->scheme() != scheme || u->host() != "auth" || u->encoded_path() != "/callback")
    return Error::validation("unexpected_callback_scheme", fmt::format("expected {}://auth/callback", scheme));
  Callback c;
  // A repeated parameter keeps its last value, so "state=a&state=b" yields "b". A key without "="
  // is stored as empty text.
  for (auto p : u->params()) c.query[std::string(p.key)] = p.has_value ? std::string(p.value) : std::string();
  return c;
}

// error is set when the transfer or the decoding failed. An HTTP failure status is not an error
// here: status and reply are handed on so that the caller can read the server's own error code.
struct Exchange {
  std::optional<Error> error;
  uint16_t status = 0;
  nlohmann::json reply;
};

asio::awaitable<Exchange> exchange(SignInDeps deps, std::string url, std::string body) {
  Exchange out;
  net::http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = net::request::apply_headers(deps.kernel->client_context(), base::crypto::uuid_v4(), std::nullopt, std::nullopt);
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  // The answer carries the session token: a connection of its own, closed
  // with the transfer, so no pooled connection's buffers keep its text.
  r.own_connection = true;
  auto sent = co_await deps.core_client->send(std::move(r));
  if (!sent) {
    out.error = Error::with_category(ErrorCategory::kNetwork, "token_exchange_network_error", sent.failure().message, true);
    co_return out;
  }
  out.status = sent.value().status();
  auto text = co_await sent.value().read_all(kExchangeBodyCap);
  if (!text) {
    out.error = Error::with_category(ErrorCategory::kNetwork, "token_exchange_network_error", text.failure().message, true);
    co_return out;
  }
  // The answer's text carries the session token: wiped once read, whatever it held.
  if (!base::json::nesting_within(text.value(), 64)) {
    // The failing branches set the error and fall through instead of returning, so that the wipe
    // below is reached on each of them.
    out.error = internal("token_exchange_decode_error", "the answer nests too deeply");
  } else if (auto v = base::json::parse_value(text.value())) {
    out.reply = std::move(*v);
  } else {
    out.error = from_base(v.error(), ErrorCategory::kInternal, "token_exchange_decode_error");
  }
  platform::wipe(text.value());
  co_return out;
}

// Each value goes through dump(), which adds the quotes and escapes what is inside. The function
// has no failing return, and the caller relies on that when it reads the body without a test.
Result<std::string> exchange_body(const PendingSignIn& p, const std::string& code) {
  std::string body = "{\"code\":";
  body += nlohmann::json(code).dump();
  body += ",\"code_verifier\":";
  body += nlohmann::json(p.code_verifier).dump();
  body += "}";
  return body;
}

}  // namespace

std::optional<std::string> SignInState::pending_invite_code() const {
  std::lock_guard lk(invite_m_);
  return invite_;
}

// Blank or absent input clears the stored code. The trimmed value is returned, so the caller sees
// what was kept: " AB1 " is stored and returned as "AB1".
std::optional<std::string> SignInState::set_pending_invite_code(const std::optional<std::string>& code) {
  std::optional<std::string> v;
  if (code && !base::utf8::trim(*code).empty()) v = std::string(base::utf8::trim(*code));
  std::lock_guard lk(invite_m_);
  invite_ = v;
  return v;
}

// Only one sign-in can be pending. Starting another replaces the first, whose callback then fails
// the state comparison.
void SignInState::put_pending(PendingSignIn p) {
  std::lock_guard lk(pending_m_);
  pending_ = std::move(p);
}

std::optional<PendingSignIn> SignInState::take_pending() {
  std::lock_guard lk(pending_m_);
  // Reading and clearing happen under one lock, so two callbacks arriving together cannot both get
  // the same record. A plain move would leave the optional engaged.
  return std::exchange(pending_, std::nullopt);
}

std::string pkce_challenge(std::string_view verifier) {
  base::crypto::Digest d = base::crypto::sha256(verifier);
  // The 32 raw digest bytes are encoded, not their hex form, as the S256 method requires.
  return base::base64::encode_url(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Nothing is stored until the checks have passed, so a refused origin leaves an earlier pending
// sign-in in place. An invite code passed in wins over the one kept in state.
Result<std::string> start_browser_sign_in(SignInState& state, const base::Clock& clock,
                                          const std::optional<std::string>& origin,
                                          const std::optional<std::string>& invite_code, bool release) {
  std::string normalized = platform::normalize_origin(resolve_origin(release, origin));
  auto parsed = boost::urls::parse_absolute_uri(normalized);
  if (!parsed) return Error::validation("invalid_origin", parsed.error().message());
  if (!net::http::allowed_target(normalized, true)) return net::request::insecure_origin_error();
  PendingSignIn p;
  p.origin = normalized;
  // The verifier stays in the pending record and only its hash goes into the URL. 64 bytes make 86
  // base64url characters without padding, within the 43 to 128 that PKCE allows.
  p.code_verifier = base::base64::encode_url(base::crypto::random_bytes(64));
  p.state = base::base64::encode_url(base::crypto::random_bytes(24));
  std::optional<std::string> invite;
  if (invite_code && !base::utf8::trim(*invite_code).empty()) invite = std::string(base::utf8::trim(*invite_code));
  else if (auto pending = state.pending_invite_code()) invite = std::string(base::utf8::trim(*pending));
  std::string url = normalized + "/app/desktop/authorize?code_challenge=" + net::request::form_encode(pkce_challenge(p.code_verifier)) +
                    "&code_challenge_method=S256&state=" + net::request::form_encode(p.state) +
                    "&redirect_uri=" + net::request::form_encode(callback_scheme(release) + "://auth/callback");
  if (invite) url += "&invite_code=" + net::request::form_encode(*invite);
  p.started_at = clock.now();
  // The record is moved away here, so the URL, which reads the verifier and state from it, must be
  // built before.
  state.put_pending(std::move(p));
  return url;
}

// The callback's form is checked before the pending record is taken, so an unrelated URL does not
// use up the sign-in. Once it is taken, any later failure, a wrong state included, means starting
// again in the browser.
asio::awaitable<Result<ShellView>> complete_sign_in(SignInDeps deps, std::string callback_url) {
  auto cb = read_callback(callback_url, deps.release);
  if (!cb) co_return std::move(cb).error();
  auto pending = deps.state->take_pending();
  if (!pending) co_return auth_error("no_pending_sign_in", "no sign-in flow in progress");
  auto& clock = *deps.kernel->deps.clock;
  if (clock.now() - pending->started_at > kPendingLimit)
    co_return auth_error("sign_in_expired", "authorization session timed out");
  auto st = cb->query.find("state");
  if (st == cb->query.end() || st->second != pending->state)
    co_return auth_error("state_mismatch", "OAuth PKCE state parameter mismatch");
  auto code = cb->query.find("code");
  if (code == cb->query.end() || code->second.empty()) co_return auth_error("missing_code", "callback URL returned no code");
  auto token_url = net::request::api_url(pending->origin, "/api/app/mobile/token", {});
  if (!token_url) co_return internal("bad_token_url", token_url.error().message);
  auto body = exchange_body(*pending, code->second);
  Exchange ex = co_await exchange(deps, *token_url, *body);
  if (ex.error) co_return *ex.error;
  if (ex.status < 200 || ex.status > 299) {
    // If the body holds no such texts, the fallbacks apply. The status is attached to the error
    // because the failure event uses it to tell a server fault from a refusal.
    auto c = text_at(ex.reply, "/error/code");
    auto m = text_at(ex.reply, "/error/message");
    Error e = auth_error(c.value_or("invalid_grant"), m.value_or("sign-in token exchange failed"));
    e.http_status = ex.status;
    co_return e;
  }
  std::optional<std::string> token;
  if (ex.reply.is_object())
    if (auto t = ex.reply.find("token"); t != ex.reply.end() && t->is_string() && !t->get<std::string>().empty())
      token = t->get<std::string>();
  if (!token) co_return internal("missing_token", "response missing session token");
  platform::SecretText secret(std::move(*token));
  // The reply still holds its own copy of the token and lives on to be read for the identity, so
  // that copy is wiped in place.
  if (ex.reply.contains("token")) {
    std::string& held = ex.reply["token"].get_ref<std::string&>();
    platform::wipe(held);
  }
  // A token no header can carry (CR, LF, NUL, any control byte) could never
  // sign a request: the sign-in failed, and no account is kept for it.
  if (!header_safe(secret.reveal())) co_return internal("invalid_token", "the session token cannot be sent in a header");
  const nlohmann::json no_reply = nlohmann::json::object();
  ShellIdentity id = identity_of(ex.reply.is_object() ? ex.reply : no_reply, pending->origin, clock.wall_ms());

  std::shared_ptr<scope::AccountScope> s;
  {
    // Held until the end of this block so that saving the token, recording the account and
    // entering it run as one switch. The token is written first: if that fails, no account is
    // recorded without one.
    auto guard = co_await scope::lock_account_switch(deps.kernel);
    auto saved = deps.kernel->deps.secrets->write_token(id.origin, id.user_id, secret);
    if (!saved) co_return from_base(saved.error(), ErrorCategory::kInternal, "keychain_write_failed");
    auto recorded = deps.accounts->upsert(id);
    if (!recorded) co_return std::move(recorded).error();
    scope::TokenState held = scope::TokenHeld{std::move(secret), true};
    // Wall time goes from milliseconds to nanoseconds here: 1'700'000'000'000 becomes 1.7e18,
    // which still fits in 64 signed bits.
    auto entered = co_await scope::enter_account(deps.kernel, id, std::move(held), clock.wall_ms() * 1'000'000, guard);
    if (!entered) co_return std::move(entered).error();
    s = entered->scope;
  }
  NetShell shell(deps.requests, deps.accounts);
  // A failed load does not undo the sign-in. The view is then put together from the scope and its
  // cached workspaces, published, and returned with online false.
  auto loaded = co_await shell.load(s);
  bool online = loaded.ok() && loaded->online;
  auto cached = co_await s->store()->cached_workspaces();
  if (!cached) co_return std::move(cached).error();
  ShellView v;
  if (loaded) {
    v = *loaded;
  } else {
    v.identity = s->identity();
    v.auth_state = auth_state_of(*s);
    v.workspaces = std::move(*cached);
    v.active_workspace_id = s->active_workspace();
    s->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::shell_updated(rev, v); });
  }
  v.online = online;
  // Another account may have been entered during the waits above, and its user must not be shown
  // this view.
  if (!s->is_current()) co_return errors::account_changed();
  co_return v;
}

// The order of tests matters: known codes are matched before the HTTP status is looked at.
// Example: "invalid_grant" with status 400 gives stage "exchange" and reason "denied", with 503
// the reason is "server". Errors with neither a listed code nor a status fall to "account" and
// "other", and two codes produce no event.
std::optional<std::pair<std::string, nlohmann::json>> sign_in_failure_event(const Error& e) {
  if (e.code == "account_changed" || e.code == "no_pending_sign_in") return std::nullopt;
  std::string stage, reason;
  if (e.code == "invalid_callback_url" || e.code == "unexpected_callback_scheme" || e.code == "sign_in_expired" ||
      e.code == "state_mismatch" || e.code == "missing_code") {
    stage = "browser", reason = "invalid";
  } else if (e.code == "missing_token" || e.code == "invalid_token" || e.code == "token_exchange_decode_error") {
    stage = "exchange", reason = "server";
  } else if (e.code == "token_exchange_network_error") {
    stage = "exchange", reason = "network";
  } else if (e.http_status) {
    stage = "exchange", reason = *e.http_status >= 500 ? "server" : "denied";
  } else {
    stage = "account", reason = "other";
  }
  nlohmann::json props = {{"method", "email"}, {"stage", stage}, {"reason", reason}};
  // The code is sent only together with a status; the error's message is never put into the event.
  if (e.http_status) {
    props["status"] = *e.http_status;
    props["error_code"] = e.code;
  }
  return std::make_pair(std::string("sign_in_failed"), props);
}

}  // namespace desktop_core::auth
