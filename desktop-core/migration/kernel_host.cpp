/*
 * Connects the migration steps to the running kernel. Token calls pass straight through to the
 * legacy vault or the secret store, and account records are changed by loading the index, editing
 * it and saving it whole. The shell fetch and the account switch are coroutines, and the switch
 * runs under the kernel's account switch lock. Some collaborators are optional: a missing vault
 * reads as empty, a missing index is skipped, and a missing host hook is an error.
 */
#include "desktop-core/migration/kernel_host.h"

#include <chrono>

#include "desktop-core/auth/accounts_index.h"
#include "desktop-core/net/request.h"
#include "desktop-core/kernel/scope.h"

namespace desktop_core::migration {

namespace asio = boost::asio;

std::string KernelMigrationHost::web_origin() const { return o_.web_origin; }
std::string KernelMigrationHost::former_web_origin() const { return std::string(auth::kFormerOrigin); }

base::Result<std::vector<platform::LegacySession>> KernelMigrationHost::legacy_sessions() {
  // Having no vault is a success with nothing in it, so callers can tell it from a vault that
  // failed to read.
  if (!o_.legacy_vault) return std::vector<platform::LegacySession>{};
  return o_.legacy_vault->legacy_sessions();
}

base::Result<std::optional<platform::SecretText>> KernelMigrationHost::legacy_token(const std::string& origin) {
  if (!o_.legacy_vault) return std::optional<platform::SecretText>{};
  return o_.legacy_vault->read_legacy(origin);
}

base::Result<std::optional<platform::SecretText>> KernelMigrationHost::stored_token(const std::string& origin,
                                                                                  const std::string& user_id) {
  return o_.kernel->deps.secrets->read_token(origin, user_id);
}

base::Result<void> KernelMigrationHost::save_session(const std::string& origin, const std::string& user_id,
                                                     const platform::SecretText& token) {
  return o_.kernel->deps.secrets->write_token(origin, user_id, token);
}

base::Result<void> KernelMigrationHost::delete_session(const std::string& origin, const std::string& user_id) {
  return o_.kernel->deps.secrets->delete_token(origin, user_id);
}

// Never reports an error of its own: a failed send and a failed body read both come back as an
// answer without a status. Callers must check the status before using the body.
asio::awaitable<ShellAnswer> KernelMigrationHost::fetch_shell(const std::string& url, const std::string& request_id,
                                                              const std::string& token) {
  net::http::Request req;
  req.url = url;
  req.headers = net::request::apply_headers(o_.kernel->client_context(), request_id, std::string_view(token),
                                            std::nullopt);
  // Bounds the wait, so an unresponsive server cannot hold up the calling coroutine indefinitely.
  req.timeout = std::chrono::seconds(12);
  ShellAnswer answer;
  auto out = co_await o_.client->send(std::move(req));
  if (!out.ok()) co_return answer;
  answer.status = out.value().status();
  // The limit caps how much of a response is held in memory.
  auto body = co_await out.value().read_all(kShellBodyLimit);
  if (!body.ok()) {
    answer.status.reset();  // a body cut short is no usable answer
    co_return answer;
  }
  answer.body = std::move(body.value());
  co_return answer;
}

// Inserts or replaces by `account_key`, so storing the same account twice leaves one record with
// the later details. Without `activate` the active account stays as it was. With no accounts index
// it succeeds and stores nothing.
Result<void> KernelMigrationHost::store_account(const ShellIdentity& identity, bool activate) {
  auto& accounts = o_.kernel->deps.accounts;
  if (!accounts) return {};
  auto index = accounts->load();
  auto it = std::find_if(index.accounts.begin(), index.accounts.end(),
                         [&](const ShellIdentity& a) { return a.account_key == identity.account_key; });
  if (it != index.accounts.end()) *it = identity;
  else index.accounts.push_back(identity);
  if (activate) index.active_account_key = identity.account_key;
  return accounts->save(index);
}

void KernelMigrationHost::forget_account(const std::string& account_key) {
  auto& accounts = o_.kernel->deps.accounts;
  if (!accounts) return;
  auto index = accounts->load();
  auto before = index.accounts.size();
  std::erase_if(index.accounts, [&](const ShellIdentity& a) { return a.account_key == account_key; });
  // The active key must not point at a removed account. With A and B stored and A active,
  // forgetting A makes B active; forgetting the last one leaves none.
  if (index.active_account_key == account_key)
    index.active_account_key = index.accounts.empty() ? std::nullopt
                                                      : std::optional<std::string>(index.accounts.front().account_key);
  // Skips the write when no record matched. A failed save is dropped, as this method has no result
  // to carry it.
  if (index.accounts.size() != before) (void)accounts->save(index);
}

bool KernelMigrationHost::current_account_confirmed() {
  auto s = o_.kernel->current_scope();
  // All three must hold: a scope exists, it has a token, and that token is not waiting for
  // verification.
  return s && s->has_token() && !s->has_unverified_token();
}

asio::awaitable<Result<void>> KernelMigrationHost::enter_account(const ShellIdentity& identity, std::string token,
                                                                 bool confirmed, std::optional<std::string> body) {
  // Taken before anything else and held until the coroutine ends, so the cache write below also
  // happens before another switch can take the lock.
  auto guard = co_await scope::lock_account_switch(o_.kernel);
  scope::TokenState held = scope::TokenHeld{platform::SecretText(std::move(token)), confirmed};
  // Wall time comes in milliseconds and is passed on in nanoseconds: 5 ms becomes 5,000,000.
  int64_t now_ns = o_.kernel->deps.clock->wall_ms() * 1'000'000;
  auto entered = co_await scope::enter_account(o_.kernel, identity, std::move(held), now_ns, guard);
  if (!entered) co_return std::move(entered).error();
  // The shell body is cached only after the account was entered, because the store belongs to the
  // new scope. Either the scope or its store may be absent, and then the body is dropped.
  if (body && entered->scope && entered->scope->store()) {
    std::string workspace;
    std::string path = "/api/app/views/shell";
    // A failed cache write is ignored on purpose of the result: the account is already entered,
    // and the caller is told so.
    auto put = co_await entered->scope->store()->list_cache_put(std::move(workspace), std::move(path), std::move(*body));
    (void)put;
  }
  co_return Result<void>{};
}

base::Result<void> KernelMigrationHost::import_legacy_computers(const LegacyLocalComputerFile& file) {
  // Fails instead of reporting success, so the caller does not take the computers as imported when
  // nothing received them.
  if (!o_.import_computers) return base::make_error("this core keeps no host preferences");
  return o_.import_computers(file);
}

base::Result<void> KernelMigrationHost::set_launch_at_login(bool enabled) {
  // Without the hook the setting cannot be applied, and the caller learns this from the error.
  if (!o_.set_launch_at_login) return base::make_error("this core has no login item to set");
  return o_.set_launch_at_login(enabled);
}

}  // namespace desktop_core::migration
