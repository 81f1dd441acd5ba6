/*
 * Turns missing or malformed values into coded errors or empty optionals, so that handlers can
 * return them directly. It also gives handlers the message store behind a scope, and keeps one
 * list of session tokens per generation for the services, guarded by a mutex.
 */
#include "desktop-core/facade/helpers.h"

#include "desktop-core/auth/accounts_index.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/storage/account_store.h"

namespace desktop_core::facade {

// Unlike the validation errors below, a missing entry counts as not found: the request was well
// formed, but its file is not there.
Result<StagedAttachment> staged_entry_or_error(std::optional<StagedAttachment> entry) {
  if (!entry)
    return Error::with_category(ErrorCategory::kNotFound, "staged_attachment_not_found", "no such staged file", false);
  return std::move(*entry);
}
Result<nlohmann::json> topic_agent_or_error(std::optional<nlohmann::json> agent) {
  if (!agent) return Error::validation("invalid_agent", "the topic's agent is missing");
  return std::move(*agent);
}
Result<nlohmann::json> direct_peer_or_error(std::optional<nlohmann::json> peer) {
  if (!peer) return Error::validation("invalid_peer", "the direct peer is missing");
  return std::move(*peer);
}
// Tells a missing flag from false: none is an error, while both true and false pass through as
// values.
Result<bool> paused_or_error(std::optional<bool> paused) {
  if (!paused) return Error::validation("invalid_paused", "paused must be a boolean");
  return *paused;
}
// Gives failed local file work one code, "download_write_failed", with the step's text as its
// message, for example "create: Permission denied".
Error download_write_error(std::string_view failure) {
  return Error::with_category(ErrorCategory::kInternal, "download_write_failed", std::string(failure), false);
}

// A null pointer stands for an absent parameter and gives none, like a value of the wrong type.
// The whole object is copied, not just its id.
std::optional<nlohmann::json> agent_with_id(const nlohmann::json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  auto id = value->find("id");
  if (id == value->end() || !id->is_string()) return std::nullopt;
  return *value;
}
std::optional<nlohmann::json> peer_with_user_id(const nlohmann::json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  auto id = value->find("user_id");
  // The type check must come before `get_ref`, which throws on a value that is not a string.
  if (id == value->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return *value;
}
std::optional<std::string> peer_direct_id(const nlohmann::json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  auto id = value->find("direct_id");
  if (id == value->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}
// Copies the text, so the result does not depend on the buffer the view points into.
std::optional<std::string> opt_str_to_owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}
std::optional<std::string> scope_origin(const std::shared_ptr<scope::AccountScope>& scope) {
  if (!scope) return std::nullopt;
  return scope->identity().origin;
}
std::string origin_or_default(std::optional<std::string> origin) {
  if (origin) return std::move(*origin);
  return std::string(auth::kBuiltInOrigin);
}



// The cast gives null both for an empty store pointer and for a store of another type, so one
// check covers both.
Result<storage::Store> store_of(const scope::AccountScope& scope) {
  auto* sqlite = dynamic_cast<storage::SqliteAccountStore*>(scope.store().get());
  if (!sqlite) return unavailable("the message store");
  return sqlite->store();
}

Error unavailable(std::string_view what) {
  return Error::with_category(ErrorCategory::kInternal, "module_unavailable",
                              std::string(what) + " is not available in this core", false);
}

}  // namespace desktop_core::facade

#include "desktop-core/facade/services.h"

namespace desktop_core::facade {

// Calls with the same generation share one list. A new generation replaces it with an empty one,
// while holders of the old pointer keep the old list alive. The lock covers the check and the
// replacement, so two threads cannot each create a list for one generation.
std::shared_ptr<net::gateway::routes::ListedSessionTokens> Services::listed_tokens(uint64_t generation) {
  std::lock_guard lk(listed_m_);
  if (!listed_ || listed_generation_ != generation) {
    listed_ = std::make_shared<net::gateway::routes::ListedSessionTokens>();
    listed_generation_ = generation;
  }
  return listed_;
}

}  // namespace desktop_core::facade
