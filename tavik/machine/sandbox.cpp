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
#include "tavik/machine/protected_places.h"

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
// Started by root, bubblewrap would leave the command nearly every
// capability; it gets none, whoever starts it. Nothing in it is writable:
// the minimal /dev is a memory-backed folder as large as the machine's
// memory unless made read-only (its device nodes still work).
std::vector<std::string> frame() {
  return {"--die-with-parent", "--new-session", "--unshare-all", "--cap-drop", "ALL",   "--ro-bind", "/", "/",
          "--dev",             "/dev",          "--remount-ro",  "/dev",       "--proc", "/proc"};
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

}  // namespace

bool available() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = probe(); });
  return ok;
}

std::vector<fs::path> hidden_paths() {
  std::vector<fs::path> out;
  const auto all = places::Places::current();
  for (const auto& p : all.list()) {
    if (p.kind != places::Kind::Secret) continue;
    if (p.st.st_ino == 0) continue;
    // Inside a folder already hidden, or holding one: the outer one alone.
    if (std::any_of(out.begin(), out.end(), [&](const fs::path& o) { return places::within(p.path, o); })) continue;
    std::erase_if(out, [&](const fs::path& o) { return places::within(o, p.path); });
    out.push_back(p.path);
  }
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
      // Read-only too: a writable tmpfs would let a command fill the memory
      // the person shares, however read-only the rest of the tree is.
      cmd.args({"--tmpfs", p.string(), "--remount-ro", p.string()});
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
