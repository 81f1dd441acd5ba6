#include "runner/machine/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <system_error>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files/atomic_write.h"
#include "base/files/env.h"
#include "base/files/unique_fd.h"
#include "base/utf8.h"
#include "runner/config/tool_params.h"
#include "runner/machine/access.h"
#include "runner/machine/executions.h"

namespace runner::machine {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kTextBuffer = 8192;

std::string simple_uuid() {
  std::string id = base::crypto::uuid_v4();
  std::erase(id, '-');
  return id;
}

template <typename T>
base::Result<T> read_params(const json& params, const char* context) {
  auto r = T::from_value(params);
  if (!r.ok()) return base::Error(context, std::move(r).error());
  return std::move(r).value();
}

// The kernel's name for an open descriptor: where it is now, whatever the
// path it was opened by names by then.
base::Result<fs::path> real_path_of(int fd) {
  BASE_ASSIGN_OR_RETURN(fs::path named, base::files::read_link(fmt::format("/proc/self/fd/{}", fd)));
  std::string buf = named.string();
  if (buf.size() >= PATH_MAX) return base::Error("path too long");
  if (!buf.starts_with('/')) return base::make_error("not a file: {}", buf);
  return fs::path(std::move(buf));
}

// The path that reaches what `fd` opened itself, not what a name points at by then.
fs::path through(int fd) { return fs::path(fmt::format("/proc/self/fd/{}", fd)); }

struct OpenFile {
  base::files::UniqueFd fd;
  struct stat st {};
  fs::path real;
};

// Opens a path for reading without ever blocking (a FIFO swapped in), insists
// that what was opened is a regular file and hands it to `opened` before a
// byte is read. A failure to open says "{verb} {path}" when a verb is given.
base::Result<OpenFile> open_regular(const fs::path& path, const OpenedCheck& opened, const char* verb = nullptr) {
  auto failed = [&](int err) {
    if (!verb) return base::Error::from_errno(err);
    return base::Error(fmt::format("{} {}", verb, path.string()), base::Error::from_errno(err));
  };
  OpenFile f;
  f.fd = base::files::open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!f.fd) return failed(errno);
  if (base::files::current_env().fstat(f.fd.get(), &f.st) != 0) return failed(errno);
  if (!S_ISREG(f.st.st_mode)) return base::make_error("not a file: {}", path.string());
  BASE_ASSIGN_OR_RETURN(f.real, real_path_of(f.fd.get()));
  if (opened) BASE_TRY(opened(Opened{f.real, f.st}));
  int flags = ::fcntl(f.fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(f.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return f;
}

// Up to `limit` bytes; the caller tells a longer file by asking one more.
base::Result<std::string> read_up_to(int fd, std::size_t limit) {
  std::string out;
  struct stat st {};
  if (base::files::current_env().fstat(fd, &st) == 0 && st.st_size > 0)
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, limit));
  if (auto ec = base::files::read_to_end(fd, out, limit)) return base::Error::from_errno(ec.value());
  return out;
}

// The folder a file is written into, opened as its existing part resolves
// now; `missing` is what is still to be made below it, outermost first.
struct OpenDir {
  base::files::UniqueFd fd;
  std::vector<fs::path> missing;
};

base::Result<OpenDir> open_existing_dir(const fs::path& dir) {
  OpenDir out;
  fs::path at = dir;
  for (;;) {
    out.fd = base::files::open_file(at, O_PATH | O_DIRECTORY);
    if (out.fd) break;
    int err = errno;
    if (err != ENOENT || !at.has_relative_path() || at.parent_path() == at)
      return base::sys_error(err, "create {}", dir.string());
    out.missing.push_back(at.filename());
    at = at.parent_path();
  }
  std::reverse(out.missing.begin(), out.missing.end());
  return out;
}

// Makes the missing folders below the opened one, each opened without
// following a link (one put there meanwhile is refused, not followed).
base::Result<void> make_missing(OpenDir& dir, const fs::path& shown) {
  for (const auto& name : dir.missing) {
    if (base::files::make_dir_at(dir.fd.get(), name, 0777) != 0 && errno != EEXIST) {
      const int err = errno;
      return base::sys_error(err, "create {}", shown.string());
    }
    auto next = base::files::open_file_at(dir.fd.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!next) return base::sys_error(errno, "create {}", shown.string());
    dir.fd = std::move(next);
  }
  dir.missing.clear();
  return base::ok();
}

base::Result<json> read_text(const fs::path& path, std::uint64_t offset, std::uint64_t limit,
                             const OpenedCheck& opened) {
  BASE_ASSIGN_OR_RETURN(OpenFile f, open_regular(path, opened));
  const base::files::UniqueFd& fd = f.fd;
  const struct stat& st = f.st;

  std::string out;
  std::uint64_t line = 1, lines = 0;
  bool eof = false;
  char buf[kTextBuffer];
  std::size_t pos = 0, len = 0;
  for (;;) {
    if (pos == len) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Error::from_errno(errno);
      }
      if (n == 0) {
        eof = true;
        break;
      }
      pos = 0;
      len = static_cast<std::size_t>(n);
    }
    std::string_view avail(buf + pos, len - pos);
    std::size_t nl = avail.find('\n');
    bool complete = nl != std::string_view::npos;
    std::string_view piece = complete ? avail.substr(0, nl + 1) : avail;
    if (line >= offset) {
      if (lines == limit) break;
      if (out.size() + piece.size() > kMaxTextOutput) {
        std::size_t last = out.rfind('\n');
        if (last == std::string::npos)
          return base::make_error("line {} exceeds the 64 KiB text output limit", line);
        out.resize(last + 1);
        break;
      }
      out.append(piece);
    }
    pos += piece.size();
    if (complete) {
      if (line >= offset) ++lines;
      ++line;
    }
  }
  if (eof && !out.empty() && out.back() != '\n') ++lines;
  if (!base::utf8::valid(out)) {
    std::size_t at = base::utf8::valid_up_to(out);
    return base::Error("file is not UTF-8; use encoding base64",
                       base::make_error("invalid utf-8 sequence at byte {} of the returned text", at));
  }
  json r = json::object();
  r["content"] = std::move(out);
  r["size"] = static_cast<std::uint64_t>(st.st_size);
  r["offset"] = offset;
  r["lines"] = lines;
  r["next_offset"] = eof ? json(nullptr) : json(offset + lines);
  r["truncated"] = !eof;
  return r;
}

base::Result<json> read_base64(const fs::path& path, const OpenedCheck& opened) {
  BASE_ASSIGN_OR_RETURN(OpenFile f, open_regular(path, opened, "read"));
  if (static_cast<std::uint64_t>(f.st.st_size) > kMaxFileBytes)
    return base::make_error("file is larger than {} MB: {}", 100, path.string());
  BASE_ASSIGN_OR_RETURN(std::string bytes, read_up_to(f.fd.get(), kMaxFileBytes + 1));
  if (bytes.size() > kMaxFileBytes) return base::Error("file is larger than 100 MB");
  json r = json::object();
  r["size"] = static_cast<std::uint64_t>(bytes.size());
  r["content_base64"] = base::base64::encode(bytes);
  return r;
}

}  // namespace

base::Result<json> read_file(const json& params, const OpenedCheck& opened) {
  BASE_ASSIGN_OR_RETURN(auto p, read_params<config::ReadParams>(params, "fs.read params"));
  BASE_ASSIGN_OR_RETURN(fs::path path, resolve(p.path));
  // Without an encoding the file is read whole in base64: lines need "utf8".
  if (!p.encoding || *p.encoding == "base64") {
    if (p.offset || p.limit) return base::Error("offset and limit require encoding `utf8`");
    return read_base64(path, opened);
  }
  BASE_ASSIGN_OR_RETURN(auto checked, p.check());
  return read_text(path, checked.offset, checked.limit, opened);
}

base::Result<json> write_file(const json& params, const WriteGuard& guard, const OpenedCheck& target) {
  BASE_ASSIGN_OR_RETURN(auto p, read_params<config::WriteParams>(params, "fs.write params"));
  BASE_ASSIGN_OR_RETURN(fs::path path, resolve(p.path));
  BASE_ASSIGN_OR_RETURN(std::string bytes, p.check());
  WriteHold hold;
  if (guard) {
    BASE_ASSIGN_OR_RETURN(hold, guard(path, bytes.size()));
  }
  BASE_TRY(write_atomic(path, bytes, target));
  hold.commit();
  return json{{"size", static_cast<std::uint64_t>(bytes.size())}};
}

base::Result<json> edit_file(const json& params, const OpenedCheck& opened, const WriteGuard& guard,
                             const OpenedCheck& target) {
  BASE_ASSIGN_OR_RETURN(auto p, read_params<config::EditParams>(params, "fs.edit params"));
  BASE_TRY(p.check());
  BASE_ASSIGN_OR_RETURN(fs::path given, resolve(p.path));
  BASE_ASSIGN_OR_RETURN(OpenFile f, open_regular(given, opened));
  // The file the edit read is the one it replaces, wherever the given path points by then.
  const fs::path& path = f.real;
  if (static_cast<std::uint64_t>(f.st.st_size) > kMaxFileBytes) return base::Error("file is larger than 100 MB");
  BASE_ASSIGN_OR_RETURN(std::string text, read_up_to(f.fd.get(), kMaxFileBytes + 1));
  if (text.size() > kMaxFileBytes) return base::Error("file is larger than 100 MB");
  if (!base::utf8::valid(text))
    return base::Error("file is not UTF-8",
                       base::make_error("invalid utf-8 sequence at byte {}", base::utf8::valid_up_to(text)));
  std::size_t at = text.find(p.old_text);
  if (at == std::string::npos) return base::Error("old_text was not found; read the file again");
  // A second occurrence may overlap the first: look from its second character on.
  std::size_t first_len = 1;
  while (at + first_len < text.size() && (static_cast<unsigned char>(text[at + first_len]) & 0xC0) == 0x80)
    ++first_len;
  if (text.find(p.old_text, at + first_len) != std::string::npos)
    return base::Error("old_text matches more than once; provide more context");
  std::string out;
  out.reserve(text.size() - p.old_text.size() + p.new_text.size());
  out.append(text, 0, at).append(p.new_text).append(text, at + p.old_text.size());
  WriteHold hold;
  if (guard) {
    BASE_ASSIGN_OR_RETURN(hold, guard(path, out.size()));
  }
  BASE_TRY(write_atomic(path, out, target));
  hold.commit();
  return json{{"replacements", 1}, {"size", static_cast<std::uint64_t>(out.size())}};
}

base::Result<json> stat_path(const json& params, const OpenedCheck& opened) {
  BASE_ASSIGN_OR_RETURN(auto p, read_params<config::StatParams>(params, "fs.stat params"));
  BASE_ASSIGN_OR_RETURN(fs::path path, resolve(p.path));
  // Opened (never read) to judge what the path names at this moment.
  base::files::UniqueFd fd = base::files::open_file(path, O_PATH);
  struct stat st {};
  if (fd && base::files::current_env().fstat(fd.get(), &st) == 0) {
    if (opened) {
      BASE_ASSIGN_OR_RETURN(fs::path real, real_path_of(fd.get()));
      BASE_TRY(opened(Opened{std::move(real), st}));
    }
    return json{{"exists", true},
                {"is_dir", S_ISDIR(st.st_mode)},
                {"is_file", S_ISREG(st.st_mode)},
                {"size", static_cast<std::uint64_t>(st.st_size)}};
  }
  int err = errno;
  if (err != ENOENT) return base::sys_error(err, "stat {}", path.string());
  struct stat lst {};
  bool exists = base::files::current_env().stat(path.c_str(), &lst, false) == 0;
  return json{{"exists", exists}, {"is_dir", false}, {"is_file", false}};
}

base::Result<TargetDir> open_target_dir(const fs::path& target, const OpenedCheck& check) {
  fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) return base::Error("path has no parent directory");
  const fs::path file = target.filename();
  BASE_ASSIGN_OR_RETURN(OpenDir dir, open_existing_dir(parent));
  // Judged where it will land: the opened folder's real path, the folders
  // still to be made, the name; and what that name holds now.
  BASE_ASSIGN_OR_RETURN(fs::path real, real_path_of(dir.fd.get()));
  for (const auto& m : dir.missing) real /= m;
  real /= file;
  struct stat st {};
  if (dir.missing.empty() && base::files::current_env().stat_at(dir.fd.get(), file.c_str(), &st, false) != 0) st = {};
  if (check) BASE_TRY(check(Opened{real, st}));
  BASE_TRY(make_missing(dir, parent));
  TargetDir out;
  out.in = through(dir.fd.get());
  out.fd = std::move(dir.fd);
  return out;
}

base::Result<void> write_atomic(const fs::path& target, std::string_view bytes, const OpenedCheck& check) {
  if (bytes.size() > kMaxFileBytes) return base::Error("file is larger than 100 MB");
  BASE_ASSIGN_OR_RETURN(TargetDir dir, open_target_dir(target, check));
  const fs::path file = target.filename();
  std::string name = file.string();
  if (!base::utf8::valid(name)) name = "file";
  const fs::path temp_name = "." + name + ".tavik-" + simple_uuid();
  // The replacement keeps the target's mode; on disk before it replaces the
  // target, so a crash never leaves an empty file in its place.
  struct stat old {};
  mode_t mode = base::files::current_env().stat_at(dir.fd.get(), file.c_str(), &old, false) == 0 && S_ISREG(old.st_mode)
                    ? (old.st_mode & 07777)
                    : 0600;
  auto written = base::files::write_atomic_via(dir.in / file, dir.in / temp_name, bytes, mode);
  if (written.ok()) return base::ok();
  int err = written.error().error.value();
  return base::Error(fmt::format("write {}", target.string()),
                     written.error().step == base::files::WriteFailure::Step::open_temp
                         ? base::sys_error(err, "create {}", (target.parent_path() / temp_name).string())
                         : base::Error::from_errno(err));
}

OpenedCheck hub_file_check(const config::Origin& origin, std::string operation) {
  if (origin.is_local()) return {};
  return [origin, operation = std::move(operation)](const Opened& f) -> base::Result<void> {
    BASE_TRY(check_hub_path(origin, f.real, operation));
    return check_hub_file(origin, f.st, operation);
  };
}

OpenedCheck hub_write_check(const config::Config& cfg, const config::Origin& origin, std::string operation,
                            bool login_time_allowed) {
  if (origin.is_local()) return {};
  return [cfg, origin, login_time_allowed, file = hub_file_check(origin, operation),
          operation](const Opened& f) -> base::Result<void> {
    BASE_TRY(file(f));
    if (login_time_allowed) return base::ok();
    return check_hub_write(cfg, origin, f.real, operation);
  };
}

base::async::BlockingPool& file_pool() {
  static base::async::BlockingPool pool(4);
  return pool;
}

boost::asio::awaitable<base::Result<json>> fs_call(std::string method, json params, config::Config cfg,
                                                   config::Origin origin, std::shared_ptr<WriteBudget> writes) {
  if (auto r = config::method_allowed(cfg, origin, method); !r) co_return std::move(r).error();
  if (!origin.is_local() && method.starts_with("fs.")) {
    auto path = params.is_object() ? params.find("path") : params.end();
    if (path != params.end() && path->is_string()) {
      auto resolved = resolve(path->get_ref<const std::string&>());
      if (!resolved.ok()) co_return std::move(resolved).error();
      if (auto r = check_hub_path(origin, *resolved, method); !r) co_return std::move(r).error();
      if (method == "fs.write" || method == "fs.edit") {
        if (auto r = check_hub_write(cfg, origin, *resolved, method); !r) co_return std::move(r).error();
      }
    }
  }
  if (method == "exec") {
    // A table of its own: the id never meets the daemon's, and dropping the
    // table when the call ends stops a command an abandoned call left running.
    auto ex = co_await boost::asio::this_coro::executor;
    executions::Executions table(ex);
    std::optional<std::string> app;
    if (!origin.is_local()) {
      if (const config::HubLink* link = cfg.hub_for(origin.url)) app = link->app_name;
    }
    co_return co_await table.exec(std::move(params), std::move(app), std::move(origin));
  }
  OpenedCheck opened = hub_file_check(origin, method);
  OpenedCheck target = hub_write_check(cfg, origin, method, false);
  WriteGuard guard;
  if (method == "fs.write" || method == "fs.edit") guard = write_guard(writes, cfg, origin, method);
  std::function<base::Result<json>()> job;
  if (method == "fs.read") job = [&] { return read_file(params, opened); };
  else if (method == "fs.stat") job = [&] { return stat_path(params, opened); };
  else if (method == "fs.edit") job = [&] { return edit_file(params, opened, guard, target); };
  else if (method == "fs.write") job = [&] { return write_file(params, guard, target); };
  if (!job) co_return base::make_error("unknown method `{}`", method);
  co_return co_await file_pool().run(job);
}

}  // namespace runner::machine
