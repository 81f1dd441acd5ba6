#include "desktop-core/telemetry/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files/destination.h"
#include "base/files/env.h"
#include "base/utf8.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/telemetry/daily_log.h"
#include "desktop-core/telemetry/redact.h"
#include "desktop-core/telemetry/zip_writer.h"

namespace desktop_core::telemetry::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBuffer = 8192;
// A line longer than this (a runaway daemon line) is copied in chunks of it.
constexpr size_t kLineChunk = 64 * 1024;

// Lines of a file through 8 KiB reads; the buffer is compacted only when it refills.
class FdLines {
 public:
  explicit FdLines(int fd) : fd_(fd) {}
  // The next line with its line end, empty at the end of the file.
  base::Result<std::string_view> next_line() {
    for (;;) {
      size_t nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) return take(nl + 1 - pos_);
      scan_ = buf_.size();
      if (buf_.size() - pos_ >= kLineChunk) return take(kLineChunk);
      if (eof_) return take(buf_.size() - pos_);
      BASE_TRY(fill());
    }
  }
  // Drops everything up to and including the first line end.
  base::Result<void> skip_partial_line() {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        pos_ = scan_ = nl + 1;
        return base::ok();
      }
      pos_ = scan_ = buf_.size();
      if (eof_) return base::ok();
      BASE_TRY(fill());
    }
  }

 private:
  base::Result<void> fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      scan_ -= pos_;
      pos_ = 0;
    }
    char tmp[kReadBuffer];
    for (;;) {
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::sys_error(errno, "read log");
      if (n == 0) eof_ = true;
      else buf_.append(tmp, static_cast<size_t>(n));
      return base::ok();
    }
  }
  std::string_view take(size_t n) {
    std::string_view line(buf_.data() + pos_, n);
    pos_ += n;
    if (scan_ < pos_) scan_ = pos_;
    return line;
  }
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  size_t scan_ = 0;
  bool eof_ = false;
};

// An archive entry's bytes, handed to the deflater in 64 KiB chunks.
class EntryBuffer {
 public:
  explicit EntryBuffer(ZipWriter& z) : z_(z) { buf_.reserve(kChunk); }
  base::Result<void> write(std::string_view bytes) {
    buf_.append(bytes);
    if (buf_.size() >= kChunk) return flush();
    return base::ok();
  }
  base::Result<void> flush() {
    auto r = z_.write(buf_);
    buf_.clear();
    return r;
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  ZipWriter& z_;
  std::string buf_;
};

// Holds " ERROR ", " WARN " or " FATAL ": one pass, looking only after spaces.
bool collected(std::string_view line) {
  const size_t n = line.size();
  for (size_t i = 0; i + 6 <= n; ++i) {
    if (line[i] != ' ') continue;
    char c = line[i + 1];
    if (c == 'W') {
      if (line.substr(i, 6) == " WARN ") return true;
    } else if (c == 'E' || c == 'F') {
      if (i + 7 <= n && (line.substr(i, 7) == " ERROR " || line.substr(i, 7) == " FATAL ")) return true;
    }
  }
  return false;
}

// Copies every line (bad UTF-8 replaced, then redacted) into the entry and keeps
// the last 200 that carry a level marker.
base::Result<void> collect_error_lines(FdLines& in, EntryBuffer& out, std::deque<std::string>& recent) {
  for (;;) {
    auto line = in.next_line();
    if (!line) return std::move(line).error();
    if (line->empty()) return out.flush();
    // Most lines are valid and hold nothing to redact: they go in as they are, uncopied.
    std::string_view text = *line;
    std::string owned;
    if (!base::utf8::is_ascii(text) && !base::utf8::valid(text)) {
      owned = base::utf8::decode_lossy(text);
      text = owned;
    }
    if (logging::may_need_redaction(text)) {
      std::string redacted = logging::redact(text);
      owned = std::move(redacted);
      text = owned;
    }
    BASE_TRY(out.write(text));
    if (collected(text)) {
      if (recent.size() >= desktop_core::diagnostics::kRecentErrorLines) recent.pop_front();
      recent.emplace_back(text);
    }
  }
}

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

base::Result<void> fill(ZipWriter& zip, const fs::path& log_folder, const std::optional<fs::path>& host_log,
                        const ClientContext& client, const UtcTime& t) {
  BASE_TRY(zip.begin_entry("info.json"));
  BASE_TRY(zip.write(info_json(client, t)));
  std::deque<std::string> recent;
  EntryBuffer entry(zip);
  auto files = logging::list_log_files(log_folder);
  if (!files) return std::move(files).error().context("list the log folder");
  for (const auto& f : *files) {
    std::string name = "logs/" + base::utf8::decode_lossy(f.path.filename().string());
    BASE_TRY(zip.begin_entry(name));
    Fd in{base::files::open_file(f.path, O_RDONLY).release()};
    if (in.fd < 0) return base::sys_error(errno, "open {}", f.path.string());
    FdLines lines(in.fd);
    BASE_TRY(collect_error_lines(lines, entry, recent));
  }
  if (host_log) {
    Fd in{base::files::open_file(*host_log, O_RDONLY).release()};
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
        BASE_TRY(entry.write("# truncated to tail of daemon.log\n"));
      }
      BASE_TRY(collect_error_lines(lines, entry, recent));
    }
  }
  BASE_TRY(zip.begin_entry("recent-errors.log"));
  for (const auto& l : recent) BASE_TRY(entry.write(l));
  BASE_TRY(entry.flush());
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
  if (auto r = base::files::check_replaceable(dest); !r) return r;
  UtcTime t = utc_now();
  // Beside the destination, so the rename at the end stays on one file system.
  fs::path temp = dest;
  temp += ".part-" + base::crypto::to_hex(base::crypto::sha256(base::crypto::uuid_v4()).data(), 4);
  Fd out{base::files::open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666).release()};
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
  if (auto ec = base::files::sync_fd(out.fd)) return abandon(base::sys_error(ec.value(), "sync {}", temp.string()));
  // Again just before the rename: something may have been put there meanwhile.
  if (auto r = base::files::check_replaceable(dest); !r) return abandon(std::move(r).error());
  if (base::files::rename_file(temp, dest) != 0) return abandon(base::sys_error(errno, "rename to {}", dest.string()));
  return base::ok();
}

}  // namespace desktop_core::telemetry::diagnostics
