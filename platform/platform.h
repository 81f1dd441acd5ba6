#pragma once
// The core's one object of operating-system actions beyond the vault and the
// device facts: noting where a downloaded file came from, opening a URL and
// showing a file in the file manager. `LinuxPlatform` does them for real (the
// freedesktop `user.xdg.origin.url` attribute browsers write, a configured
// opener such as `xdg-open`); `MemoryPlatform` only records them. The login
// item is `set_login_item` below, its one path.
//
// Errors read as "io error: ...", "invalid input: ...", "unsupported platform
// capability: ..." or "system error: ...".
//
// Thread safety: every member may be called from any thread. Actions that
// start a process wait for it.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file_vault.h"
#include "platform/secret_vault.h"

namespace platform {

// Where a downloaded file came from, as browsers and wget note it on Linux.
inline constexpr const char* kOriginAttribute = "user.xdg.origin.url";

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
  // Notes `origin` on the downloaded `file`. A file system that keeps no user
  // attributes is no failure: the note is a courtesy, the download is whole.
  virtual base::Result<void> mark_downloaded(const std::filesystem::path& file, const std::string& origin) = 0;
  virtual base::Result<void> open_url(const std::string& url) = 0;
  virtual base::Result<void> reveal(const std::filesystem::path& file) = 0;
};

class LinuxPlatform final : public Platform {
 public:
  // `opener` is the command that opens a URL or a folder, its argument appended.
  LinuxPlatform(std::filesystem::path vault_dir, std::vector<std::string> opener = {"xdg-open"});
  std::shared_ptr<SecretVault> vault() override { return vault_; }
  base::Result<void> mark_downloaded(const std::filesystem::path& file, const std::string& origin) override;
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
  base::Result<void> mark_downloaded(const std::filesystem::path& file, const std::string& origin) override;
  base::Result<void> open_url(const std::string& url) override;
  base::Result<void> reveal(const std::filesystem::path& file) override;

  std::vector<std::string> opened() const;
  std::vector<std::string> revealed() const;
  std::map<std::string, std::string> downloaded() const;  // file -> origin

 private:
  std::shared_ptr<MemoryVault> vault_ = std::make_shared<MemoryVault>();
  mutable std::mutex opened_m_, revealed_m_, downloaded_m_;
  std::vector<std::string> opened_, revealed_;
  std::map<std::string, std::string> downloaded_;
};

// Runs `argv` with stdin, stdout and stderr on /dev/null and no other
// descriptor, and waits; "system error: {what} exited with exit status: N".
base::Result<void> run_opener(const std::vector<std::string>& argv, const char* what);

}  // namespace platform
