#include "runner/machine/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <boost/url/parse.hpp>

#include "base/files/env.h"
#include "base/files/unique_fd.h"
#include "runner/machine/http.h"

namespace runner::machine::upload {

namespace fs = std::filesystem;
using nlohmann::json;
using base::files::UniqueFd;

namespace {

constexpr long kConnectTimeoutMs = 15000;
constexpr long kTotalTimeoutMs = 1740000;

base::Error outside() { return base::Error("file must be inside the session workspace"); }

// Opens an absolute path without following a link in any component; the
// last one read-only and non-blocking (a FIFO never stalls the open).
}  // namespace

base::Result<UniqueFd> open_without_links(const fs::path& abs) {
  UniqueFd dir = base::files::open_file("/", O_PATH | O_DIRECTORY);
  if (!dir) return base::sys_error(errno, "open /");
  std::vector<std::string> parts;
  for (const auto& p : abs.relative_path()) parts.push_back(p.string());
  if (parts.empty()) return base::Error("not a file");
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next = base::files::open_file_at(dir.get(), parts[i], O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!next) return base::Error::from_errno(errno);
    dir = std::move(next);
  }
  UniqueFd fd = base::files::open_file_at(dir.get(), parts.back(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return base::Error::from_errno(errno);
  return fd;
}

namespace {

struct Job {
  std::string workspace, path, url;
  UniqueFd fd;
  std::uint64_t size = 0;
  std::uint64_t sent = 0;
};

base::Result<json> run_job(Job& j, const std::atomic<bool>& stop) {
  auto ws_real = base::files::real_path(j.workspace);
  if (!ws_real) return base::Error("workspace unavailable", base::Error::from_errno(ws_real.error().os_error()));
  const fs::path ws = *ws_real;
  auto file_real = base::files::real_path(ws / j.path);
  if (!file_real) return base::Error("file unavailable", base::Error::from_errno(file_real.error().os_error()));
  const fs::path file = *file_real;
  fs::path rest = file.lexically_relative(ws);
  auto [wi, fi] = std::mismatch(ws.begin(), ws.end(), file.begin(), file.end());
  if (wi != ws.end() || !visible_relative_path(rest)) return outside();
  // The checked path, opened without following links: what was checked is what is read.
  auto opened = open_without_links(ws / rest);
  if (!opened) return base::Error("cannot open file", std::move(opened).error());
  j.fd = std::move(*opened);
  struct stat st {};
  if (base::files::current_env().fstat(j.fd.get(), &st) != 0) return base::Error("cannot read file metadata", base::Error::from_errno(errno));
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kMaxBytes)
    return base::Error("expected a nonempty regular file up to 400 MiB");
  j.size = static_cast<std::uint64_t>(st.st_size);
  // Regular file: reads may block from here on.
  int flags = ::fcntl(j.fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(j.fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  http::Request req;
  req.method = "PUT";
  req.url = j.url;
  req.connect_timeout_ms = kConnectTimeoutMs;
  req.total_timeout_ms = kTotalTimeoutMs;
  req.body_size = j.size;
  req.body_reader = [&j](char* buf, std::size_t cap) -> base::Result<std::size_t> {
    std::uint64_t left = j.size - j.sent;
    if (left == 0) return std::size_t{0};
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({left, cap, kChunk}));
    for (;;) {
      ssize_t n = ::read(j.fd.get(), buf, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Error::from_errno(errno);
      if (n == 0) return base::Error("unexpected end of file");
      j.sent += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  };
  req.on_head = [](const http::Head&) -> base::Result<http::Next> { return http::Next::Stop; };
  http::Outcome out = http::perform(req, &stop);
  if (out.kind != http::Outcome::Kind::Done) {
    std::string why = out.kind == http::Outcome::Kind::Callback ? fmt::format("{:#}", out.error) : out.detail;
    if (out.kind == http::Outcome::Kind::Timeout && why.empty()) why = "timed out";
    return base::Error("file upload failed", base::Error(why));
  }
  if (out.head.status < 200 || out.head.status > 299)
    return base::make_error("file upload failed (HTTP {})", out.head.status);
  return json{{"size", j.size}};
}

}  // namespace

bool visible_relative_path(const fs::path& p) {
  if (p.empty() || p.has_root_path()) return false;
  bool first = true;
  for (const auto& part : p) {
    auto s = part.string();
    // "sub/./b.txt" and "sub/" name what "sub/b.txt" and "sub" do; a path
    // that starts with "." does not stay a plain relative name.
    if (!first && (s.empty() || s == ".")) continue;
    first = false;
    if (s.empty() || s == "." || s == ".." || s[0] == '.') return false;
  }
  return true;
}

base::Result<void> check_upload_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::Error("invalid upload URL", base::Error(parsed.error().message()));
  const auto& u = *parsed;
  std::string scheme(u.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "https" || !u.has_authority() || u.encoded_host().empty() || !u.encoded_user().empty() ||
      u.has_password() || u.has_fragment())
    return base::Error("expected an HTTPS upload URL");
  return base::ok();
}

boost::asio::awaitable<base::Result<json>> upload_session_file(std::string workspace, std::string path,
                                                               std::string url) {
  if (auto r = check_upload_url(url); !r) co_return std::move(r).error();
  if (!visible_relative_path(path)) co_return outside();
  auto job = std::make_shared<Job>();
  job->workspace = std::move(workspace);
  job->path = std::move(path);
  job->url = std::move(url);
  std::function<base::Result<json>(const std::atomic<bool>&)> work = [job](const std::atomic<bool>& stop) {
    return run_job(*job, stop);
  };
  co_return co_await http::on_own_thread<base::Result<json>>(std::move(work));
}

}  // namespace runner::machine::upload
