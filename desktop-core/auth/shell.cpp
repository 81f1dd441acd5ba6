#include "desktop-core/auth/shell.h"

#include "base/json/depth.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/kernel/ui_event.h"

namespace desktop_core::auth {

namespace asio = boost::asio;

namespace {

std::optional<std::string> id_of(const nlohmann::json& w) {
  if (!w.is_object()) return std::nullopt;
  auto id = w.find("id");
  if (id == w.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// The scope's active space when the list has it, else the last one opened, else the first.
std::optional<std::string> choose_active(scope::AccountScope& s, const std::vector<nlohmann::json>& ws) {
  auto has = [&](const std::string& id) {
    for (auto& w : ws)
      if (id_of(w) == id) return true;
    return false;
  };
  if (auto a = s.active_workspace(); a && has(*a)) return a;
  if (auto last = s.identity().last_workspace_id; last && has(*last)) {
    s.set_active_workspace(*last);
    return last;
  }
  for (auto& w : ws) {
    if (auto id = id_of(w)) {
      s.set_active_workspace(*id);
      return id;
    }
  }
  return s.active_workspace();
}

ShellView snapshot(scope::AccountScope& s, std::vector<nlohmann::json> ws, bool online) {
  ShellView v;
  v.identity = s.identity();
  v.auth_state = auth_state_of(s);
  v.online = online;
  v.active_workspace_id = choose_active(s, ws);
  v.workspaces = std::move(ws);
  return v;
}

struct Loaded {
  std::optional<Error> error;
  bool online = false;
  std::optional<nlohmann::json> answer;
};

asio::awaitable<Loaded> fetch_shell(net::request::Env env, std::shared_ptr<scope::AccountScope> s) {
  Loaded out;
  ApiRequest r = ApiRequest::get(std::string(kShellPath));
  auto sent = co_await net::request::send(env, s, r);
  if (!sent) {
    if (sent.error().code == "account_changed") out.error = sent.error();
    co_return out;
  }
  out.online = true;
  auto text = co_await sent.value().read_all(8 << 20);
  std::string body;
  if (text) body = std::move(text).value();
  if (!base::json::nesting_within(body, 64)) co_return out;
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (!v.is_discarded()) out.answer = std::move(v);
  co_return out;
}

}  // namespace

std::string auth_state_of(const scope::AccountScope& s) {
  if (!s.has_token()) return "reauth_required";
  return s.has_unverified_token() ? "unverified_offline" : "confirmed";
}

void apply_profile(scope::AccountScope& s, const nlohmann::json& answer, AccountsIndexStore& accounts) {
  if (!answer.is_object()) return;
  auto me = answer.find("me");
  if (me == answer.end() || !me->is_object()) return;
  ShellIdentity id = s.identity();
  if (auto n = me->find("name"); n != me->end() && n->is_string()) id.name = n->get<std::string>();
  if (auto e = me->find("email"); e != me->end() && e->is_string()) id.email = e->get<std::string>();
  auto avatar = me->find("image");
  if (avatar == me->end()) avatar = me->find("avatar_url");
  if (avatar != me->end()) {
    if (avatar->is_string() && !avatar->get<std::string>().empty()) id.avatar_url = avatar->get<std::string>();
    else id.avatar_url.reset();
  }
  s.replace_identity(id);
  (void)accounts.update_if_present(id, false);
}

asio::awaitable<Result<ShellView>> NetShell::load(std::shared_ptr<scope::AccountScope> s) {
  Loaded got = co_await fetch_shell(env_, s);
  if (got.error) co_return *got.error;
  bool online = got.online;
  if (got.answer) {
    if (!s->is_current()) co_return errors::account_changed();
    apply_profile(*s, *got.answer, *accounts_);
    auto put = co_await s->store()->list_cache_put("", std::string(kShellPath), got.answer->dump());
    if (!put) co_return std::move(put).error();
    s->mark_token_verified();
  }
  auto cached = co_await s->store()->cached_workspaces();
  if (!cached) co_return std::move(cached).error();
  ShellView v = snapshot(*s, std::move(*cached), online);
  s->emit_next([&](uint64_t rev) { return ui_events::UiEventItem::shell_updated(rev, v); });
  co_return v;
}

asio::awaitable<std::optional<ShellView>> cached_snapshot(std::shared_ptr<scope::AccountScope> s) {
  auto cached = co_await s->store()->cached_workspaces();
  if (!cached) co_return std::nullopt;
  bool online = s->kernel()->connectivity.get().online && auth_state_of(*s) != "unverified_offline";
  co_return snapshot(*s, std::move(*cached), online);
}

asio::awaitable<std::optional<ShellView>> NetShell::rebuild_shell(std::shared_ptr<scope::AccountScope> s) {
  co_return co_await cached_snapshot(std::move(s));
}

asio::awaitable<Result<void>> NetShell::refresh_shell(std::shared_ptr<scope::AccountScope> s) {
  auto r = co_await load(s);
  if (!r) co_return std::move(r).error();
  co_return ok();
}

}  // namespace desktop_core::auth
