/*
 * Checks that a requested file may be shown from the local workspaces folder, then asks the
 * desktop to show it. The path is judged twice, first as written and then after links are
 * resolved, because each form can hide what the other reveals. Only the resolved path is passed to
 * the file manager or, if that fails, used to find the folder to open. A refusal comes back as a
 * permission error, a path that is not there as a not-found error.
 */
#include "desktop-core/host_control/reveal.h"

#include <algorithm>
#include <array>

#include "base/files/env.h"
#include "base/percent.h"
#include "base/utf8.h"

namespace desktop_core::host_control {

namespace fs = std::filesystem;

namespace {

// Entries are lower case and have no dot, because is_blocked_executable looks up the extension in
// that form.
constexpr std::array<std::string_view, 15> kBlocked = {"sh",  "app", "zsh", "exe",  "bat",  "cmd",     "ps1",     "msi",
                                                       "vbs", "dmg", "pkg", "bash", "scpt", "command", "workflow"};

Error denied(std::string code, std::string message) {
  return Error::with_category(ErrorCategory::kPermission, std::move(code), std::move(message), false);
}
Error missing(std::string code, std::string message) {
  return Error::with_category(ErrorCategory::kNotFound, std::move(code), std::move(message), false);
}

// Only unreserved characters and '/' are left as written, so no comma, quote
// or space reaches dbus-send's reading of its arguments.
std::string file_uri(const fs::path& file) {
  std::string out = "file://";
  for (const auto& part : file) {
    if (part == "/") continue;
    out += '/';
    out += base::percent::encode_component(part.string());
  }
  return out;
}

// Compares whole components, not characters, so "/w/ab" is not below "/w/a". A path equal to the
// root counts as below it; check_workspace_subpath then turns that case away.
bool below(const fs::path& p, const fs::path& root) {
  auto a = p.begin();
  for (auto b = root.begin(); b != root.end(); ++b, ++a) {
    if (b->empty()) continue;
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

}  // namespace

bool is_blocked_executable(const fs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // A name whose only dot is the first character, such as ".sh", has no extension by this rule.
  // Only the last dot counts, so "a.txt.sh" is judged by "sh".
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!base::utf8::valid(ext)) return false;
  // Trimming and lower-casing make "run.SH " match "sh".
  std::string e(base::utf8::trim(ext));
  if (e.empty()) return false;
  for (auto& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(kBlocked.begin(), kBlocked.end(), e) != kBlocked.end();
}

Result<void> check_workspace_subpath(const fs::path& rel) {
  std::size_t n = 0;
  for (const auto& c : rel) {
    (void)c;
    ++n;
  }
  // "notes.txt" has one component and is refused, while "agent/notes.txt" has two and passes. The
  // count comes first, so "..", being a single component, gets this message and "../x" gets the
  // next one.
  if (n < 2) return denied("permission_denied", "workspace file must reside inside an agent workspace subfolder");
  if (rel.has_root_path()) return denied("permission_denied", "hidden files and parent directory traversals are forbidden");
  for (const auto& c : rel) {
    std::string s = c.string();
    // A trailing slash yields an empty last component, so "agent/dir/" is refused here as well.
    if (s.empty() || s == "." || s == ".." || s[0] == '.')
      return denied("permission_denied", "hidden files and parent directory traversals are forbidden");
  }
  return Result<void>();
}

Result<fs::path> resolve_workspace_file(std::string_view computer_id, const std::vector<std::string>& local_ids,
                                        const fs::path& workspaces_dir, std::string_view file_path) {
  std::string id(base::utf8::trim(computer_id));
  // An empty id is refused even if the local list happens to contain an empty entry.
  if (id.empty() || std::find(local_ids.begin(), local_ids.end(), id) == local_ids.end())
    return denied("wrong_computer", "workspace file belongs to a different computer and cannot be revealed locally");
  fs::path given{std::string(file_path)};
  if (is_blocked_executable(given))
    return denied("executable_extension_blocked",
                  "revealing or launching executable scripts/installers is blocked by security policy");
  // The path as written is checked before it is resolved, since resolving would remove the
  // evidence: "agent/../other/f" loses its "..", and a hidden link disappears behind its target. A
  // path written outside the folder is not refused yet, because it may reach the folder through a
  // link.
  if (below(given, workspaces_dir)) {
    if (auto r = check_workspace_subpath(given.lexically_relative(workspaces_dir)); !r.ok()) return r.error();
  }
  // The root is resolved too. If the workspaces folder is itself reached through a link, a
  // resolved file would not compare as below the unresolved root.
  auto real_root = base::files::real_path(workspaces_dir);
  if (!real_root.ok()) return missing("workspace_root_missing", "local Corvane workspaces directory does not exist");
  const fs::path& root = *real_root;
  auto real_file = base::files::real_path(given);
  if (!real_file.ok())
    return missing("workspace_file_missing", "target file is unavailable in the local Corvane workspace");
  const fs::path& file = *real_file;
  // This catches a link inside the workspace that points outside it.
  if (!below(file, root))
    return denied("permission_denied", "only files inside the local Corvane workspace directory can be revealed");
  fs::path rel = file.lexically_relative(root);
  if (rel.empty()) return denied("permission_denied", "path escaped workspace root");
  // Repeated on the resolved path, where a plainly named link may lead into a hidden folder or to
  // a file directly under the root.
  if (auto r = check_workspace_subpath(rel); !r.ok()) return r.error();
  if (!base::files::is_file(file)) return missing("workspace_file_missing", "target path is not a regular file");
  // A link named "notes.txt" passes the first extension check, but its target "run.sh" is stopped
  // here.
  if (is_blocked_executable(file))
    return denied("executable_extension_blocked", "target resolves to a blocked executable or installer suffix");
  return file;
}

Result<fs::path> reveal_workspace_file(const PlatformTools& tools, std::string_view computer_id,
                                       const std::vector<std::string>& local_ids, const fs::path& workspaces_dir,
                                       std::string_view file_path) {
  auto file = resolve_workspace_file(computer_id, local_ids, workspaces_dir, file_path);
  if (!file.ok()) return file;
  auto failed = [](std::string m) {
    return Error::with_category(ErrorCategory::kInternal, "reveal_failed", std::move(m), false);
  };
  // With --print-reply, dbus-send waits for the answer, so its exit status tells whether the call
  // succeeded. The reply timeout of 5000 ms is shorter than the default tool limit of 15 seconds,
  // so an unanswered call normally ends by itself before the runner stops it.
  auto shown = run_with_timeout(tools.dbus_send,
                                {"--session", "--print-reply", "--reply-timeout=5000",
                                 "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                 "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(*file), "string:"},
                                ChildLimits{tools.tool_limit});
  // A failed start, a timeout and a non-zero exit all lead to the folder fallback.
  if (shown && shown->status == 0) return file;
  // No file manager on the bus: its folder, never the file, which would run it.
  auto opened = run_with_timeout(tools.folder_opener, {file->parent_path().string()}, ChildLimits{tools.tool_limit});
  // An empty result means the opener did not start or ran past its limit, so there is no exit
  // status to report, unlike in the next case.
  if (!opened) return failed("io error: the folder's opener did not run to its end");
  if (opened->status != 0)
    return failed("system error: no file manager answered on the session bus, and " +
                  tools.folder_opener.filename().string() + " exited with " + std::to_string(opened->status));
  return file;
}

}  // namespace desktop_core::host_control
