#pragma once
// Where session tokens are kept between runs (the Secret Service, else a private file), by origin
// and user id. `MemoryVault` keeps them in process memory for in-memory cores
// and tests; it can be told to fail reads.
//
// Calls may block; the core runs them on its blocking pool.
// Thread safety: implementations accept calls from any thread.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "platform/secret_text.h"

namespace platform {

class SecretVault {
 public:
  virtual ~SecretVault() = default;
  // The stored token, none when nothing is stored, or the platform's error.
  virtual base::Result<std::optional<SecretText>> read_token(const std::string& origin, const std::string& user_id) = 0;
  virtual base::Result<void> write_token(const std::string& origin, const std::string& user_id,
                                         const SecretText& token) = 0;
  virtual base::Result<void> delete_token(const std::string& origin, const std::string& user_id) = 0;
  // Deletions a store that did not answer still owes (kept, and done when it
  // answers again): whether any is left, and one more attempt at them.
  virtual bool deletions_pending() { return false; }
  virtual void retry_pending_deletions() {}
};

class MemoryVault final : public SecretVault {
 public:
  base::Result<std::optional<SecretText>> read_token(const std::string& origin, const std::string& user_id) override;
  base::Result<void> write_token(const std::string& origin, const std::string& user_id,
                                 const SecretText& token) override;
  base::Result<void> delete_token(const std::string& origin, const std::string& user_id) override;

  // Test controls.
  void fail_reads(std::optional<std::string> message);
  size_t deletes() const;
  bool holds(const std::string& origin, const std::string& user_id) const;

 private:
  mutable std::mutex m_;
  std::map<std::pair<std::string, std::string>, SecretText> tokens_;
  std::optional<std::string> read_failure_;
  size_t deletes_ = 0;
};

}  // namespace platform
