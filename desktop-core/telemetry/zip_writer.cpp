#include "desktop-core/telemetry/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/files/env.h"
#include "base/files/unique_fd.h"

namespace desktop_core::telemetry::diagnostics {

namespace {

constexpr zip_uint32_t kUnixFile0644 = 0100644u << 16;
// One entry's producer as libzip reads it: a piece handed out in as many reads as libzip asks.
struct Pull {
  ZipWriter::Producer produce;
  std::optional<base::Error>* failure;  // the writer's: the first producer error
  std::string piece;
  size_t at = 0;
  bool done = false;
  zip_error_t error{};
};

zip_int64_t pull(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* p = static_cast<Pull*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) return -1;
      zip_stat_init(static_cast<zip_stat_t*>(data));
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_READ: {
      while (p->at == p->piece.size() && !p->done) {
        p->piece.clear();
        p->at = 0;
        auto r = p->produce(p->piece);
        if (!r) {
          if (!*p->failure) *p->failure = std::move(r).error();
          zip_error_set(&p->error, ZIP_ER_READ, 0);
          return -1;
        }
        if (p->piece.empty()) p->done = true;
      }
      size_t n = std::min<size_t>(len, p->piece.size() - p->at);
      std::memcpy(data, p->piece.data() + p->at, n);
      p->at += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&p->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&p->error);
      delete p;
      return 0;
    default:
      zip_error_set(&p->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Where libzip writes the archive: a file opened through the file layer, so
// its writes and syncs are the ones tests can make fail. libzip seeks back to
// patch headers, so the sink follows the descriptor's own offset.
struct Sink {
  base::files::UniqueFd fd;
  std::optional<base::Error>* failure;
  zip_error_t error{};
};

zip_int64_t sink_failed(Sink* s, int code, int err, std::string_view what) {
  if (!*s->failure) *s->failure = base::sys_error(err, "{}", what);
  zip_error_set(&s->error, code, err);
  return -1;
}

zip_int64_t sink(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<Sink*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
                                            ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                                            ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
    case ZIP_SOURCE_STAT:
      // A new archive: nothing to read back.
      zip_error_set(&s->error, ZIP_ER_READ, ENOENT);
      return -1;
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_COMMIT_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_WRITE: {
      if (auto ec = base::files::write_all(s->fd.get(), {static_cast<const char*>(data), static_cast<size_t>(len)}))
        return sink_failed(s, ZIP_ER_WRITE, ec.value(), "write archive");
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* a = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &s->error);
      if (!a) return -1;
      if (base::files::current_env().lseek(s->fd.get(), a->offset, a->whence) < 0)
        return sink_failed(s, ZIP_ER_SEEK, errno, "seek archive");
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      off_t at = base::files::current_env().lseek(s->fd.get(), 0, SEEK_CUR);
      if (at < 0) return sink_failed(s, ZIP_ER_TELL, errno, "seek archive");
      return at;
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE: zip_error_fini(&s->error); return 0;
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

struct ZipWriter::State {
  zip_t* z = nullptr;
  int level = 6;
  zip_uint16_t dos_time = 0, dos_date = 0;
  std::optional<base::Error> failure;
  std::filesystem::path path;
  Sink out;
  bool done = false;
  ~State() {
    if (z) zip_discard(z);
    if (!done) (void)base::files::remove_path(path);
  }
};

ZipWriter::ZipWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

base::Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path, const UtcTime& t, int level) {
  auto s = std::make_unique<State>();
  s->level = level;
  if (t.year < 1980 || t.year > 2107) {
    s->dos_date = (1 << 5) | 1;  // 1980-01-01 00:00:00
    s->dos_time = 0;
  } else {
    s->dos_date = static_cast<zip_uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
    s->dos_time = static_cast<zip_uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
  }
  s->out.fd = base::files::open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!s->out.fd) {
    s->done = true;  // not ours to remove
    return base::sys_error(errno, "create {}", path.string());
  }
  s->path = path;
  s->out.failure = &s->failure;
  zip_error_init(&s->out.error);
  zip_error_t e;
  zip_error_init(&e);
  zip_source_t* src = zip_source_function_create(sink, &s->out, &e);
  if (src) s->z = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &e);
  if (!s->z) {
    if (src) zip_source_free(src);
    std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    return base::make_error("create {}: {}", path.string(), why);
  }
  zip_error_fini(&e);
  return ZipWriter(std::move(s));
}

base::Result<void> ZipWriter::add(std::string_view name, Producer produce) {
  if (name.size() > 0xffff) return base::make_error("entry name too long");
  auto* p = new Pull{std::move(produce), &s_->failure};
  zip_error_init(&p->error);
  zip_error_t e;
  zip_error_init(&e);
  zip_source_t* src = zip_source_function_create(pull, p, &e);
  if (!src) {
    zip_error_fini(&p->error);
    delete p;
    std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    return base::make_error("archive entry {}: {}", name, why);
  }
  zip_error_fini(&e);
  std::string n(name);
  zip_int64_t idx = zip_file_add(s_->z, n.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return base::make_error("archive entry {}: {}", name, zip_strerror(s_->z));
  }
  auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(s_->z, i, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(s_->level)) != 0 ||
      zip_file_set_dostime(s_->z, i, s_->dos_time, s_->dos_date, 0) != 0 ||
      zip_file_set_external_attributes(s_->z, i, 0, ZIP_OPSYS_UNIX, kUnixFile0644) != 0)
    return base::make_error("archive entry {}: {}", name, zip_strerror(s_->z));
  return base::ok();
}

base::Result<void> ZipWriter::finish() {
  if (zip_close(s_->z) != 0) {
    if (s_->failure) return std::move(*s_->failure);
    return base::make_error("write archive: {}", zip_strerror(s_->z));
  }
  s_->z = nullptr;
  if (auto ec = base::files::sync_fd(s_->out.fd.get())) return base::sys_error(ec.value(), "sync {}", s_->path.string());
  if (s_->out.fd.reset() != 0) return base::sys_error(errno, "close {}", s_->path.string());
  s_->done = true;
  return base::ok();
}

}  // namespace desktop_core::telemetry::diagnostics
