/*
 * Finds the latest release, replaces the program's executable with it and brings the daemon back.
 * `check_latest` reads the version out of a redirect. `download_and_replace_at` streams the
 * executable to a staging file beside the target and compares its SHA-256 with the published one;
 * `install_checked` then runs it once and renames it over the target, so the old program stays in
 * place until all checks have passed. Transfers and the trial run block, so the coroutines hand
 * them to a small pool and wait. `stop_daemon` and `relaunch_after_exit` deal with the daemon
 * process and are called separately from the replacement.
 */
#include "runner/update/update.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <functional>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/wait.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/async/blocking.h"
#include "base/crypto.h"
#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/http/client.h"
#include "base/http/curl_lib.h"
#include "base/process/process.h"
#include "base/utf8.h"
#include "runner/brand/brand.h"
#include "runner/brand/version.h"
#include "platform/services/packages.h"
#include "platform/services/run_tool.h"
#include "runner/client/client.h"
#include "runner/config/home.h"
#include "runner/service/service.h"

namespace runner::update {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// Bounds of what a release location may send.
constexpr std::size_t kMaxExecutable = 512u << 20;
// Bounds the reply to the latest-release check and the checksum file, and also how much of an
// unstreamed body is kept.
constexpr std::size_t kMaxSmallBody = 64u << 10;
constexpr int kMaxRedirects = 10;

base::async::BlockingPool& pool() {
  static auto* p = new base::async::BlockingPool(2);  // never freed: may be used until exit
  return *p;
}

// `location` is the header as sent, which `check_latest` takes apart for the tag. `redirect_url`
// is the absolute address, which `get_following` fetches next.
struct Reply {
  long code = 0;
  std::string status;  // "404 Not Found"
  std::optional<std::string> location;
  std::string redirect_url;  // the absolute URL a redirect names
  std::string body;
};

// Where a successful reply's body goes when it is not kept in memory: written
// to `fd` and hashed as it arrives.
struct Sink {
  // Borrowed: `download_to_file` opens and closes it. The one sink serves all hops of a redirect
  // chain.
  int fd = -1;
  base::crypto::Sha256 hash;
  std::uint64_t written = 0;
  int error = 0;  // errno of a failed write
};

std::string user_agent() {
  return fmt::format("{}/{}", runner::brand::get().cli_name, running_version());
}

// One GET without following redirects; blocking. With a sink a 2xx body goes
// there instead of into the reply.
base::Result<Reply> get_once(const std::string& url, std::size_t limit, Sink* sink = nullptr) {
  Reply reply;
  base::http::Request req;
  req.url = url;
  req.user_agent = user_agent();
  req.connect_timeout_ms = 15000;
  // Covers the whole transfer, 300 seconds. An executable of the full 512 MiB would need about 1.8
  // MB per second to arrive in time.
  req.total_timeout_ms = 300000;
  req.max_body = limit;
  bool to_sink = false;
  req.on_head = [&](const base::http::Head& head) -> base::Result<base::http::Next> {
    // Only a 2xx body may reach the sink. The text of a redirect or an error page would otherwise
    // land in the staging file ahead of the program and change its digest.
    to_sink = sink && head.status >= 200 && head.status <= 299;
    return base::http::Next::Body;
  };
  req.on_data = [&](std::string_view piece) -> base::Result<void> {
    if (to_sink) {
      // Never held whole: a release is written out piece by piece.
      if (auto ec = base::files::write_all(sink->fd, piece)) {
        sink->error = ec.value();
        return base::Error("write the download", base::Error::from_errno(sink->error));
      }
      // Hashed after the write succeeded, so the digest covers exactly what went into the file.
      sink->hash.update(piece);
      sink->written += piece.size();
      return {};
    }
    // A redirect's or an error's body is kept (small) for nothing but the status.
    if (reply.body.size() + piece.size() <= kMaxSmallBody) reply.body.append(piece);
    return {};
  };
  base::http::Outcome out = base::http::perform(req);
  using K = base::http::Outcome::Kind;
  if (out.kind == K::TooLarge) return base::make_error("the reply is larger than {} bytes", limit);
  // The error that `on_data` returned, such as a full disk, is passed on as it is.
  if (out.kind == K::Callback) return out.error;
  if (out.kind != K::Done) return base::Error(out.detail);
  reply.code = out.head.status;
  reply.status = out.head.status_text;
  if (auto it = out.head.headers.find("location"); it != out.head.headers.end()) reply.location = it->second;
  reply.redirect_url = out.redirect_url;
  // A reply can come without a status text; the number then keeps messages such as `HTTP 404`
  // complete.
  if (reply.status.empty()) reply.status = std::to_string(reply.code);
  return reply;
}

base::Error refused_url(std::string_view url) {
  return base::make_error("{} is not an https address", url);
}

// GET following at most kMaxRedirects redirects, each of them checked.
base::Result<Reply> get_following(std::string url, std::size_t limit, Sink* sink = nullptr) {
  for (int hop = 0;; ++hop) {
    // Checked before each request, so a redirect to a refused address ends the chain before that
    // host is contacted.
    if (!allowed_url(url)) return refused_url(url);
    BASE_ASSIGN_OR_RETURN(Reply r, get_once(url, limit, sink));
    // A 3xx reply that names no target is final. The callers then report its status, since it is
    // not a 2xx.
    bool redirect = r.code >= 300 && r.code < 400 && !r.redirect_url.empty();
    if (!redirect) return r;
    // `hop` starts at 0, so ten redirects are followed with up to eleven requests, and a redirect
    // in the eleventh reply is the error.
    if (hop >= kMaxRedirects) return base::make_error("more than {} redirects", kMaxRedirects);
    url = r.redirect_url;
  }
}

// True for tabs and the characters 0x20 to 0x7e. The tag cut out of a Location goes into results
// and messages, so control characters and bytes above ASCII are turned away first.
bool printable(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// For small texts kept in memory. The error names the URL first asked for, even when a later hop
// failed; the cause sits below it in the chain.
base::Result<std::string> download_blocking(const std::string& url, std::size_t limit) {
  auto r = get_following(url, limit);
  if (!r) return base::Error(fmt::format("download {}", url), std::move(r).error());
  if (r->code < 200 || r->code > 299) return base::make_error("download {}: HTTP {}", url, r->status);
  return std::move(r->body);
}

// Streams the body at `url` into a new file at `path` (created exclusively,
// never through a link, synced); its SHA-256 in hex. The file is removed on
// any failure.
base::Result<std::string> download_to_file(const std::string& url, std::size_t limit, const fs::path& path,
                                           mode_t mode) {
  // The descriptor is released from its owner here, so every way out below has to close it: `fail`
  // on errors, the explicit close on success.
  int fd = base::files::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode).release();
  if (fd < 0) {
    // Copied at once, because building the message can change errno.
    const int err = errno;
    return base::Error(fmt::format("write {}", path.string()), base::Error::from_errno(err));
  }
  Sink sink;
  sink.fd = fd;
  // Every failure after the open goes through here, so the caller gets either a complete file or
  // none.
  auto fail = [&](base::Error e) -> base::Result<std::string> {
    base::files::current_env().close(fd);
    (void)base::files::remove_path(path);
    return e;
  };
  auto r = get_following(url, limit, &sink);
  if (!r) return fail(base::Error(fmt::format("download {}", url), std::move(r).error()));
  if (r->code < 200 || r->code > 299) return fail(base::make_error("download {}: HTTP {}", url, r->status));
  // The bytes must be on disk before the file is renamed over the program. A crash could otherwise
  // leave the new name with missing contents.
  if (auto ec = base::files::sync_fd(fd))
    return fail(base::Error(fmt::format("write {}", path.string()), base::Error::from_errno(ec.value())));
  base::files::current_env().close(fd);
  return sink.hash.finish_hex();
}

// Reads a checksum line as sha256sum writes it: `ABC1  corvane-host` gives `abc1`. Text without a
// word gives an empty string, which the caller has to refuse.
std::string first_word_lower(std::string_view text) {
  std::string s = base::utf8::decode_lossy(text);
  std::string_view v = base::utf8::trim_start(s);
  size_t end = 0;
  while (end < v.size() && !std::isspace(static_cast<unsigned char>(v[end]))) ++end;
  std::string w(v.substr(0, end));
  std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
  return w;
}

base::Result<fs::path> running_exe() {
  auto p = base::files::real_path("/proc/self/exe");
  if (!p) return base::Error("find this program", base::Error::from_errno(p.error().os_error()));
  return p;
}

// The arguments are separated by NUL bytes, so `host\0daemon\0` gives `host` and `daemon`. An
// empty argument in between is kept. If the file cannot be read the list is empty, and a relaunch
// then carries no options over.
std::vector<std::string> own_cmdline() {
  auto text = base::files::read_file("/proc/self/cmdline", 1u << 20);
  std::vector<std::string> out;
  if (!text) return out;
  size_t start = 0;
  while (start < text->size()) {
    size_t nul = text->find('\0', start);
    if (nul == std::string::npos) nul = text->size();
    out.push_back(text->substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

}  // namespace

// TAVIK_RELEASES_BASE comes first; one that is empty or not valid UTF-8 is passed over in favour
// of the brand's location. Trailing slashes are removed because callers append paths that start
// with one.
base::Result<std::string> release_base() {
  std::string b;
  const char* env = std::getenv("TAVIK_RELEASES_BASE");
  if (env && *env && base::utf8::valid(env)) {
    b = env;
  } else {
    const auto& brand = runner::brand::get();
    if (!brand.releases)
      return base::make_error("{} is updated with the app it came with, not on its own", brand.display_name);
    b = *brand.releases;
  }
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

bool allowed_url(std::string_view url) {
  // Read with the parser of the client that fetches it, so both see one host.
  const auto* lib = base::http::curl_lib();
  // Without the library or a handle the answer is no, so a URL that could not be read is not
  // fetched.
  if (!lib) return false;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(lib->url(), lib->url_cleanup);
  if (!u) return false;
  std::string text(url);
  // With no flags set, curl does not guess a missing scheme, so text such as `not a url` fails
  // here.
  if (lib->url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart which) {
    char* v = nullptr;
    std::string out;
    if (lib->url_get(u.get(), which, &v, 0) == CURLUE_OK && v) out = v;
    // The string was allocated by curl and has to go back through its own free function; a null
    // pointer is fine there.
    lib->free(v);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  };
  std::string scheme = part(CURLUPART_SCHEME);
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string host = part(CURLUPART_HOST);
  // curl returns an IPv6 host with its brackets, so they are part of the comparison.
  if (host == "localhost" || host == "[::1]") return true;
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::vector<std::uint64_t> parse(std::string_view version) {
  std::vector<std::uint64_t> out;
  size_t start = 0;
  // `<=` lets the empty part after a final dot be looked at as well. It ends the loop, so `1.`
  // gives {1}.
  while (start <= version.size()) {
    size_t dot = version.find('.', start);
    if (dot == std::string_view::npos) dot = version.size();
    std::string_view part = version.substr(start, dot - start);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // The part must be a number from end to end and fit 64 bits. The first one that does not ends
    // the reading, and what was read before it stays: `1.2.x.4` gives {1, 2}.
    if (part.empty() || ec != std::errc() || p != part.data() + part.size()) break;
    out.push_back(n);
    start = dot + 1;
  }
  return out;
}

// Vectors compare element by element, and a prefix is smaller: {0,3,31} < {0,3,31,1} < {0,4}.
// Equal versions are not newer, and a candidate that cannot be read is an empty list, which is
// below everything.
bool newer(std::string_view candidate, std::string_view reference) { return parse(reference) < parse(candidate); }

std::string running_version() { return runner::brand::version(); }

// The last part of a release's file name, as in `corvane-host-linux-x64`, so the published files
// have to use the same labels.
std::string target_label() {
#if defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "linux";
#endif
#if defined(__x86_64__)
  return os + "-x64";
#elif defined(__aarch64__)
  return os + "-arm64";
#else
  return os + "-unknown";
#endif
}

awaitable<base::Result<ReleaseCheck>> check_latest() {
  auto b = release_base();
  if (!b) co_return std::move(b).error();
  std::string url = *b + "/latest";
  if (!allowed_url(url)) co_return refused_url(url);
  // Uses `get_once` because the redirect itself is the answer; following it would lose the
  // Location with the tag. The URL is copied into the job, which runs on a pool thread.
  std::function<base::Result<Reply>()> job = [url] { return get_once(url, kMaxSmallBody); };
  auto reply = co_await pool().run(std::move(job));
  if (!reply) co_return base::Error("check for updates", std::move(reply).error());
  if (!reply->location || !printable(*reply->location))
    co_return base::make_error("no latest release (HTTP {})", reply->status);
  std::string_view loc = *reply->location;
  while (!loc.empty() && loc.back() == '/') loc.remove_suffix(1);
  auto slash = loc.rfind('/');
  std::string_view tag = slash == std::string_view::npos ? loc : loc.substr(slash + 1);
  std::string_view rest = tag;
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  // A leading number is enough: `v1.0-beta` passes, and `latest` keeps the full text `1.0-beta`,
  // since that is what the download URL needs.
  if (parse(rest).empty()) co_return base::make_error("unexpected release tag `{}`", tag);
  ReleaseCheck out;
  out.current = running_version();
  out.latest = std::string(rest);
  out.newer = newer(out.latest, out.current);
  co_return out;
}

awaitable<base::Result<fs::path>> download_and_replace(std::string version) {
  auto exe = running_exe();
  if (!exe) co_return std::move(exe).error();
  co_return co_await download_and_replace_at(std::move(version), std::move(*exe));
}

awaitable<base::Result<fs::path>> download_and_replace_at(std::string version, fs::path target) {
  const auto& brand = runner::brand::get();
  auto b = release_base();
  if (!b) co_return std::move(b).error();
  // With version 0.4.0 the address ends in `/download/v0.4.0/corvane-host-linux-x64`. The version
  // comes without its `v`, which is added here.
  std::string url = fmt::format("{}/download/v{}/{}-{}", *b, version, brand.cli_name, target_label());
  // A packaged program is the package manager's: replaced in place it would
  // differ from what dpkg recorded, and the next upgrade would put it back.
  if (auto pkg = platform::services::dpkg_owner(target, {}))
    co_return base::make_error("this {} ({}) is installed by the package `{}`; it is updated with the package "
                               "(`sudo apt-get install --only-upgrade {}`)",
                               brand.display_name, target.string(), *pkg, *pkg);
  // Placed in the target's own directory because a rename works only within one file system. The
  // pid keeps two processes that update at the same time from sharing a file.
  fs::path staging = target.parent_path() / fmt::format(".{}.update-{}", brand.cli_name, ::getpid());
  // A leftover of an earlier attempt of this pid goes first; the write itself
  // never follows a link and never reuses a temporary.
  (void)base::files::remove_path(staging);
  std::function<base::Result<std::string>()> get_body = [url, staging] {
    // Mode 0700 keeps other users away from the file until its checksum has been compared.
    return download_to_file(url, kMaxExecutable, staging, 0700);
  };
  auto actual = co_await pool().run(std::move(get_body));
  if (!actual) co_return std::move(actual).error();
  std::string sums_url = url + ".sha256";
  std::function<base::Result<std::string>()> get_sums = [sums_url] {
    return download_blocking(sums_url, kMaxSmallBody);
  };
  auto sums = co_await pool().run(std::move(get_sums));
  // A failed fetch and an empty file both leave this empty, and the test below refuses it
  // explicitly.
  std::string expected = sums ? first_word_lower(*sums) : std::string();
  if (!sums || expected.empty() || expected != *actual) {
    (void)base::files::remove_path(staging);
    if (!sums) co_return std::move(sums).error();
    co_return base::make_error("checksum mismatch for {}", url);
  }
  // On success the staging name is gone, as the file has become the target. On failure it is still
  // there, and removing it is left to this function.
  auto installed = co_await install_checked(staging, brand, version, target);
  if (!installed) {
    (void)base::files::remove_path(staging);
    co_return std::move(installed).error();
  }
  co_return target;
}

// Expects a staging file whose checksum has been compared, and leaves it in place on error.
// `brand` is a reference held across suspensions, so it has to outlive the coroutine; the other
// arguments are copies of its own.
awaitable<base::Result<void>> install_checked(fs::path staging, const runner::brand::Brand& brand,
                                              std::string version, fs::path target) {
  // Has to come before the rename, because the file keeps this mode as the installed program.
  if (auto made = base::files::set_mode(staging, 0755); !made)
    co_return base::Error(fmt::format("chmod {}", staging.string()), base::Error::from_errno(made.error().os_error()));
  platform::services::ToolRun run;
  run.argv = {staging.string(), "--version"};
  // Limits the trial run, so a program that hangs does not hold up the update.
  run.timeout = std::chrono::seconds(30);
  run.max_output = 64u << 10;
  std::function<base::Result<platform::services::ToolResult>()> test_run = [run] { return platform::services::run_tool(run); };
  auto r = co_await pool().run(std::move(test_run));
  if (!r) co_return base::Error(fmt::format("run the downloaded {}", brand.display_name), std::move(r).error());
  std::string out = base::utf8::decode_lossy(r->out);
  // Both are needed: a zero exit code, and the version somewhere in the output. `corvane-host
  // 0.3.99` fails for 0.4.0 even if the program exits cleanly.
  if (!r->success() || out.find(version) == std::string::npos)
    co_return base::make_error("the downloaded {} does not run here ({})", brand.display_name,
                               std::string(base::utf8::trim(out)));
  // The rename swaps the name in one step, so the path holds either the old or the new program. A
  // process already running the old file keeps it, since its contents are not written to.
  if (base::files::rename_file(staging, target) != 0) {
    const int err = errno;
    co_return base::Error(fmt::format("replace {}", target.string()), base::Error::from_errno(err));
  }
  co_return base::Result<void>();
}

// Returns quietly when no daemon answers, so it can be called without knowing whether one runs.
awaitable<void> stop_daemon() {
  auto client = co_await runner::client::Client::connect_from_home();
  if (!client) co_return;
  auto status = co_await client->request("daemon.status", nlohmann::json::object());
  if (!status) co_return;
  auto managed = status->find("managed");
  // A daemon that reports itself as managed is left running.
  if (managed != status->end() && managed->is_boolean() && managed->get<bool>()) co_return;
  // Stays 0 when the reply holds no usable pid, and `wait_for_exit` then returns at once. The
  // upper bound keeps the cast from producing a negative number, which kill would take for a
  // process group.
  pid_t pid = 0;
  auto p = status->find("pid");
  if (p != status->end() && p->is_number_unsigned() && p->get<std::uint64_t>() <= INT32_MAX)
    pid = static_cast<pid_t>(p->get<std::uint64_t>());
  // The pid had to be read before this, since a daemon that has shut down can no longer be asked.
  co_await client->request("daemon.shutdown", nlohmann::json::object());
  co_await wait_for_exit(pid);
}

// Polls every 100 ms, at most 100 times, which makes about 10 seconds. It returns in the same way
// when the time is up, so a caller cannot take the process to be gone.
awaitable<void> wait_for_exit(pid_t pid) {
  auto clock = base::Clock::system();
  for (int i = 0; i < 100; ++i) {
    if (pid <= 0) co_return;
    // Signal 0 only asks whether the process exists. EPERM means that it does but belongs to
    // another user, so the wait goes on.
    if (::kill(pid, 0) != 0 && errno != EPERM) co_return;
    co_await clock->sleep(std::chrono::milliseconds(100));
  }
}

// Picks out the options a relaunched daemon needs, in their order, in either spelling: `--port 9`
// stays two arguments and `--port=9` one. Everything else is dropped, and so is an option at the
// end without its value.
std::vector<std::string> kept_daemon_args(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    for (const char* name : {"--parent-pid", "--port"}) {
      std::string n(name);
      if (a == n && i + 1 < argv.size()) {
        out.push_back(a);
        // Moves past the value so that it is not read as an option itself. `a` still refers to the
        // option, so the inner loop finishes on the right text.
        out.push_back(argv[++i]);
      } else if (a.rfind(n + "=", 0) == 0) {
        out.push_back(a);
      }
    }
  }
  return out;
}

// Starts a detached shell that waits and then runs the new daemon. This process has to be gone
// before the delay ends, or the two daemons would overlap.
base::Result<void> relaunch_after_exit(std::optional<fs::path> new_exe) {
  std::string script;
  std::vector<std::string> args;
  if (runner::service::runs_this_process()) {
    // Under a service manager the start is left to it, so the executable and arguments passed
    // below go unused by this script.
    script = "sleep 4; exec " + runner::service::kickstart_command();
  } else {
    // The path and the options reach the shell as `$0` and `$@` and are not pasted into the
    // script, so blanks or quotes in them stay intact.
    script = "sleep 5; exec \"$0\" daemon \"$@\"";
    auto cmd = own_cmdline();
    // The first entry is the program's own name, which `$0` replaces.
    if (!cmd.empty()) cmd.erase(cmd.begin());
    args = kept_daemon_args(cmd);
  }
  fs::path exe;
  // After a replacement the caller has to pass the path: /proc/self/exe then refers to the old
  // file, which no longer has a name.
  if (new_exe) {
    exe = *new_exe;
  } else {
    BASE_ASSIGN_OR_RETURN(exe, running_exe());
  }
  // Opened before the spawn, so a log that cannot be opened stops the relaunch. The shell and the
  // daemon it turns into both write there.
  BASE_ASSIGN_OR_RETURN(auto log, runner::config::open_log());

  // It outlives this daemon to start the next one: a session of its own, not tied to us.
  base::process::Command cmd("/bin/sh");
  cmd.args({"-c", script, exe.string()})
      .args(args)
      .stdin_from(base::process::Stdio::kNull)
      .stdout_to_fd(log.get())
      .stderr_to_fd(log.get())
      .new_session();
  // Success means only that the shell was started. Whether the daemon comes up is decided seconds
  // later, and a failure then shows in the log.
  if (auto child = base::process::spawn(cmd); !child) return base::Error("restart the daemon", std::move(child).error());
  return {};
}

}  // namespace runner::update
