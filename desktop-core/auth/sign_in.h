#pragma once
// Browser sign-in with PKCE (S256) and a random state: the start builds the
// authorize URL and remembers one pending sign-in; the callback checks it,
// exchanges the code for a token, saves the token in the vault, records the
// account in the index, enters it and loads its shell.
//
// Thread safety: `SignInState` guards each slot with its own mutex, held only
// to copy or replace the value.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "desktop-core/auth/accounts_index.h"
#include "desktop-core/kernel/error.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/net/http_client.h"
#include "desktop-core/net/request.h"

namespace desktop_core::auth {

struct PendingSignIn {
  std::string origin;
  std::string state;
  std::string code_verifier;
  base::Clock::TimePoint started_at;
};

class SignInState final : public ports::SignIn {
 public:
  std::optional<std::string> pending_invite_code() const override;
  std::optional<std::string> set_pending_invite_code(const std::optional<std::string>& code);
  void put_pending(PendingSignIn p);
  std::optional<PendingSignIn> take_pending();

 private:
  mutable std::mutex pending_m_;
  std::optional<PendingSignIn> pending_;
  mutable std::mutex invite_m_;
  std::optional<std::string> invite_;
};

// The S256 code challenge: base64url, no padding, of the verifier's SHA-256.
std::string pkce_challenge(std::string_view verifier);

Result<std::string> start_browser_sign_in(SignInState& state, const base::Clock& clock,
                                          const std::optional<std::string>& origin,
                                          const std::optional<std::string>& invite_code, bool release);

struct SignInDeps {
  std::shared_ptr<KernelShared> kernel;
  std::shared_ptr<SignInState> state;
  std::shared_ptr<AccountsIndexStore> accounts;
  // The core client: no redirects, 30 s.
  std::shared_ptr<net::http::Client> core_client;
  net::request::Env requests;
  bool release = false;
};

boost::asio::awaitable<Result<ShellView>> complete_sign_in(SignInDeps deps, std::string callback_url);

// The analytics event of a failed callback, none for the codes that need none.
std::optional<std::pair<std::string, nlohmann::json>> sign_in_failure_event(const Error& e);

}  // namespace desktop_core::auth
