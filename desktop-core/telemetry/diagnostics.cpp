#include "desktop-core/telemetry/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>

#include <fmt/format.h>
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
      ssize_t n = base::files::read_some(fd_, tmp, sizeof tmp);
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

// The size of the pieces an entry is handed to the archive in.
constexpr size_t kPiece = 64 * 1024;

// Copies lines (bad UTF-8 replaced, then redacted) into `out` until it holds a
// piece or the file ends, and keeps the last 200 that carry a level marker.
base::Result<void> copy_lines(FdLines& in, std::string& out, std::deque<std::string>& recent) {
  while (out.size() < kPiece) {
    auto line = in.next_line();
    if (!line) return std::move(line).error();
    if (line->empty()) return base::ok();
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
    out.append(text);
    if (collected(text)) {
      if (recent.size() >= desktop_core::diagnostics::kRecentErrorLines) recent.pop_front();
      recent.emplace_back(text);
    }
  }
  return base::ok();
}

struct Fd {
  base::files::UniqueFd owned;
  int fd = -1;
  explicit Fd(base::files::UniqueFd f) : owned(std::move(f)), fd(owned.get()) {}
};

// A log file's entry: its lines copied piece by piece, after `preface`; with
// `tail`, the partial line the file was entered in the middle of is skipped.
ZipWriter::Producer log_copy(std::shared_ptr<Fd> in, std::shared_ptr<std::deque<std::string>> recent,
                             std::string preface = {}, bool tail = false) {
  auto lines = std::make_shared<FdLines>(in->fd);
  return [in, lines, recent, preface = std::move(preface), tail, started = false](std::string& out) mutable
         -> base::Result<void> {
    if (!started) {
      started = true;
      if (tail) BASE_TRY(lines->skip_partial_line());
      out.append(preface);
    }
    return copy_lines(*lines, out, *recent);
  };
}

// An entry whose bytes are known when it is written: `make` runs then, once.
ZipWriter::Producer once(std::function<std::string()> make) {
  return [make = std::move(make), given = false](std::string& out) mutable -> base::Result<void> {
    if (!given) out = make();
    given = true;
    return base::ok();
  };
}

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

// The host's log for reading; nothing when it is not there (or cannot be read,
// which is said in the app's own log: the export goes on without it).
std::shared_ptr<Fd> open_host_log(const fs::path& path) {
  auto in = std::make_shared<Fd>(base::files::open_file(path, O_RDONLY));
  if (in->fd >= 0) return in;
  if (errno != ENOENT)
    warn("desktop_core::telemetry::diagnostics", "diagnostics: could not read host daemon log {}: {}",
         path.filename().string(), std::strerror(errno));
  return nullptr;
}

// One host log's entry: its last kHostLogTail bytes, from a line's start.
base::Result<void> add_host_log(ZipWriter& zip, std::shared_ptr<Fd> in, const std::string& entry,
                                const std::string& shown_as, std::shared_ptr<std::deque<std::string>> recent) {
  base::files::Env& env = base::files::current_env();
  struct stat st {};
  bool truncated = false;
  if (env.fstat(in->fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > kHostLogTail) {
    (void)env.lseek(in->fd, st.st_size - static_cast<off_t>(kHostLogTail), SEEK_SET);
    truncated = true;
  }
  return zip.add(entry, log_copy(std::move(in), std::move(recent),
                                 truncated ? "# truncated to tail of " + shown_as + "\n" : "", truncated));
}

// Adds every entry; their bytes are read while `finish` writes the archive.
base::Result<void> fill(ZipWriter& zip, const fs::path& log_folder, const std::optional<fs::path>& host_log,
                        const ClientContext& client, const UtcTime& t) {
  BASE_TRY(zip.add("info.json", once([j = info_json(client, t)] { return j; })));
  auto recent = std::make_shared<std::deque<std::string>>();
  auto files = logging::list_log_files(log_folder);
  if (!files) return std::move(files).error().context("list the log folder");
  for (const auto& f : *files) {
    std::string name = "logs/" + base::utf8::decode_lossy(f.path.filename().string());
    auto in = std::make_shared<Fd>(base::files::open_file(f.path, O_RDONLY));
    if (in->fd < 0) return base::sys_error(errno, "open {}", f.path.string());
    BASE_TRY(zip.add(name, log_copy(in, recent)));
  }
  if (host_log) {
    // The current log is opened first: one rotated between the two opens is
    // then the same file twice, taken once, rather than missed.
    auto current = open_host_log(*host_log);
    fs::path older_path = *host_log;
    older_path += ".1";
    auto older = open_host_log(older_path);
    base::files::Env& env = base::files::current_env();
    struct stat a {}, b {};
    if (current && older && env.fstat(current->fd, &a) == 0 && env.fstat(older->fd, &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
      older.reset();
    // Oldest first, so the recent errors stay in the order they were written.
    if (older) BASE_TRY(add_host_log(zip, std::move(older), "logs/corvane-host-daemon.log.1", "daemon.log.1", recent));
    if (current) BASE_TRY(add_host_log(zip, std::move(current), "logs/corvane-host-daemon.log", "daemon.log", recent));
  }
  // Written last, after every log was read.
  BASE_TRY(zip.add("recent-errors.log", once([recent] {
    std::string all;
    for (const auto& l : *recent) all += l;
    return all;
  })));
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
                             const ClientContext& client, int64_t wall_ms) {
  if (auto r = base::files::check_replaceable(dest); !r) return r;
  UtcTime t = utc_at(wall_ms);
  // Beside the destination, so the rename at the end stays on one file system.
  fs::path temp = dest;
  temp += ".part-" + base::crypto::to_hex(base::crypto::sha256(base::crypto::uuid_v4()).data(), 4);
  auto abandon = [&](base::Error e) -> base::Result<void> {
    (void)base::files::remove_path(temp);
    return e;
  };
  {
    auto zip = ZipWriter::create(temp, t);
    if (!zip) return std::move(zip).error();
    auto r = fill(*zip, log_folder, host_log, client, t);
    if (!r) return abandon(std::move(r).error());
  }
  // Again just before the rename: something may have been put there meanwhile.
  if (auto r = base::files::check_replaceable(dest); !r) return abandon(std::move(r).error());
  if (base::files::rename_file(temp, dest) != 0) return abandon(base::sys_error(errno, "rename to {}", dest.string()));
  return base::ok();
}

}  // namespace desktop_core::telemetry::diagnostics
