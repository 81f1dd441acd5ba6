/*
 * Installs, removes and queries the daemon's autostart. The public entry points hand over to the
 * brand's own `autostart` when it has one, and otherwise manage a systemd user unit. For the unit,
 * `unit_path` decides where the file lives, `unit_text` what it says, and `systemctl` makes the
 * manager act on it. The unit also sets a marker variable, by which a running process later
 * recognises that it was started as this service.
 */
#include "runner/service/service.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files/env.h"
#include "base/files/atomic_write.h"
#include "base/home.h"
#include "base/utf8.h"
#include "platform/services/run_tool.h"
#include "runner/brand/brand.h"
#include "runner/client/client.h"
#include "runner/config/home.h"

namespace runner::service {

namespace fs = std::filesystem;

namespace {

// Unset and non-UTF-8 values both come back empty, so callers treat them alike.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v && base::utf8::valid(v) ? std::string(v) : std::string();
}

// Resolves the link to a real path, because the unit needs a program path that holds outside this
// process.
base::Result<fs::path> running_exe() {
  auto p = base::files::real_path("/proc/self/exe");
  if (!p) return base::Error("find this program", base::Error::from_errno(p.error().os_error()));
  return p;
}

// For example, `a%b"c` becomes `"a%%b\"c"`.
std::string quoted_unit_word(std::string_view s) {
  // systemd splits ExecStart at blanks and reads quotes and backslashes; "%" is a specifier.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// For settings that take the rest of the line, so no quotes are added. Newlines are dropped
// because one would end the setting and start another line of the unit.
std::string unit_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    if (c == '\n') continue;
    out += c;
  }
  return out;
}

platform::services::ToolResult systemctl(std::initializer_list<std::string> args) {
  platform::services::ToolRun run;
  run.argv = {"systemctl", "--user"};
  for (const auto& a : args) run.argv.push_back(a);
  auto r = platform::services::run_tool(run);
  if (!r) {
    platform::services::ToolResult failed;
    // A tool that could not be run is reported as exit code 127, so callers check one kind of
    // result; `install_unit` tells this case apart by the code.
    failed.code = 127;
    failed.err = fmt::format("{}", r.error());
    return failed;
  }
  return std::move(*r);
}

}  // namespace

// The user's service manager answers a plain query; a missing systemctl or a
// missing session bus does not. (`enable` alone proves nothing: it only makes
// a link and succeeds with no manager running.)
bool user_manager_answers() { return systemctl({"show-environment"}).success(); }

// For the systemd unit a file on disk is not enough: without a manager that answers, nothing would
// start the daemon again.
bool restarts_the_daemon() {
  const auto& b = runner::brand::get();
  if (b.autostart) return is_installed();
  return unit_installed() && user_manager_answers();
}

// Each `Environment` assignment is quoted as a whole, so a blank in PATH does not split it.
// `Restart=always` brings the daemon back after a clean exit too, two seconds later.
std::string unit_text(std::string_view label, std::string_view display_name, std::string_view exe,
                      std::string_view path, std::string_view log) {
  return fmt::format(
      "[Unit]\n"
      "Description={0}\n"
      "\n"
      "[Service]\n"
      "ExecStart={1} daemon\n"
      "Environment={2}\n"
      "Environment={3}\n"
      "StandardOutput=append:{4}\n"
      "StandardError=append:{4}\n"
      "Restart=always\n"
      "RestartSec=2\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      unit_value(display_name), quoted_unit_word(exe), quoted_unit_word(fmt::format("PATH={}", path)),
      quoted_unit_word(fmt::format("{}={}", kServiceMarker, label)), unit_value(log));
}

std::optional<fs::path> unit_path() {
  std::string xdg = env_text("XDG_CONFIG_HOME");
  fs::path base_dir;
  // A relative XDG_CONFIG_HOME is ignored and `~/.config` used instead. With no home directory
  // either, there is no path to give.
  if (!xdg.empty() && fs::path(xdg).is_absolute()) {
    base_dir = xdg;
  } else {
    auto home = base::user_home();
    if (!home) return std::nullopt;
    base_dir = *home / ".config";
  }
  return base_dir / "systemd/user" / runner::brand::get().systemd_unit;
}

base::Result<void> install() {
  const auto& b = runner::brand::get();
  if (b.autostart) return b.autostart->install();
  return install_unit();
}

base::Result<void> uninstall() {
  const auto& b = runner::brand::get();
  if (b.autostart) return b.autostart->uninstall();
  return uninstall_unit();
}

bool is_installed() {
  const auto& b = runner::brand::get();
  if (b.autostart) return b.autostart->status();
  return unit_installed();
}

// Everything that can fail locally (paths, log, unit file) comes before the service manager is
// asked to do anything. Running it again rewrites the unit and restarts the daemon.
base::Result<void> install_unit() {
  const auto& b = runner::brand::get();
  auto file = unit_path();
  if (!file)
    return base::make_error("autostart needs a home directory for its systemd user unit; run `{} start` instead",
                            brand::command());
  BASE_ASSIGN_OR_RETURN(fs::path exe, running_exe());
  // The PATH of the installing process is fixed in the unit, since a service does not inherit the
  // user's shell environment.
  std::string path = env_text("PATH");
  BASE_TRY(runner::config::create_private_dirs(runner::config::home()));
  {
    // Opened only to prove that it can be; the block drops the handle at once, and a failure
    // returns before the unit is written.
    BASE_ASSIGN_OR_RETURN(auto log, runner::config::open_log());
  }
  if (auto made = base::files::make_dirs(file->parent_path()); !made)
    return base::Error(fmt::format("create {}", file->parent_path().string()),
                       base::Error::from_errno(made.error().os_error()));
  std::string text = unit_text(b.service_label, b.display_name, exe.string(), path,
                               runner::config::log_path().string());
  if (auto w = base::files::write_atomic(*file, text, 0644); !w.ok())
    return base::Error(fmt::format("write {}", file->string()), base::Error::from_errno(w.error().error.value()));
  if (!user_manager_answers()) {
    // No user manager here (a container, CI, a login without a session bus):
    // the unit stays written and linked for the next login, and the daemon runs now.
    (void)systemctl({"enable", b.systemd_unit});
    BASE_TRY(runner::client::spawn_detached_daemon());
    std::fputs(fmt::format("autostart installed ({}); no user service manager answered, so the daemon was "
                           "started directly\n",
                           file->string())
                   .c_str(),
               stdout);
    std::fflush(stdout);
    return {};
  }
  // The manager must reread its units before the next calls, or it could act on an older text of
  // this one.
  systemctl({"daemon-reload"});
  auto enabled = systemctl({"enable", b.systemd_unit});
  if (!enabled.success()) {
    if (enabled.code == 127) return base::Error("systemctl", base::Error(enabled.err));
    return base::make_error("systemctl enable failed: {}", base::utf8::decode_lossy(enabled.err));
  }
  // `restart` also starts a stopped unit, and makes a daemon that is already running take up the
  // new text.
  auto restarted = systemctl({"restart", b.systemd_unit});
  if (!restarted.success())
    return base::make_error("systemctl restart failed: {}", base::utf8::decode_lossy(restarted.err));
  std::fputs(fmt::format("autostart installed ({})\n", file->string()).c_str(), stdout);
  std::fflush(stdout);
  return {};
}

base::Result<void> uninstall_unit() {
  const auto& b = runner::brand::get();
  auto file = unit_path();
  // Without a unit path there can be no unit to remove, so this counts as success, as does a
  // missing file below.
  if (!file) return {};
  if (!base::files::path_exists(*file)) {
    std::fputs("autostart not installed\n", stdout);
    std::fflush(stdout);
    return {};
  }
  // Comes before the file is removed, while systemd can still read the unit's `[Install]` section;
  // `--now` stops the running daemon as well.
  systemctl({"disable", "--now", b.systemd_unit});
  if (auto removed = base::files::remove_path(*file); !removed)
    return base::Error(fmt::format("remove {}", file->string()), base::Error::from_errno(removed.error().os_error()));
  // Makes the manager drop its loaded copy of the deleted unit.
  systemctl({"daemon-reload"});
  std::fputs("autostart removed\n", stdout);
  std::fflush(stdout);
  return {};
}

bool unit_installed() {
  auto file = unit_path();
  return file && base::files::path_exists(*file);
}

// The marker must equal this brand's label, so another brand's service does not match. A match
// still depends on autostart being installed now: a daemon whose unit was since removed gets
// false.
bool runs_this_process() {
  // Units written before the marker had its own name carry the older one.
  for (const char* name : {kServiceMarker, kOlderServiceMarker}) {
    const char* v = std::getenv(name);
    if (v && base::utf8::valid(v) && v == runner::brand::get().service_label) return is_installed();
  }
  return false;
}

// Only builds the command text; nothing is run here.
std::string kickstart_command() {
  return fmt::format("systemctl --user restart {}", runner::brand::get().systemd_unit);
}

}  // namespace runner::service
