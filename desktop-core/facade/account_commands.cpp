#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/async/timeout.h"
#include "base/files/atomic_write.h"
#include "base/files/env.h"
#include "base/utf8.h"
#include "desktop-core/kernel/args.h"
#include "desktop-core/facade/commands.h"
#include "desktop-core/facade/dispatch.h"
#include "desktop-core/facade/helpers.h"
#include "desktop-core/facade/services.h"
#include "desktop-core/facade/shell_state.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/model/files.h"
#include "desktop-core/kernel/request.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/storage/operations.h"
#include "desktop-core/telemetry/service.h"

namespace desktop_core::facade::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

CallResult now_answer(const KernelShared& k, Json data) { return CallResult{k.current_rev(), std::move(data)}; }

// The pending code as stored: trimmed, none when nothing is left.
std::optional<std::string> store_pending(Services& s, const std::optional<std::string>& code) {
  if (!s.sign_in) return std::nullopt;
  return s.sign_in->set_pending_invite_code(code);
}

asio::awaitable<void> revoke_session(std::shared_ptr<ports::RequestLayer> requests,
                                     std::shared_ptr<scope::AccountScope> s) {
  ApiRequest r = ApiRequest::make("DELETE", "/api/app/mobile/token");
  r.while_closing = true;
  r.reauth_on_unauthorized = false;
  auto answer = co_await requests->send(s, r);
  (void)answer;  // signed out locally whatever the server says
}

asio::awaitable<void> revoke_within(std::shared_ptr<base::Clock> clock, std::shared_ptr<ports::RequestLayer> requests,
                                    std::shared_ptr<scope::AccountScope> s) {
  (void)co_await base::async::with_timeout(*clock, 2500ms, revoke_session(std::move(requests), std::move(s)));
}

// Only a folder directly inside the accounts folder, named like an account key,
// is ever removed: a key read from a damaged index must not reach anything else.
bool is_account_folder(const fs::path& accounts_root, const fs::path& dir) {
  static const std::regex kKey("^[0-9a-f]{16}$");
  fs::path d = dir.lexically_normal();
  if (d.filename().empty()) d = d.parent_path();
  if (d.parent_path() != accounts_root.lexically_normal()) return false;
  return std::regex_match(d.filename().string(), kKey);
}

}  // namespace

// The folder of an account's data, when it is safe to remove.
std::optional<fs::path> removable_account_dir(const fs::path& v2_dir, const fs::path& dir);
std::optional<fs::path> removable_account_dir(const fs::path& v2_dir, const fs::path& dir) {
  if (!is_account_folder(v2_dir / "accounts", dir)) return std::nullopt;
  return dir.lexically_normal();
}

Outcome start_browser_sign_in(std::shared_ptr<Core> core, const CallerContext&, const Json& params) {
  auto k = core->shared();
  auto& s = *core->services();
  if (!s.sign_in) co_return unavailable("browser sign-in");
  auto origin = any_string(params, "origin");
  auto invite = args::optional_str(params, "inviteCode", "invite_code");
  auto url = auth::start_browser_sign_in(*s.sign_in, *k->deps.clock, origin, invite, s.release);
  if (!url.ok()) co_return std::move(url).error();
  if (s.platform) (void)s.platform->open_url(*url);
  if (k->deps.telemetry) k->deps.telemetry->capture("sign_in_started", Json{{"method", "email"}});
  co_return now_answer(*k, Json{{"authorize_url", *url}});
}

Outcome check_invite_code(std::shared_ptr<Core> core, const CallerContext&, const Json& params) {
  auto k = core->shared();
  auto code = args::required_str(params, "code", "code");
  if (!code.ok()) co_return std::move(code).error();
  auto given = any_string(params, "origin");
  auto& s = *core->services();
  Json valid = nullptr;
  std::string origin = platform::normalize_origin(auth::resolve_origin(s.release, given));
  auto parsed = boost::urls::parse_absolute_uri(origin);
  if (parsed && s.http) {
    boost::urls::url u(*parsed);
    u.set_path("/api/app/attribution-code/check");
    u.set_encoded_query("code=" + net::request::form_encode(*code));
    net::http::Request r;
    r.url = std::string(u.buffer());
    auto sent = co_await s.http->send(std::move(r));
    if (sent.ok() && sent.value().status() >= 200 && sent.value().status() <= 299) {
      auto body = co_await sent.value().read_all(64 * 1024);
      if (body.ok()) {
        auto v = Json::parse(body.value(), nullptr, false, true);
        if (!v.is_discarded() && v.is_object()) {
          auto m = v.find("valid");
          if (m != v.end() && m->is_boolean()) valid = m->get<bool>();
        }
      }
    }
  }
  co_return now_answer(*k, Json{{"valid", valid}});
}

Outcome set_pending_invite_code(std::shared_ptr<Core> core, const CallerContext&, const Json& params) {
  auto stored = store_pending(*core->services(), any_string(params, "code"));
  Json code = stored ? Json(*stored) : Json(nullptr);
  co_return now_answer(*core->shared(), Json{{"code", code}});
}

Outcome submit_invite_code(std::shared_ptr<Core> core, const CallerContext&, const Json& params) {
  auto code = args::required_str(params, "code", "code");
  if (!code.ok()) co_return std::move(code).error();
  (void)store_pending(*core->services(), *code);
  co_return now_answer(*core->shared(), Json{{"bound_code", *code}});
}

namespace {

// Asked again after 2 s, doubling to a minute, for half an hour; any later use
// of the vault (a sign-in, the next start) still does them after that.
constexpr std::chrono::milliseconds kOwedDeletionFirst = 2s;
constexpr std::chrono::milliseconds kOwedDeletionLongest = 60s;
constexpr std::chrono::milliseconds kOwedDeletionFor = 30min;

asio::awaitable<void> retry_owed_deletions(std::shared_ptr<KernelShared> k) {
  auto vault = k->deps.secrets;
  std::chrono::milliseconds wait = kOwedDeletionFirst, waited{0};
  while (waited < kOwedDeletionFor && !k->root_token.is_cancelled()) {
    co_await k->deps.clock->sleep(wait);
    waited += wait;
    wait = std::min(wait * 2, kOwedDeletionLongest);
    if (k->root_token.is_cancelled()) co_return;
    auto retry = [vault] {
      vault->retry_pending_deletions();
      return vault->deletions_pending();
    };
    auto job = k->deps.pool->run(retry);
    if (!co_await std::move(job)) co_return;
  }
}

}  // namespace

Outcome sign_out(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto k = core->shared();
  auto& services = *core->services();
  auto key = args::optional_str(params, "accountKey", "account_key");
  if (!key) key = caller.accountKey;
  {
    auto permit = co_await scope::lock_account_switch(k);
    if (auto s = k->scope_for_account(key)) {
      ShellIdentity identity = s->identity();
      fs::path dir = s->dir;
      std::string account_key = s->account_key;
      s.reset();
      // The account's streams, syncs and sends end first (what is unsent stays in its
      // store); only then is the token revoked, so none of them runs past the revoke.
      scope::LastRequest revoke;
      if (auto requests = k->deps.requests)
        revoke = [requests, clock = k->deps.clock](std::shared_ptr<scope::AccountScope> closing) {
          return revoke_within(clock, requests, std::move(closing));
        };
      (void)co_await scope::close_account_scope(k, permit, std::move(revoke));
      if (k->deps.secrets) {
        auto deleted = k->deps.secrets->delete_token(identity.origin, identity.user_id);
        if (!deleted) warn("desktop_core", "sign-out: {:#}", deleted.error());
      }
      if (services.accounts) (void)services.accounts->remove(account_key);
      if (auto removable = removable_account_dir(k->v2_dir, dir)) {
        if (auto gone = base::files::remove_tree(*removable); !gone.ok())
          warn("desktop_core", "sign-out: {:#}", gone.error());
      } else {
        warn("desktop_core", "sign-out kept `{}`: not an account folder", dir.string());
      }
      if (services.reset_analytics_identity)
        services.reset_analytics_identity();
      else if (auto* t = dynamic_cast<telemetry::TelemetryService*>(k->deps.telemetry.get()))
        t->reset_identity();
    }
  }
  fs::path previews = core->kernel()->previews_dir();
  auto clear = [previews] {
    (void)base::files::remove_tree(previews);
    return 0;
  };
  if (k->deps.pool && !previews.empty()) {
    auto job = k->deps.pool->run(clear);
    (void)co_await std::move(job);
  }
  Json answer{{"signed_out", true}};
  // A token the keyring could not be asked to delete is still there: said, and
  // deleted once the keyring answers again.
  if (k->deps.secrets && k->deps.secrets->deletions_pending()) {
    answer["token_deletion_pending"] = true;
    asio::co_spawn(k->deps.ex, retry_owed_deletions(k), asio::detached);
  }
  co_return now_answer(*k, std::move(answer));
}

Outcome workspace_activate(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto k = core->shared();
  auto sr = k->require_scope(caller);
  if (!sr.ok()) co_return std::move(sr).error();
  auto s = *sr;
  auto ws = args::required_str(params, "workspaceId", "workspace_id");
  if (!ws.ok()) co_return std::move(ws).error();
  auto cached = co_await s->store()->cached_workspaces();
  if (!cached.ok()) co_return std::move(cached).error();
  bool known = false;
  for (const auto& w : *cached) {
    if (!w.is_object()) continue;
    auto id = w.find("id");
    if (id != w.end() && id->is_string() && id->get_ref<const std::string&>() == *ws) known = true;
  }
  if (!known)
    co_return Error::with_category(ErrorCategory::kNotFound, "unknown_workspace", "not one of this account's spaces",
                                   false);
  auto entered = s->activate_workspace(caller.windowId, *ws);
  if (!entered.ok()) co_return std::move(entered).error();
  if (auto& accounts = core->services()->accounts) (void)accounts->upsert(s->identity());
  auto shell = co_await shell_state(k, s);
  if (!shell.ok()) co_return std::move(shell).error();
  uint64_t rev = s->emit_next([&](uint64_t r) { return ui_events::UiEventItem::shell_updated(r, *shell); });
  if (k->deps.host) k->deps.host->request_check();
  co_return CallResult{rev, value_or_null(*shell)};
}

Outcome set_appearance(std::shared_ptr<Core> core, const CallerContext&, const Json& params) {
  auto k = core->shared();
  auto& kernel = *core->kernel();
  auto locale = any_string(params, "locale");
  if (locale && !is_supported_language(*locale)) co_return Error::validation("unsupported_locale", "unsupported locale");
  std::optional<ThemeMode> theme;
  if (const Json* t = param(params, "theme")) {
    auto r = base::json::read_value<ThemeMode>(Json(*t));
    if (r) theme = *r;
  }
  Preferences now = kernel.update_preferences(locale, theme);
  AppearancePrefs saved;
  saved.locale = now.locale;
  saved.theme = now.theme;
  // Indented by two spaces like every state file; the folder may not exist yet.
  (void)base::files::make_dirs(k->v2_dir);
  auto written = base::files::write_atomic(scope::preferences_path(k->v2_dir), base::json::to_pretty(saved));
  if (!written.ok()) warn("desktop_core", "saving preferences failed: {}", written.error().error.message());
  if (locale) kernel.sync_language(true);
  uint64_t rev = k->next_rev();
  Json data = Json::object();
  data["locale"] = kernel.language_state().locale;
  data["theme"] = base::json::to_value(now.theme);
  co_return CallResult{rev, std::move(data)};
}

}  // namespace desktop_core::facade::commands
