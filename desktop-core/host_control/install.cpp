/*
 * Decides whether the host carried in the package should replace the one installed in the home,
 * and runs the carried copy's own setup to do it. An update goes through fixed stages: find the
 * carried copy, check its SHA-256, ask both copies for their version, then defer or install. The
 * checksum stage has to stay ahead of the version stage, because asking for a version already
 * executes the file. Child processes go through one runner, which reports a failed start and a
 * timeout as the same empty result.
 */
#include "desktop-core/host_control/install.h"

#include <fcntl.h>

#include <cerrno>
#include <thread>

#include "base/crypto.h"
#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/utf8.h"
#include "platform/services/run_tool.h"
#include "desktop-core/kernel/log.h"

namespace desktop_core::host_control {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallTarget = "desktop_core::host_control::install";
constexpr std::string_view kControllerTarget = "desktop_core::host_control::controller";

// The result is copied into a new string while the decoded temporary is still alive, so no view of
// it outlives this expression.
std::string trimmed(const std::string& s) { return std::string(base::utf8::trim(base::utf8::decode_lossy(s))); }

Error host_error(std::string code, std::string message) {
  return Error::with_category(ErrorCategory::kHost, std::move(code), std::move(message), true);
}

}  // namespace

std::optional<ChildOutput> run_with_timeout(const fs::path& program, const std::vector<std::string>& args,
                                            ChildLimits limits) {
  platform::services::ToolRun run;
  run.argv = {program.string()};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.timeout = limits.limit;
  run.max_output = limits.max_bytes;
  auto r = platform::services::run_tool(run);
  // A timeout discards whatever the child had printed, so callers cannot tell it from a child that
  // never started.
  if (!r || r->timed_out) return std::nullopt;
  ChildOutput result;
  // A child ended by SIGTERM (15) reports 143, which callers treat like any other non-zero status.
  result.status = r->code ? *r->code : 128 + r->signal;
  result.out = std::move(r->out);
  result.err = std::move(r->err);
  return result;
}

std::optional<CarriedHost> carried_host(const PlatformTools& t) {
  // Only the host file is looked for here. A missing checksum file still yields a carried host and
  // surfaces later as an error from matches_checksum.
  if (t.packaged_host.empty() || !base::files::is_file(t.packaged_host)) return std::nullopt;
  return CarriedHost{t.packaged_host, t.packaged_checksum};
}

std::optional<fs::path> carried_host_executable(const PlatformTools& t) {
  auto c = carried_host(t);
  if (!c) return std::nullopt;
  return c->exe;
}

Result<bool> matches_checksum(const fs::path& exe, const fs::path& checksum) {
  auto fail = [](std::string what) { return host_error("host_bundle_unreadable", std::move(what)); };
  auto head = base::files::read_file(checksum, 128);
  if (!head.ok()) return fail("cannot read " + checksum.string());
  auto word_end = head->find_first_of(" \t\r\n");
  // Without white space word_end is npos and the whole text is taken. A file that starts with a
  // space gives an empty word, which the length test below rejects.
  std::string want = head->substr(0, word_end);
  bool hex = want.size() == 64 && want.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex) return fail(checksum.string() + " holds no SHA-256");
  base::files::UniqueFd in = base::files::open_file(exe, O_RDONLY);
  if (!in) return fail("cannot read " + exe.string());
  base::crypto::Sha256 h;
  // Hashing in pieces of 65536 bytes keeps memory use the same whatever the size of the
  // executable.
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = base::files::read_some(in.get(), buf.data(), buf.size());
    // Stopping on a read error matters: hashing only the bytes read so far would report a mismatch
    // instead of an unreadable file.
    if (n < 0) return fail("cannot read " + exe.string());
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return base::crypto::constant_time_equal(h.finish_hex(), want);
}

std::optional<product::HostVersion> read_version(const fs::path& exe, const PlatformTools& t) {
  // This runs the executable, so the carried copy must have passed its checksum before it gets
  // here.
  auto r = run_with_timeout(exe, {"--version"}, ChildLimits{t.tool_limit});
  if (!r || r->status != 0) return std::nullopt;
  auto word = product::host_version_of_output(base::utf8::decode_lossy(r->out));
  if (!word) return std::nullopt;
  return product::host_version(*word);
}

namespace {

// Why the carried copy may not run, or none: it must match the package's checksum.
std::optional<std::string> refusal(const CarriedHost& carried) {
  auto same = matches_checksum(carried.exe, carried.checksum);
  if (!same.ok()) return "no checksum to check the carried one against: " + same.error().message;
  if (!*same) return "the carried one does not match its checksum in " + carried.checksum.string();
  return std::nullopt;
}

// The host installed in the home: the packaged host's copy in "bin".
std::optional<fs::path> installed_host(const PlatformTools& t) {
  fs::path exe = t.home / "bin" / "corvane-host";
  if (base::files::is_file(exe)) return exe;
  return std::nullopt;
}

}  // namespace

Result<UpdateResult> update_host(const PlatformTools& t, bool force, bool busy) {
  UpdateResult res;
  auto found = carried_host(t);
  if (!found) return res;
  auto installed = installed_host(t);
  // With no installed copy, only `force` leads to a first install. It does not override the
  // version comparison further down.
  if (!installed && !force) return res;

  // Nothing of the carried copy runs before it is checked.
  if (auto why = refusal(*found)) {
    // A refused copy is a warning on an unchanged result, not an error, and nothing has been
    // executed at this point.
    std::string w = "host: not updating Corvane Host: " + *why;
    warn(kInstallTarget, "{}", w);
    res.warnings.push_back(w);
    return res;
  }
  const fs::path& carried = found->exe;

  auto carried_version = read_version(carried, t);
  if (!carried_version) return host_error("host_bundle_unreadable", "cannot read the carried Corvane Host's version");
  if (installed) {
    auto v = read_version(*installed, t);
    // A newer installed host is kept, so an update never downgrades. If its version cannot be
    // read, `v` is empty, both tests fail and the carried copy replaces it.
    if (v && *v > *carried_version) return res;
    if (v && *v == *carried_version) {
      // A development desktop rebuilt from its tree carries a host of the same
      // version but other bytes: that one replaces the installed copy.
      auto same = matches_checksum(*installed, found->checksum);
      bool dev_rebuild = t.dev && same.ok() && !*same;
      if (!dev_rebuild) return res;
    }
    // Asked only once a replacement is due, so kDeferred means an update is waiting. A first
    // install skips this, having no installed copy to replace.
    if (busy) {
      res.outcome = InstallOutcome::kDeferred;
      return res;
    }
  }
  std::vector<std::string> args = {"setup"};
  if (t.dev) args.push_back("--rename");
  auto r = run_with_timeout(carried, args, ChildLimits{t.setup_limit});
  if (!r) return host_error("host_install_failed", "cannot install Corvane Host");
  if (r->status != 0) return host_error("host_install_failed", "Corvane Host setup failed: " + trimmed(r->err));
  // Text on standard error with exit status 0 does not fail the install; it is passed on as a
  // warning.
  if (auto e = trimmed(r->err); !e.empty()) {
    std::string w = "host: Corvane Host setup: " + e;
    warn(kInstallTarget, "{}", w);
    res.warnings.push_back(w);
  }
  log(LogLevel::kInfo, kControllerTarget, "host: installed the carried Corvane Host");
  res.outcome = InstallOutcome::kInstalled;
  return res;
}

}  // namespace desktop_core::host_control
