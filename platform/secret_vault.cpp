/*
 * Keeps tokens in a map keyed by origin and user id, with one mutex held for the whole of each
 * method. Tokens go in and out as fresh SecretText copies, so the caller and the map never share a
 * buffer.
 */
#include "platform/secret_vault.h"

namespace platform {

base::Result<std::optional<SecretText>> MemoryVault::read_token(const std::string& origin,
                                                                const std::string& user_id) {
  std::lock_guard lk(m_);
  // Only reads consult this, so writes, deletes and holds keep working while reads are made to
  // fail.
  if (read_failure_) return base::Error(*read_failure_);
  auto it = tokens_.find({origin, user_id});
  if (it == tokens_.end()) return std::optional<SecretText>();
  return std::optional<SecretText>(SecretText::from_view(it->second.reveal()));
}

base::Result<void> MemoryVault::write_token(const std::string& origin, const std::string& user_id,
                                            const SecretText& token) {
  std::lock_guard lk(m_);
  tokens_.insert_or_assign({origin, user_id}, SecretText::from_view(token.reveal()));
  return base::ok();
}

base::Result<void> MemoryVault::delete_token(const std::string& origin, const std::string& user_id) {
  std::lock_guard lk(m_);
  // Counts calls, including those for a token that was not stored.
  ++deletes_;
  tokens_.erase({origin, user_id});
  return base::ok();
}

void MemoryVault::fail_reads(std::optional<std::string> message) {
  std::lock_guard lk(m_);
  read_failure_ = std::move(message);
}
size_t MemoryVault::deletes() const {
  std::lock_guard lk(m_);
  return deletes_;
}
bool MemoryVault::holds(const std::string& origin, const std::string& user_id) const {
  std::lock_guard lk(m_);
  return tokens_.count({origin, user_id}) > 0;
}

}  // namespace platform
