#include "runner/machine/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "base/crypto.h"
#include "base/files/env.h"
#include "base/files/unique_fd.h"
#include "base/utf8.h"
#include "runner/machine/files.h"
#include "runner/machine/http.h"

namespace runner::machine::download {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr long kConnectTimeoutMs = 15000;

std::string temp_name(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !base::utf8::valid(name)) name = "file";
  std::string id = base::crypto::uuid_v4();
  std::erase(id, '-');
  return "." + name + ".tavik-" + id;
}

// Removes the temporary file unless it was put in place.
struct TempGuard {
  fs::path path;
  bool armed = false;
  ~TempGuard() {
    if (armed) base::files::current_env().unlink(path.c_str());
  }
};

bool plain_text_header(const std::string& v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

// One download's own state; lives on its thread.
struct Job {
  FileDownload::Checked limits;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string url;
  fs::path target;
  // The target's folder, opened and judged once; `parent` reaches it through
  // the descriptor, so the file lands there whatever the path names later.
  base::files::UniqueFd dir;
  fs::path parent;
  OpenedCheck check;
  bool existed = false;
  std::optional<mode_t> mode;
  base::files::UniqueFd fd;
  TempGuard temp;  // dropped before the descriptor closes
  std::uint64_t total = 0;
  std::optional<std::string> etag, content_type;
  WriteGuard guard;
};

base::Result<json> finish(Job& j) {
  auto& env = base::files::current_env();
  if (j.mode && env.fchmod(j.fd.get(), *j.mode) != 0) return write_context(errno, j.target);
  if (auto ec = base::files::sync_fd(j.fd.get())) return write_context(ec.value(), j.target);
  int fd = j.fd.release();
  if (env.close(fd) != 0) return write_context(errno, j.target);
  if (j.limits.overwrite) {
    if (base::files::rename_file(j.temp.path, j.parent / j.target.filename()) != 0)
      return write_context(errno, j.target);
  } else {
    if (env.link(j.temp.path.c_str(), (j.parent / j.target.filename()).c_str()) != 0) {
      if (errno == EEXIST) return base::make_error("file already exists: {}", j.target.string());
      return write_context(errno, j.target);
    }
    env.unlink(j.temp.path.c_str());
  }
  j.temp.armed = false;
  json out = {{"path", j.target.string()}, {"size", j.total}, {"overwritten", j.existed}};
  if (j.etag) out["etag"] = *j.etag;
  if (j.content_type) out["content_type"] = *j.content_type;
  return out;
}

base::Result<json> run_job(Job& j, const std::atomic<bool>& stop) {
  // The target as it stands.
  struct stat st {};
  auto& env = base::files::current_env();
  if (env.stat(j.target.c_str(), &st, true) == 0) {
    if (S_ISDIR(st.st_mode)) return base::make_error("path is a directory: {}", j.target.string());
    j.existed = true;
    j.mode = st.st_mode & 07777;
  } else if (errno == ENOENT) {
    j.existed = env.stat(j.target.c_str(), &st, false) == 0;  // a dangling link
  } else {
    return stat_context(errno, j.target);
  }
  if (j.existed && !j.limits.overwrite) return base::make_error("file already exists: {}", j.target.string());

  BASE_ASSIGN_OR_RETURN(TargetDir dir, open_target_dir(j.target, j.check));
  j.dir = std::move(dir.fd);
  j.parent = std::move(dir.in);

  http::Request req;
  req.url = j.url;
  req.headers = j.headers;
  req.connect_timeout_ms = kConnectTimeoutMs;
  req.total_timeout_ms = static_cast<long>(j.limits.timeout_ms);
  req.on_head = [&j](const http::Head& head) -> base::Result<http::Next> {
    if (head.status != 200) return base::make_error("download failed (HTTP {})", head.status);
    if (head.content_length && *head.content_length > j.limits.max_bytes)
      return base::make_error("file exceeds max_bytes limit ({} bytes)", j.limits.max_bytes);
    // A declared length that cannot fit is refused before a byte is stored.
    if (head.content_length && j.guard) {
      if (auto room = j.guard(j.target, *head.content_length); !room) return std::move(room).error();
    }
    if (auto it = head.headers.find("etag"); it != head.headers.end() && plain_text_header(it->second))
      j.etag = it->second;
    if (auto it = head.headers.find("content-type"); it != head.headers.end() && plain_text_header(it->second))
      j.content_type = it->second;
    j.temp.path = j.parent / temp_name(j.target);
    j.fd = base::files::open_file(j.temp.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!j.fd) return write_context(errno, j.target);
    j.temp.armed = true;
    return http::Next::Body;
  };
  req.on_data = [&j](std::string_view chunk) -> base::Result<void> {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    j.total = chunk.size() > kMax - j.total ? kMax : j.total + chunk.size();
    if (j.total > j.limits.max_bytes)
      return base::make_error("file exceeds max_bytes limit ({} bytes)", j.limits.max_bytes);
    WriteHold hold;
    if (j.guard) {
      auto room = j.guard(j.target, chunk.size());
      if (!room) return std::move(room).error();
      hold = std::move(*room);
    }
    if (auto ec = base::files::write_all(j.fd.get(), chunk)) return write_context(ec.value(), j.target);
    hold.commit();
    return base::ok();
  };
  http::Outcome out = http::perform(req, &stop);
  using K = http::Outcome::Kind;
  switch (out.kind) {
    case K::Done:
      break;
    case K::Callback:
      return out.error;
    case K::Timeout:
      return base::Error("download timed out");
    case K::Connect:
      if (!out.head_seen) return base::Error("download could not connect");
      return base::Error("download stream failed");
    case K::Failed:
    case K::TooLarge:
      return base::Error(out.head_seen ? "download stream failed" : "download request failed");
  }
  if (!j.fd) {
    // A 200 whose head never reached the callbacks cannot be stored.
    return base::Error("download request failed");
  }
  return finish(j);
}

}  // namespace

base::Error stat_context(int err, const fs::path& path) {
  return base::Error(fmt::format("stat {}", path.string()), base::Error::from_errno(err));
}

base::Error write_context(int err, const fs::path& path) {
  return base::Error(fmt::format("write {}", path.string()), base::Error::from_errno(err));
}

base::Result<void> download_url(std::string_view url, bool local_caller) {
  FileDownload probe;
  probe.url = std::string(url);
  if (auto r = probe.check(); !r) return std::move(r).error();
  if (!local_caller && http::is_plain_http(url)) return base::Error("expected an HTTPS download URL");
  return base::ok();
}

boost::asio::awaitable<base::Result<json>> download_file(FileDownload download, fs::path target,
                                                         bool local_caller, WriteGuard guard, OpenedCheck check) {
  auto limits = download.check();
  if (!limits) co_return std::move(limits).error();
  if (!local_caller && http::is_plain_http(download.url)) co_return base::Error("expected an HTTPS download URL");
  auto job = std::make_shared<Job>();
  job->limits = *limits;
  job->url = download.url;
  for (auto& [k, v] : download.headers) job->headers.emplace_back(k, v);
  job->target = std::move(target);
  job->guard = std::move(guard);
  job->check = std::move(check);
  std::function<base::Result<json>(const std::atomic<bool>&)> work = [job](const std::atomic<bool>& stop) {
    auto r = run_job(*job, stop);
    // Gone before the answer leaves, not whenever the last owner lets go.
    if (!r && job->temp.armed) {
      base::files::current_env().unlink(job->temp.path.c_str());
      job->temp.armed = false;
    }
    return r;
  };
  co_return co_await http::on_own_thread<base::Result<json>>(std::move(work));
}

}  // namespace runner::machine::download
