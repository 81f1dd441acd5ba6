/*
 * Answers the hub's two install requests. `download` checks the requested name, tries local files
 * in order of preference, and falls back to a redirect or a 404; for a checksum it runs
 * `file_digest` on the blocking pool, with results shared through `Digests`. `install_sh` checks
 * the code or token first and then fills the script template with it.
 */
#include "runner/hub/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files/env.h"
#include "runner/brand/brand.h"
#include "runner/hub/server.h"

namespace runner::hub {

using boost::asio::awaitable;

namespace {

// Relies on Linux's /proc; where that link cannot be read, the running program is simply not a
// candidate.
std::optional<std::filesystem::path> own_executable() {
  auto p = base::files::read_link("/proc/self/exe");
  if (!p.ok()) return std::nullopt;
  return *p;
}

// The checksum of a file read in pieces, reused while the file is unchanged.
std::optional<std::string> file_digest(Digests& s, const std::filesystem::path& path) {
  auto info = base::files::file_info(path);
  if (!info.ok() || info->type != base::files::FileType::regular) return std::nullopt;
  {
    // The lock covers the lookup and, further down, the store, but not the hashing. Two requests
    // may therefore hash the same new file at once, and the later store replaces the earlier.
    std::lock_guard lock(s.mu);
    auto it = s.by_path.find(path.string());
    if (it != s.by_path.end() && std::get<0>(it->second) == info->size && std::get<1>(it->second) == info->mtime_ns)
      return std::get<2>(it->second);
  }
  base::files::UniqueFd fd = base::files::open_file(path, O_RDONLY);
  if (!fd) return std::nullopt;
  base::crypto::Sha256 h;
  // Pieces of 65536 bytes keep memory use flat whatever the size of the executable.
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = base::files::read_some(fd.get(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  std::string hex = h.finish_hex();
  std::lock_guard lock(s.mu);
  // Size and time are those from before the read, so if the file changes meanwhile, its new values
  // will not match this entry and it is hashed again.
  s.by_path[path.string()] = {info->size, info->mtime_ns, hex};
  return hex;
}

}  // namespace

std::string own_platform() {
#if defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "linux";
#endif
#if defined(__aarch64__)
  return os + "-arm64";
#else
  return os + "-x64";
#endif
}

awaitable<Out> download(Hub& hub, base::async::BlockingPool& pool, Digests& digests, std::string target) {
  // "linux-x64.sha256" has 16 characters, so the name is the first 9, "linux-x64". The length test
  // keeps the subtraction from wrapping on short targets.
  bool checksum = target.size() >= 7 && target.substr(target.size() - 7) == ".sha256";
  std::string name = checksum ? target.substr(0, target.size() - 7) : target;
  // Must come before the name is used in a path, a header or a message: without '.' and '/' it
  // cannot lead out of the dist folder.
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '_')) co_return plain(http::status::bad_request);
  std::vector<std::filesystem::path> candidates;
  if (hub.settings().dist) candidates.push_back(*hub.settings().dist / ("tavik-" + name));
  if (name == own_platform()) {
    if (auto self = own_executable()) candidates.push_back(*self);
  }
  for (const auto& c : candidates) {
    if (checksum) {
      // Hashing blocks, so it runs on the pool. The captured references hold because this
      // coroutine's frame, with `candidates`, stays in place while it waits.
      auto digest = co_await pool.run([&digests, &c] { return file_digest(digests, c); });
      if (digest) co_return plain(http::status::ok, *digest + "\n", "text/plain");
    } else {
      // A file that is there but not readable is passed over, and the next candidate gets its
      // turn.
      if (base::files::is_file(c) && ::access(c.c_str(), R_OK) == 0) {
        Out o;
        o.content_type = "application/octet-stream";
        o.file = c;
        co_return o;
      }
    }
  }
  const auto& release = hub.settings().release_url;
  if (release && !release->empty()) {
    Out o = plain(http::status::temporary_redirect);
    o.headers.emplace_back("location", *release + "/tavik-" + name + (checksum ? ".sha256" : ""));
    co_return o;
  }
  co_return plain(http::status::not_found,
                  fmt::format("no tavik build for {} on this hub (put tavik-{} in --dist)", name, name));
}

Out install_sh(Hub& hub, const AuthQuery& q, const std::string& base) {
  // The refusal is itself a shell script, so a caller that pipes the reply into a shell sees the
  // message and a failing exit.
  const Out invalid = plain(http::status::unauthorized, "echo 'tavik: this install link is invalid or has expired; "
                                                        "copy a new one from the web page' >&2; exit 1\n");
  std::string args, secret;
  // The code is tried first; if it is missing or not valid, a good token still works.
  if (q.code && hub.code_valid(*q.code)) {
    args = "--code";
    secret = *q.code;
  } else if (q.token && hub.hub_token_ok(*q.token)) {
    args = "--token";
    secret = *q.token;
  } else {
    return invalid;
  }
  // Only characters that cannot break out of the script's quoting reach it.
  for (unsigned char c : secret)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return invalid;
  // The program installs under its own command name, the one its own hints use.
  const auto& brand = runner::brand::get();
  // Works on a copy of the template, which each round of the loop below replaces with a further
  // filled-in text.
  std::string script(install_template());
  using Sub = std::pair<const char*, const std::string*>;
  for (auto [from, to] : {Sub{"__HUB_URL__", &base}, Sub{"__CONNECT_ARGS__", &args}, Sub{"__CONNECT_SECRET__", &secret},
                          Sub{"__CLI_NAME__", &brand.cli_name}, Sub{"__SERVICE_UNIT__", &brand.systemd_unit}})
    script = replace_all(std::move(script), from, *to);
  return plain(http::status::ok, std::move(script), "text/x-shellscript; charset=utf-8");
}

}  // namespace runner::hub
