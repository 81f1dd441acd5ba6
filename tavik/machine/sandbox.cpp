#include "tavik/machine/sandbox.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/home.h"
#include "tavik/agents/shellenv.h"
#include "tavik/brand/brand.h"
#include "tavik/config/home.h"

namespace tavik::machine::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPlainVars[] = {"HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES",
                                      "TERM", "TZ", "SHELL"};

std::optional<std::string> bwrap_path() {
  for (const char* p : {"/usr/bin/bwrap", "/bin/bwrap", "/usr/local/bin/bwrap"})
    if (::access(p, X_OK) == 0) return std::string(p);
  return std::nullopt;
}

// The namespaces every confined run asks for; the probe asks for the same.
std::vector<std::string> frame() {
  return {"--die-with-parent", "--new-session", "--unshare-all", "--ro-bind", "/", "/",
          "--dev",             "/dev",          "--proc",        "/proc"};
}

bool probe() {
  auto bwrap = bwrap_path();
  if (!bwrap) return false;
  base::process::Command cmd(*bwrap);
  cmd.args(frame());
  cmd.args({"--", "/bin/true"});
  cmd.env_clear();
  cmd.stdin_from(base::process::Stdio::kNull).stdout_to(base::process::Stdio::kNull);
  cmd.stderr_to(base::process::Stdio::kNull).kill_on_drop();
  boost::asio::io_context io;
  bool ok = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto child = base::process::spawn(io.get_executor(), cmd);
        if (!child.ok()) co_return;
        auto st = co_await child->wait();
        ok = st.ok() && st->success();
      },
      boost::asio::detached);
  io.run();
  return ok;
}

void add(std::vector<fs::path>& out, const fs::path& p) {
  if (p.empty() || !p.is_absolute()) return;
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return;
  if (c == "/") return;
  if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
}

}  // namespace

bool available() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = probe(); });
  return ok;
}

std::vector<fs::path> hidden_paths() {
  std::vector<fs::path> out;
  add(out, config::home());
  const auto& b = brand::get();
  if (b.home) add(out, *b.home);
  for (const auto& p : b.private_dirs) add(out, p);
  // The user's runtime folder holds the daemon's and the session bus's sockets.
  add(out, fs::path("/run/user") / std::to_string(::getuid()));
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') add(out, x);
  return out;
}

std::map<std::string, std::string> plain_environment() {
  std::map<std::string, std::string> env;
  for (const char* k : kPlainVars)
    if (const char* v = std::getenv(k)) env[k] = v;
  if (!env.count("HOME"))
    if (auto h = base::user_home()) env["HOME"] = h->string();
  env["PATH"] = agents::shellenv::path_var();
  return env;
}

base::process::Command confine(const std::string& program, const std::vector<std::string>& args,
                               const std::string& cwd) {
  base::process::Command cmd(bwrap_path().value_or("bwrap"));
  cmd.args(frame());
  for (const auto& p : hidden_paths()) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      cmd.args({"--tmpfs", p.string()});
    } else {
      cmd.args({"--ro-bind", "/dev/null", p.string()});
    }
  }
  cmd.args({"--chdir", cwd, "--", program});
  cmd.args(args);
  cmd.env_clear();
  for (const auto& [k, v] : plain_environment()) cmd.env(k, v);
  return cmd;
}

}  // namespace tavik::machine::sandbox
