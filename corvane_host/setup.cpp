#include "corvane_host/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files/env.h"
#include "base/utf8.h"
#include "product/brand.h"
#include "product/migrate.h"
#include "product/private_files.h"
#include "platform/services/run_tool.h"

namespace corvane_host {

namespace fs = std::filesystem;
using platform::services::ToolResult;
using platform::services::ToolRun;

namespace {

void note(const std::string& line) { std::fputs(("note: " + line + "\n").c_str(), stderr); }

std::string sys_text(const base::Error& e) { return base::Error::from_errno(e.os_error()).message(); }

struct Host {
  fs::path exe;
  const SetupTimes& times;

  void pause(std::chrono::milliseconds d) const { (times.clock ? *times.clock : *base::Clock::system()).block_for(d); }

  ToolRun command(std::vector<std::string> words, bool slow) const {
    ToolRun run;
    run.argv = {exe.string()};
    bool migrate = words.size() == 1 && words[0] == "migrate";
    run.argv.insert(run.argv.end(), words.begin(), words.end());
    if (!migrate) run.env["TAVIK_HOME"] = std::nullopt;
    run.timeout = slow ? times.slow : times.quick;
    return run;
  }
  // Runs and passes the child's output on; "run {}: {}" / "`corvane-host {}` failed ({})".
  base::Result<void> run_shown(ToolRun run) const {
    std::string first = run.argv.size() > 1 ? run.argv[1] : "";
    auto r = platform::services::run_tool(run);
    if (!r) return base::make_error("run {}: {}", exe.string(), r.error().message());
    std::fwrite(r->out.data(), 1, r->out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(r->err.data(), 1, r->err.size(), stderr);
    if (!r->success()) return base::make_error("`corvane-host {}` failed ({})", first, r->describe());
    return {};
  }
  base::Result<void> run(std::vector<std::string> words, bool slow = true) const {
    return run_shown(command(std::move(words), slow));
  }
  std::optional<ToolResult> captured(std::vector<std::string> words) const {
    auto r = platform::services::run_tool(command(std::move(words), false));
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  bool daemon_running() const {
    auto r = captured({"status", "--json"});
    return r && base::utf8::decode_lossy(r->out).find("\"running\": true") != std::string::npos;
  }
};

void remove_path(const fs::path& p) {
  if (auto r = base::files::remove_tree(p); !r) note(fmt::format("remove {}: {}", p.string(), sys_text(r.error())));
}

base::Result<void> restart_service(const Host& host, const std::optional<fs::path>& migrate_home) {
  (void)host.captured({"stop"});
  if (migrate_home)
    if (auto r = product::migrate_legacy_sessions(*migrate_home); !r)
      std::fputs(fmt::format("corvane-host: session origin migration skipped: {:#}\n", r.error()).c_str(), stderr);
  base::Result<void> last;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) host.pause(host.times.retry);
    last = host.run({"service", "install"});
    if (last) return last;
  }
  return last;
}

base::Result<void> connect_hub(const Host& host, const SetupOptions& o) {
  if (!o.hub || !o.code) return {};
  // The code goes on the child's standard input: never on a command line or in an environment.
  ToolRun run = host.command({"connect", *o.hub, "--transport", "http", "--access", "full", "--private", "--code", "-"}, true);
  run.stdin_text = *o.code + "\n";
  BASE_TRY(host.run_shown(std::move(run)));
  const std::string mark = "/api/corvane-host/w/";
  auto at = o.hub->find(mark);
  if (at != std::string::npos && at + mark.size() < o.hub->size())
    (void)host.captured({"disconnect", fmt::format("{}/api/tavik/w/{}", o.hub->substr(0, at),
                                                   o.hub->substr(at + mark.size()))});
  return {};
}

bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

base::Result<void> install_copy(const fs::path& source, const fs::path& target) {
  fs::path parent = target.parent_path();
  if (parent.empty()) return base::Error("no parent directory");
  if (auto made = base::files::make_dirs(parent); !made)
    return base::make_error("create {}: {}", parent.string(), sys_text(made.error()));
  if (!target.has_filename()) return base::Error("no file name");
  std::string name = base::utf8::decode_lossy(target.filename().string());
  fs::path fresh = parent / fmt::format(".{}.new-{}", name, ::getpid());
  fs::path old = parent / fmt::format(".{}.old-{}", name, ::getpid());
  remove_path(fresh);
  auto fail = [&](base::Error e) -> base::Result<void> {
    remove_path(fresh);
    return e;
  };
  if (auto copied = base::files::copy_file(source, fresh, 0755); !copied)
    return fail(base::make_error("copy {}: {}", source.string(), sys_text(copied.error())));
  if (auto moded = base::files::set_mode(fresh, 0755); !moded) return fail(base::Error(sys_text(moded.error())));
  bool existed = base::files::file_type(target, false) != base::files::FileType::none;
  if (existed && base::files::rename_file(target, old) != 0) {
    const int err = errno;
    return fail(base::make_error("move {} aside: {}", target.string(), base::Error::from_errno(err).message()));
  }
  if (base::files::rename_file(fresh, target) != 0) {
    int err = errno;
    if (existed) base::files::rename_file(old, target);
    return fail(base::make_error("install {}: {}", target.string(), base::Error::from_errno(err).message()));
  }
  remove_path(old);
  return {};
}

}  // namespace

base::Result<SetupOptions> parse_setup_options(const std::vector<std::string>& args) {
  SetupOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--hub" || a == "--code") {
      if (i + 1 >= args.size()) return base::make_error("{} needs a value", a);
      (a == "--hub" ? o.hub : o.code) = args[++i];
    } else if (a == "--rename") {
      o.rename = true;
    } else {
      return base::make_error("unknown option `{}`", a);
    }
  }
  if (o.hub.has_value() != o.code.has_value()) return base::Error("--hub and --code go together");
  return o;
}

bool is_newer_version(const std::string& a, const std::string& b) {
  auto va = product::host_version(a), vb = product::host_version(b);
  return va && vb && *va > *vb;
}

base::Result<void> run_setup(const fs::path& home, bool dev, const std::string& version,
                             const std::optional<fs::path>& running_exe, const std::vector<std::string>& args,
                             const SetupTimes& times) {
  BASE_ASSIGN_OR_RETURN(SetupOptions opts, parse_setup_options(args));
  if (!running_exe) return base::Error("cannot tell where this program is");
  // One plain executable, wherever the running copy lies (a folder named like
  // a macOS bundle included): nothing of ours ever installed a bundle here.
  const fs::path target = home / "bin" / "corvane-host";
  std::optional<fs::path> migrate_home;
  if (!dev) migrate_home = home;

  if (auto r = product::private_dir(home); !r) return base::Error(r.error().chain());

  if (!same_path(*running_exe, target)) {
    if (base::files::is_file(target) && base::files::real_path(target).value_or(fs::path()) != *running_exe) {
      Host installed{target, times};
      auto out = installed.captured({"--version"});
      std::optional<std::string> v;
      if (out && out->success()) v = product::host_version_of_output(base::utf8::decode_lossy(out->out));
      if (v && is_newer_version(*v, version)) {
        std::fputs(fmt::format("note: keeping newer installed Corvane Host ({} > {})\n", *v, version).c_str(),
                   stderr);
        if (!installed.daemon_running()) BASE_TRY(restart_service(installed, migrate_home));
        BASE_TRY(connect_hub(installed, opts));
        std::fputs("Corvane Host is running.\n", stdout);
        std::fflush(stdout);
        return {};
      }
    }
    BASE_TRY(install_copy(*running_exe, target));
  }

  Host installed{target, times};
  BASE_TRY(installed.run({"migrate"}));
  BASE_TRY(restart_service(installed, migrate_home));
  BASE_TRY(connect_hub(installed, opts));
  std::fputs("Corvane Host is running.\n", stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace corvane_host
