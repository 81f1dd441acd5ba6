/*
 * Carries out desktop actions through system calls and short-lived child processes, and offers an
 * in-memory twin that records the requests instead. In LinuxPlatform, open_url and reveal both
 * append one argument to a copy of the opener command and hand it to run_opener, which blocks
 * until that command exits and turns its status into a result. MemoryPlatform guards each of its
 * records with a mutex of its own. set_login_item stands apart from both and works only on the
 * autostart entry.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/files/atomic_write.h"
#include "base/files/env.h"
#include "base/process/process.h"
#include "base/utf8.h"


namespace platform {

namespace {

base::Error io_error(int err) { return base::Error(std::string("io error: ") + std::strerror(err)); }

// c_str() ends at the first NUL for a system call, so a path with one inside would name a
// different, shorter path there.
bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

}  // namespace

std::string computer_name() {
  char buf[256] = {};
  // One byte is held back and buf starts zeroed, so even a truncated host name ends in a NUL.
  if (::gethostname(buf, sizeof buf - 1) == 0) {
    std::string name(base::utf8::trim(std::string_view(buf, ::strnlen(buf, sizeof buf))));
    // The suffix is stripped repeatedly, so "box.local.local" becomes "box". A blank name falls
    // through to the default.
    if (!name.empty()) {
      while (name.size() >= 6 && name.compare(name.size() - 6, 6, ".local") == 0) name.resize(name.size() - 6);
      return name;
    }
  }
  return "My Computer";
}

std::optional<uint64_t> free_space(const std::filesystem::path& path) {
  if (has_nul(path)) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail leaves out the blocks reserved for root and is counted in f_frsize units. Widening
  // both before multiplying avoids a 32-bit overflow where those fields are narrow.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

base::Result<void> run_opener(const std::vector<std::string>& argv, const char* what) {
  if (argv.empty()) return base::Error("unsupported platform capability: no opener is configured");
  // What the opener starts (a browser, a file manager) is the person's, not ours: no tie to this process.
  base::process::Command cmd(argv[0]);
  cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()))
      .stdin_from(base::process::Stdio::kNull)
      .stdout_to(base::process::Stdio::kNull)
      .stderr_to(base::process::Stdio::kNull);
  auto child = base::process::spawn(cmd);
  // A spawn error that carries no errno is reported as ENOENT, so the message never reads as
  // success.
  if (!child) return io_error(child.error().os_error() ? child.error().os_error() : ENOENT);
  auto status = child->wait_blocking();
  if (!status) return io_error(status.error().os_error() ? status.error().os_error() : ECHILD);
  if (status->success()) return base::ok();
  // code is empty when a signal ended the opener. Exit code 3 from open_url reads "system error:
  // open url exited with exit status: 3".
  std::string how = status->code ? fmt::format("exit status: {}", *status->code) : fmt::format("signal: {}", status->signal);
  return base::Error(fmt::format("system error: {} exited with {}", what, how));
}

LinuxPlatform::LinuxPlatform(std::filesystem::path vault_dir, std::vector<std::string> opener)
    : vault_(std::make_shared<FileVault>(std::move(vault_dir))), opener_(std::move(opener)) {}

base::Result<void> LinuxPlatform::mark_downloaded(const std::filesystem::path& file, const std::string& origin) {
  if (has_nul(file)) return base::Error("invalid input: file path contains interior NUL byte");
  // The value is passed by length, without a terminating NUL, and flags 0 lets the call create the
  // attribute or replace an earlier one.
  if (::setxattr(file.c_str(), kOriginAttribute, origin.data(), origin.size(), 0) != 0 && errno != ENOTSUP &&
      errno != EOPNOTSUPP)
    return io_error(errno);
  return base::ok();
}

base::Result<void> LinuxPlatform::open_url(const std::string& url) {
  auto argv = opener_;
  argv.push_back(url);
  return run_opener(argv, "open url");
}

base::Result<void> LinuxPlatform::reveal(const std::filesystem::path& file) {
  if (has_nul(file)) return base::Error("invalid input: file path contains interior NUL byte");
  auto argv = opener_;
  // A bare "a.txt" has an empty parent path; "." stands for the working directory, since an empty
  // argument would name no folder.
  argv.push_back(file.parent_path().empty() ? std::string(".") : file.parent_path().string());
  return run_opener(argv, "open -R");
}

base::Result<void> MemoryPlatform::mark_downloaded(const std::filesystem::path& file, const std::string& origin) {
  // setxattr fails on a missing file as well, so callers meet an error here in the same case.
  if (!base::files::path_exists(file)) return base::Error("io error: file does not exist: " + file.string());
  std::lock_guard lk(downloaded_m_);
  downloaded_[file.string()] = origin;
  return base::ok();
}

base::Result<void> MemoryPlatform::open_url(const std::string& url) {
  std::lock_guard lk(opened_m_);
  opened_.push_back(url);
  return base::ok();
}

base::Result<void> MemoryPlatform::reveal(const std::filesystem::path& file) {
  std::lock_guard lk(revealed_m_);
  revealed_.push_back(file.string());
  return base::ok();
}

// The copy is made under the lock, so the caller can walk it while other threads go on recording.
std::vector<std::string> MemoryPlatform::opened() const {
  std::lock_guard lk(opened_m_);
  return opened_;
}
std::vector<std::string> MemoryPlatform::revealed() const {
  std::lock_guard lk(revealed_m_);
  return revealed_;
}
std::map<std::string, std::string> MemoryPlatform::downloaded() const {
  std::lock_guard lk(downloaded_m_);
  return downloaded_;
}

base::Result<void> set_login_item(const std::filesystem::path& autostart_dir, const std::string& id,
                                  const std::string& name, const std::filesystem::path& exe, bool enabled) {
  // id becomes a file name: a slash would point outside autostart_dir, and a leading dot would
  // make the entry hidden.
  if (id.empty() || id.find('/') != std::string::npos || id.front() == '.')
    return base::make_error("login item id `{}` is not a file name", id);
  std::filesystem::path entry = autostart_dir / (id + ".desktop");
  auto why = [](const base::Error& e) { return std::error_code(e.os_error(), std::system_category()).message(); };
  // Removal comes before the checks on exe, so an entry can be taken away even when exe is empty
  // or relative.
  if (!enabled) {
    if (auto removed = base::files::remove_path(entry); !removed)
      return base::make_error("remove {}: {}", entry.string(), why(removed.error()));
    return {};
  }
  // A line break in the path would end the Exec line early and turn the rest into lines of their
  // own.
  std::string path = exe.string();
  if (exe.empty() || !exe.is_absolute() || !base::utf8::valid(path) ||
      path.find_first_of("\n\r") != std::string::npos)
    return base::make_error("cannot start `{}` at login", path);
  // Exec quoting of the desktop entry format: the argument in double quotes
  // with " ` $ \ escaped, then \ escaped again as the string value, and % doubled.
  std::string exec = "\"";
  // The reader undoes two layers. A "$" is written as \\$, which string unescaping turns into \$
  // and unquoting into $. One backslash is written as four, which shrink to two and then one.
  // "50%" is written as "50%%", since a single % starts a field code.
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') exec += "\\\\";
    if (c == '\\') exec += "\\\\\\";
    if (c == '%') exec += '%';
    exec += c;
  }
  exec += "\"";
  std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n", name,
      exec);
  if (auto made = base::files::make_dirs(autostart_dir); !made)
    return base::make_error("create {}: {}", autostart_dir.string(), why(made.error()));
  // The error names the step that failed beside the system's message.
  if (auto w = base::files::write_atomic(entry, text, 0644); !w.ok())
    return base::make_error("write {}: {} ({})", entry.string(), w.error().error.message(),
                            base::files::step_name(w.error().step));
  return {};
}

}  // namespace platform
