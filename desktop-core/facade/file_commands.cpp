/*
 * Saves attachments to disk, prepares quick look previews and uploads one attachment. Both
 * download commands check their parameters and end in `fetch_to`, which fetches through the media
 * gateway into a temporary file beside the destination and renames it at the end, so a broken
 * download never appears under the final name. File writes run as jobs on the blocking pool,
 * awaited one after another; they share the descriptor through an `OpenFile`. Uploading takes
 * another way: it builds a file description and hands it to the transfer layer.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/crypto.h"
#include "base/files/destination.h"
#include "base/files/env.h"
#include "base/utf8.h"
#include "desktop-core/kernel/args.h"
#include "desktop-core/net/upload_outcome.h"
#include "desktop-core/facade/commands.h"
#include "desktop-core/facade/helpers.h"
#include "desktop-core/facade/services.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/log.h"
#include "desktop-core/kernel/request.h"
#include "desktop-core/kernel/scope.h"
#include "desktop-core/kernel/time.h"
#include "desktop-core/net/preview_path.h"

namespace desktop_core::facade::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Accepts the known attachment prefixes and gives none for other URLs, so a caller cannot have an
// arbitrary address fetched. The first two forms pass unchanged.
std::optional<std::string> attachment_url(const std::string& url) {
  static constexpr std::string_view kMedia = "/_media/files/";
  static constexpr std::string_view kApp = "app://corvane/_media/files/";
  static constexpr std::string_view kApi = "/api/app/files/";
  if (url.starts_with(kMedia) || url.starts_with(kApp)) return url;
  // The API form is rewritten to the media form: "/api/app/files/a1?x=2" becomes
  // "/_media/files/a1?x=2", with the query kept.
  if (url.starts_with(kApi)) return std::string(kMedia) + url.substr(kApi.size());
  return std::nullopt;
}

// An absolute path whose last component (a trailing "/" ignored) names a file.
std::optional<fs::path> download_target(const std::string& dest) {
  if (dest.empty() || dest.front() != '/') return std::nullopt;
  // "/tmp/a.pdf/" is cut to "/tmp/a.pdf". A lone "/" is kept by the size check and then fails
  // below, because its file name is empty.
  std::string trimmed = dest;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  fs::path p(trimmed);
  std::string name = p.filename().string();
  if (name.empty() || name == ".." || name == "." || !base::utf8::valid(name)) return std::nullopt;
  return p;
}

// The temporary file beside the destination; removed unless the download got through.
struct TempGuard {
  // Set before the file is created, so each early return after that point goes through the
  // cleanup.
  fs::path path;
  bool armed = true;
  ~TempGuard() {
    if (!armed) return;
    (void)base::files::remove_path(path);
  }
};

// Must be called right after the failing call and on the same thread: `errno` is per thread, and a
// later call may overwrite it.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The temporary file while it is written; closed when the last holder lets go.
struct OpenFile {
  // -1 means not open. Whoever closes the descriptor by hand must put -1 back, or the destructor
  // closes the number a second time.
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Blocking: writes the piece whole; an error's text or none.
std::optional<std::string> write_all(int fd, const std::string& piece) {
  if (auto ec = base::files::write_all(fd, piece)) return "write: " + ec.message();
  return std::nullopt;
}

// Downloads one attachment to `dest`. The order matters: URL and path are checked before any
// request, the temporary file is created only after the fetch has answered, and the destination is
// touched by the final rename alone. An empty result means the file is in place.
asio::awaitable<Result<void>> fetch_to(std::shared_ptr<Core> core, std::shared_ptr<scope::AccountScope> s,
                                       std::string url, fs::path dest, std::optional<std::string> workspace) {
  auto normal = attachment_url(url);
  if (!normal)
    co_return Error::validation("invalid_download_url", "only Corvane attachment files can be downloaded");
  auto target = download_target(dest.string());
  if (!target) co_return Error::validation("invalid_download_path", "the save path is not a file path");
  // Before anything is fetched or written, and again before the rename.
  if (auto r = base::files::check_replaceable(*target); !r)
    co_return Error::validation("invalid_download_path", fmt::format("{:#}", r.error()));
  auto& services = *core->services();
  if (!services.requests || !services.media) co_return unavailable("the media gateway");
  auto pool = core->shared()->deps.pool;
  std::string uuid = new_uuid_string();  // its first 8 characters are the simple form's
  // For "report.pdf" the name looks like ".report.pdf.1a2b3c4d.download". It lies in the
  // destination's own directory, so the rename does not have to move data to another place, and
  // the random part keeps parallel downloads of one file apart.
  TempGuard guard{target->parent_path() / ("." + target->filename().string() + "." + uuid.substr(0, 8) + ".download")};
  auto fetched = co_await net::media_gateway::fetch(*services.requests, s, services.media, *normal, std::nullopt,
                                                    std::nullopt, workspace);
  if (!fetched.ok()) co_return std::move(fetched).error();
  // The file work runs on the blocking pool one step at a time; a streamed
  // body is written chunk by chunk as it arrives, so its size never sits in memory.
  auto file = std::make_shared<OpenFile>();
  fs::path temp = guard.path;
  fs::path final_path = *target;
  auto platform = services.platform;
  auto open = [file, temp]() -> std::optional<std::string> {
    // `O_EXCL` refuses a name that already exists and `O_NOFOLLOW` a symbolic link in its place.
    // The process umask narrows the 0666. `release` hands the descriptor over to `OpenFile`, which
    // closes it from here on.
    file->fd = base::files::open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666).release();
    if (file->fd < 0) return errno_text("create");
    return std::nullopt;
  };
  std::optional<Error> failed;
  auto opened = pool->run(open);
  if (auto e = co_await std::move(opened)) failed = download_write_error(*e);
  // The gateway may answer with a whole body or with a stream; a whole body is moved into the job
  // and written in one piece.
  if (!failed && fetched->body) {
    auto piece = [file, body = std::move(*fetched->body)] { return write_all(file->fd, body); };
    auto job = pool->run(piece);
    if (auto e = co_await std::move(job)) failed = download_write_error(*e);
  }
  // Each write is awaited before the next read, so chunks land in order. An empty chunk marks the
  // end of the stream, and a failed write ends the loop through `failed`.
  while (!failed && fetched->stream) {
    auto chunk = co_await fetched->stream->read_some();
    if (!chunk.ok()) {
      // The server's side broke off: not a file error, and not logged as one.
      co_return Error::with_category(ErrorCategory::kNetwork, "download_failed", chunk.failure().message, true);
    }
    if (chunk.value().empty()) break;
    auto piece = [file, bytes = std::move(chunk).value()] { return write_all(file->fd, bytes); };
    auto job = pool->run(piece);
    if (auto e = co_await std::move(job)) failed = download_write_error(*e);
  }
  // "/_media/files/a1?x=2" gives "/_media/files/a1". Without "?" or "#" the search gives `npos`
  // and the whole string is kept.
  if (!failed) {
    // Where it came from, noted as a browser notes it: the attachment's path alone.
    std::string origin = normal->substr(0, normal->find_first_of("?#"));
    // The last steps form one job, so they run in sequence on the pool and the first error skips
    // those after it, including the rename.
    auto finish = [file, temp, final_path, platform, origin]() -> std::optional<Error> {
      // Flushed before the rename, so the final name does not appear ahead of its data.
      if (auto ec = base::files::sync_fd(file->fd)) return download_write_error("flush: " + ec.message());
      ::close(file->fd);
      // Keeps the destructor from closing the number again; by then it could belong to another
      // file.
      file->fd = -1;
      if (platform) {
        // The mark is set on the temporary file, so the download already carries it when it takes
        // its final name. If marking fails, the download fails.
        auto q = platform->mark_downloaded(temp, origin);
        if (!q) return from_base(q.error(), ErrorCategory::kInternal, "quarantine_failed");  // the code callers know
      }
      // The transfer may have taken long, and the destination can have changed since the first
      // check.
      if (auto r = base::files::check_replaceable(final_path); !r)
        return Error::validation("invalid_download_path", fmt::format("{:#}", r.error()));
      if (base::files::rename_file(temp, final_path) != 0) return download_write_error(errno_text("rename"));
      return std::nullopt;
    };
    auto job = pool->run(finish);
    failed = co_await std::move(job);
  }
  if (failed) {
    if (failed->code != "download_failed") warn("desktop_core", "download failed: {}", failed->message);
    co_return std::move(*failed);
  }
  // Reached only after the rename, when the temporary name no longer exists. The returns above
  // leave the guard armed.
  guard.armed = false;
  co_return Result<void>{};
}

// The caller's own workspace wins; otherwise it is the one its window shows in this scope, which
// may be none.
std::optional<std::string> system_workspace(const scope::AccountScope& s, const CallerContext& caller) {
  if (caller.workspaceId) return caller.workspaceId;
  return s.workspace_of_window(caller.windowId);
}

}  // namespace

Outcome download_attachment(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto sr = core->shared()->require_scope(caller);
  if (!sr.ok()) co_return std::move(sr).error();
  auto s = *sr;
  auto url = args::required_str(params, "url", "url");
  if (!url.ok()) co_return std::move(url).error();
  auto dest = args::required_str(params, "destPath", "dest_path");
  if (!dest.ok()) co_return std::move(dest).error();
  auto done = co_await fetch_to(core, s, *url, fs::path(*dest), system_workspace(*s, caller));
  if (!done.ok()) co_return std::move(done).error();
  co_return CallResult{s->current_rev(), Json{{"savedPath", *dest}}};
}

// Answers the path of a local preview copy and downloads the attachment only when that path does
// not exist yet.
Outcome quick_look_attachment(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto sr = core->shared()->require_scope(caller);
  if (!sr.ok()) co_return std::move(sr).error();
  auto s = *sr;
  auto url = args::required_str(params, "url", "url");
  if (!url.ok()) co_return std::move(url).error();
  auto name = args::required_str(params, "name", "name");
  if (!name.ok()) co_return std::move(name).error();
  // The clock gives milliseconds; the division turns them into whole seconds.
  auto path = net::media_gateway::preview_path(core->kernel()->previews_dir(), s->account_key, *url, *name,
                                               now_ms(*core->shared()->deps.clock) / 1000);
  if (!path.ok()) co_return std::move(path).error();
  if (base::files::path_exists(*path)) co_return CallResult{s->current_rev(), Json{{"path", path->string()}}};
  fs::path dir = path->has_parent_path() ? path->parent_path() : core->kernel()->previews_dir();
  // `fetch_to` creates its temporary file in this directory, and opening a file does not create
  // missing parents.
  auto mk = [dir]() -> std::optional<std::string> {
    if (auto r = base::files::make_dirs(dir); !r.ok()) return r.error().root().message();
    return std::nullopt;
  };
  auto job = core->shared()->deps.pool->run(mk);
  auto made = co_await std::move(job);
  if (made) co_return download_write_error(*made);
  auto done = co_await fetch_to(core, s, *url, *path, system_workspace(*s, caller));
  if (!done.ok()) co_return std::move(done).error();
  co_return CallResult{s->current_rev(), Json{{"path", path->string()}}};
}

// Uploads a single attachment, given as a path or as bytes, and answers with the transfer layer's
// result for it.
Outcome transfer_upload(std::shared_ptr<Core> core, const CallerContext& caller, const Json& params) {
  auto sr = core->shared()->require_scope(caller);
  if (!sr.ok()) co_return std::move(sr).error();
  auto s = *sr;
  auto ws = args::workspace_id(caller, params, s.get());
  if (!ws.ok()) co_return std::move(ws).error();
  std::optional<Json> target;
  // A `target` that is not an object is treated like a missing one.
  if (const Json* t = param(params, "target"); t && t->is_object()) target = *t;
  auto file = args::attachment(params);
  if (!file.ok()) co_return std::move(file).error();
  auto& services = *core->services();
  if (!services.requests || !services.uploads) co_return unavailable("uploads");
  net::transfer::FileToUpload f;
  f.descriptor = Json{{"name", file->name}, {"type", file->mime_type}, {"size", file->size_bytes}};
  f.attachment.content_type = file->mime_type;
  if (auto* p = std::get_if<args::AttachmentPath>(&file->source))
    f.attachment.path = p->path;
  else if (auto* c = std::get_if<args::AttachmentContent>(&file->source); c && c->bytes)
    f.attachment.bytes = *c->bytes;
  std::vector<net::transfer::FileToUpload> files;
  files.push_back(std::move(f));
  auto up = co_await net::transfer::upload_attachments(services.uploads, *services.requests, s, *ws, std::move(files),
                                                       target, std::nullopt);
  if (!up.ok()) co_return std::move(up).error();
  // Two layers can fail here: the outer result says whether there is an outcome at all, the inner
  // one whether the upload itself succeeded. Hence the two checks and the double dereference
  // below.
  auto outcome = upload_result_or_error(net::storage::kept_outcome(*up));
  if (!outcome.ok()) co_return std::move(outcome).error();
  if (!outcome->ok()) co_return std::move(*outcome).error();
  co_return CallResult{s->current_rev(), std::move(**outcome)};
}

}  // namespace desktop_core::facade::commands
