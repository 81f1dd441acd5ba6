#pragma once
// The core's one object of operating-system actions beyond the vault and the
// device facts: quarantining a downloaded file, the login item, opening a URL
// and showing a file in the file manager. `LinuxPlatform` does them for real
// (a `user.` extended attribute, no login item, a configured opener such as
// `xdg-open`); `MemoryPlatform` only records them.
//
// Errors read as "io error: ...", "invalid input: ...", "unsupported platform
// capability: ..." or "system error: ...".
//
// Thread safety: every member may be called from any thread. Actions that
// start a process wait for it.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file_vault.h"
#include "platform/secret_vault.h"

namespace platform {

inline constexpr const char* kQuarantineAttribute = "user.com.apple.quarantine";
// "0081;{seconds since 1970, lower-case hex};Corvane;".
std::string quarantine_value(int64_t unix_seconds);

// The desktop app's login item: the XDG autostart entry `<autostart_dir>/<id>.desktop`
// that starts `exe` when the person logs in; `enabled` false removes it. A path
// the entry cannot spell (a line break, invalid UTF-8) is refused.
base::Result<void> set_login_item(const std::filesystem::path& autostart_dir, const std::string& id,
                                  const std::string& name, const std::filesystem::path& exe, bool enabled);

// The host name without trailing ".local"s; "My Computer" when there is none.
std::string computer_name();
// Free bytes for an unprivileged writer at `path`, none when unknown.
std::optional<uint64_t> free_space(const std::filesystem::path& path);

class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::shared_ptr<SecretVault> vault() = 0;
  virtual base::Result<void> mark_quarantined(const std::filesystem::path& file) = 0;
  virtual bool login_item_enabled() = 0;
  virtual base::Result<void> set_login_item(bool enabled) = 0;
  virtual base::Result<void> open_url(const std::string& url) = 0;
  virtual base::Result<void> reveal(const std::filesystem::path& file) = 0;
};

class LinuxPlatform final : public Platform {
 public:
  // `opener` is the command that opens a URL or a folder, its argument appended.
  LinuxPlatform(std::filesystem::path vault_dir, std::vector<std::string> opener = {"xdg-open"});
  std::shared_ptr<SecretVault> vault() override { return vault_; }
  base::Result<void> mark_quarantined(const std::filesystem::path& file) override;
  bool login_item_enabled() override { return false; }
  base::Result<void> set_login_item(bool enabled) override;
  base::Result<void> open_url(const std::string& url) override;
  // Opens the folder that holds the file.
  base::Result<void> reveal(const std::filesystem::path& file) override;

 private:
  std::shared_ptr<FileVault> vault_;
  std::vector<std::string> opener_;
};

class MemoryPlatform final : public Platform {
 public:
  std::shared_ptr<SecretVault> vault() override { return vault_; }
  base::Result<void> mark_quarantined(const std::filesystem::path& file) override;
  bool login_item_enabled() override { return login_.load(); }
  base::Result<void> set_login_item(bool enabled) override;
  base::Result<void> open_url(const std::string& url) override;
  base::Result<void> reveal(const std::filesystem::path& file) override;

  std::vector<std::string> opened() const;
  std::vector<std::string> revealed() const;
  std::set<std::string> quarantined() const;

 private:
  std::shared_ptr<MemoryVault> vault_ = std::make_shared<MemoryVault>();
  mutable std::mutex opened_m_, revealed_m_, quarantined_m_;
  std::vector<std::string> opened_, revealed_;
  std::set<std::string> quarantined_;
  std::atomic<bool> login_{false};
};

// Runs `argv` with stdin, stdout and stderr on /dev/null and no other
// descriptor, and waits; "system error: {what} exited with exit status: N".
base::Result<void> run_opener(const std::vector<std::string>& argv, const char* what);

}  // namespace platform
