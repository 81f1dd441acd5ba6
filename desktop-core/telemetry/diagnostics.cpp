#include "desktop-core/telemetry/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/utf8.h"
#include "desktop-core/log.h"
#include "desktop-core/telemetry/daily_log.h"
#include "desktop-core/telemetry/redact.h"
#include "desktop-core/telemetry/zip_writer.h"

namespace desktop_core::telemetry::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBuffer = 8192;
// A line longer than this (a runaway daemon line) is copied in pieces of it.
constexpr size_t kLinePiece = 64 * 1024;

class FdLines final : public desktop_core::diagnostics::LineSource {
 public:
  explicit FdLines(int fd) : fd_(fd) {}
  base::Result<std::optional<std::string>> next_line() override {
    for (;;) {
      size_t nl = pending_.find('\n', scan_);
      if (nl != std::string::npos) return take(nl + 1);
      scan_ = pending_.size();
      if (pending_.size() >= kLinePiece) return take(kLinePiece);
      if (eof_) {
        if (pending_.empty()) return std::optional<std::string>();
        return take(pending_.size());
      }
      char buf[kReadBuffer];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::sys_error(errno, "read log");
      }
      if (n == 0) eof_ = true;
      else pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // Drops everything up to and including the first line end.
  base::Result<void> skip_partial_line() {
    for (;;) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        pending_.erase(0, nl + 1);
        scan_ = 0;
        return base::ok();
      }
      pending_.clear();
      char buf[kReadBuffer];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::sys_error(errno, "read host daemon log");
      }
      if (n == 0) return base::ok();
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  std::optional<std::string> take(size_t n) {
    std::string line = pending_.substr(0, n);
    pending_.erase(0, n);
    scan_ = 0;
    return line;
  }
  int fd_;
  std::string pending_;
  size_t scan_ = 0;
  bool eof_ = false;
};

class Entry final : public desktop_core::diagnostics::EntryWriter {
 public:
  explicit Entry(ZipWriter& z) : z_(z) {}
  base::Result<void> write(std::string_view bytes) override { return z_.write(bytes); }

 private:
  ZipWriter& z_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string stage_word(ClientStage s) {
  switch (s) {
    case ClientStage::kDev: return "dev";
    case ClientStage::kBeta: return "beta";
    default: return "prod";
  }
}

std::string info_json(const ClientContext& c, const UtcTime& t) {
  nlohmann::json j = nlohmann::json::object();
  j["arch"] = build_arch();
  j["build"] = c.build;
  j["channel"] = c.channel;
  j["device_model"] = c.device_model ? nlohmann::json(*c.device_model) : nlohmann::json(nullptr);
  j["exported_at"] = iso8601_utc(t);
  j["locale"] = c.locale;
  j["os_version"] = c.os_version ? nlohmann::json(*c.os_version) : nlohmann::json(nullptr);
  j["platform"] = c.platform;
  j["stage"] = stage_word(c.stage);
  j["version"] = c.version;
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string redact_line(std::string_view s) { return logging::redact(s); }

base::Result<void> fill(ZipWriter& zip, const fs::path& log_folder, const std::optional<fs::path>& host_log,
                        const ClientContext& client, const UtcTime& t) {
  BASE_TRY(zip.begin_entry("info.json"));
  BASE_TRY(zip.write(info_json(client, t)));
  std::deque<std::string> recent;
  Entry entry(zip);
  auto files = logging::list_log_files(log_folder);
  if (!files) return std::move(files).error().context("list the log folder");
  for (const auto& f : *files) {
    std::string name = "logs/" + base::utf8::decode_lossy(f.path.filename().string());
    BASE_TRY(zip.begin_entry(name));
    Fd in{::open(f.path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return base::sys_error(errno, "open {}", f.path.string());
    FdLines lines(in.fd);
    BASE_TRY(desktop_core::diagnostics::copy_log_lines(lines, entry, recent, redact_line));
  }
  if (host_log) {
    Fd in{::open(host_log->c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) {
      if (errno != ENOENT)
        warn("desktop_core::telemetry::diagnostics", "diagnostics: could not read host daemon log: {}",
             std::strerror(errno));
    } else {
      struct stat st {};
      bool truncated = false;
      if (::fstat(in.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > kHostLogTail) {
        (void)::lseek(in.fd, st.st_size - static_cast<off_t>(kHostLogTail), SEEK_SET);
        truncated = true;
      }
      BASE_TRY(zip.begin_entry("logs/corvane-host-daemon.log"));
      FdLines lines(in.fd);
      if (truncated) {
        BASE_TRY(lines.skip_partial_line());
        BASE_TRY(zip.write("# truncated to tail of daemon.log\n"));
      }
      BASE_TRY(desktop_core::diagnostics::copy_log_lines(lines, entry, recent, redact_line));
    }
  }
  BASE_TRY(zip.begin_entry("recent-errors.log"));
  for (const auto& l : recent) BASE_TRY(zip.write(l));
  return zip.finish();
}

}  // namespace

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

base::Result<void> write_zip(const fs::path& dest, const fs::path& log_folder, const std::optional<fs::path>& host_log,
                             const ClientContext& client) {
  UtcTime t = utc_now();
  // Beside the destination, so the rename at the end stays on one file system.
  fs::path temp = dest;
  temp += ".part-" + base::crypto::to_hex(base::crypto::sha256(base::crypto::uuid_v4()).data(), 4);
  Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666)};
  if (out.fd < 0) return base::sys_error(errno, "create {}", dest.string());
  auto abandon = [&](base::Error e) -> base::Result<void> {
    ::unlink(temp.c_str());
    return e;
  };
  {
    ZipWriter zip(out.fd, t);
    auto r = fill(zip, log_folder, host_log, client, t);
    if (!r) return abandon(std::move(r).error());
  }
  if (::fsync(out.fd) != 0) return abandon(base::sys_error(errno, "sync {}", temp.string()));
  if (::rename(temp.c_str(), dest.c_str()) != 0) return abandon(base::sys_error(errno, "rename to {}", dest.string()));
  return base::ok();
}

}  // namespace desktop_core::telemetry::diagnostics
