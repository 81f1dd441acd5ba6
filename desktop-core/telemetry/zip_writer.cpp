#include "desktop-core/telemetry/zip_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "base/files/env.h"

namespace desktop_core::telemetry::diagnostics {

namespace {

constexpr size_t kOutBuffer = 256 * 1024;
constexpr size_t kZBuffer = 64 * 1024;

void le16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& s, uint32_t v) {
  for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

// Version made by: Unix (3), zip format 2.0; needed to extract: 2.0.
constexpr uint16_t kMadeBy = (3 << 8) | 20;
constexpr uint16_t kNeeded = 20;
constexpr uint16_t kFlags = 0x0008 | 0x0800;  // data descriptor follows; names are UTF-8
constexpr uint32_t kUnixFile0644 = (0100644u << 16);

}  // namespace

struct ZipWriter::Z {
  z_stream s{};
  bool init = false;
  ~Z() {
    if (init) deflateEnd(&s);
  }
};

ZipWriter::ZipWriter(int fd, const UtcTime& t, int level) : z_(std::make_unique<Z>()), fd_(fd), level_(level) {
  if (t.year < 1980 || t.year > 2107) {
    dos_date_ = (1 << 5) | 1;  // 1980-01-01 00:00:00
    dos_time_ = 0;
  } else {
    dos_date_ = static_cast<uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
    dos_time_ = static_cast<uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
  }
  buf_.reserve(kOutBuffer);
  zbuf_.resize(kZBuffer);
}

ZipWriter::~ZipWriter() = default;

namespace {
base::Result<void> write_raw(int fd, std::string_view s) {
  if (auto ec = base::files::write_all(fd, s)) return base::sys_error(ec.value(), "write archive");
  return base::ok();
}
}  // namespace

base::Result<void> ZipWriter::flush_out() {
  BASE_TRY(write_raw(fd_, buf_));
  buf_.clear();
  return base::ok();
}

base::Result<void> ZipWriter::out(std::string_view bytes) {
  offset_ += bytes.size();
  if (buf_.size() + bytes.size() > kOutBuffer) BASE_TRY(flush_out());
  if (bytes.size() >= kOutBuffer) return write_raw(fd_, bytes);
  buf_.append(bytes);
  return base::ok();
}

base::Result<void> ZipWriter::begin_entry(std::string_view name) {
  if (open_) BASE_TRY(end_entry());
  if (name.size() > 0xffff) return base::make_error("entry name too long");
  Entry e;
  e.name = std::string(name);
  e.offset = offset_;
  std::string h;
  le32(h, 0x04034b50);
  le16(h, kNeeded);
  le16(h, kFlags);
  le16(h, 8);
  le16(h, dos_time_);
  le16(h, dos_date_);
  le32(h, 0);  // crc, sizes: in the descriptor
  le32(h, 0);
  le32(h, 0);
  le16(h, static_cast<uint16_t>(name.size()));
  le16(h, 0);
  h.append(name);
  BASE_TRY(out(h));
  entries_.push_back(std::move(e));
  if (z_->init) deflateEnd(&z_->s);
  z_->s = z_stream{};
  if (deflateInit2(&z_->s, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    z_->init = false;
    return base::make_error("deflate could not start");
  }
  z_->init = true;
  open_ = true;
  return base::ok();
}

base::Result<void> ZipWriter::deflate_some(int flush) {
  Entry& e = entries_.back();
  for (;;) {
    z_->s.next_out = reinterpret_cast<Bytef*>(zbuf_.data());
    z_->s.avail_out = static_cast<uInt>(zbuf_.size());
    int rc = deflate(&z_->s, flush);
    if (rc == Z_STREAM_ERROR) return base::make_error("deflate failed");
    size_t have = zbuf_.size() - z_->s.avail_out;
    if (have) {
      e.compressed += have;
      BASE_TRY(out(std::string_view(zbuf_.data(), have)));
    }
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return base::ok();
    } else if (z_->s.avail_in == 0 && z_->s.avail_out != 0) {
      return base::ok();
    }
  }
}

base::Result<void> ZipWriter::write(std::string_view bytes) {
  if (!open_) return base::make_error("no archive entry is open");
  Entry& e = entries_.back();
  e.size += bytes.size();
  e.crc = static_cast<uint32_t>(crc32_z(e.crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  while (!bytes.empty()) {
    size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    z_->s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z_->s.avail_in = static_cast<uInt>(n);
    BASE_TRY(deflate_some(Z_NO_FLUSH));
    bytes.remove_prefix(n);
  }
  return base::ok();
}

base::Result<void> ZipWriter::end_entry() {
  z_->s.next_in = nullptr;
  z_->s.avail_in = 0;
  BASE_TRY(deflate_some(Z_FINISH));
  open_ = false;
  const Entry& e = entries_.back();
  if (e.size > 0xffffffffull || e.compressed > 0xffffffffull || offset_ > 0xffffffffull)
    return base::make_error("archive too large");
  std::string d;
  le32(d, 0x08074b50);
  le32(d, e.crc);
  le32(d, static_cast<uint32_t>(e.compressed));
  le32(d, static_cast<uint32_t>(e.size));
  return out(d);
}

base::Result<void> ZipWriter::finish() {
  if (open_) BASE_TRY(end_entry());
  if (entries_.size() > 0xffff) return base::make_error("too many archive entries");
  uint64_t cd_start = offset_;
  for (const Entry& e : entries_) {
    std::string c;
    le32(c, 0x02014b50);
    le16(c, kMadeBy);
    le16(c, kNeeded);
    le16(c, kFlags);
    le16(c, 8);
    le16(c, dos_time_);
    le16(c, dos_date_);
    le32(c, e.crc);
    le32(c, static_cast<uint32_t>(e.compressed));
    le32(c, static_cast<uint32_t>(e.size));
    le16(c, static_cast<uint16_t>(e.name.size()));
    le16(c, 0);  // extra
    le16(c, 0);  // comment
    le16(c, 0);  // disk
    le16(c, 0);  // internal attributes
    le32(c, kUnixFile0644);
    le32(c, static_cast<uint32_t>(e.offset));
    c.append(e.name);
    BASE_TRY(out(c));
  }
  uint64_t cd_size = offset_ - cd_start;
  if (offset_ > 0xffffffffull) return base::make_error("archive too large");
  std::string end;
  le32(end, 0x06054b50);
  le16(end, 0);
  le16(end, 0);
  le16(end, static_cast<uint16_t>(entries_.size()));
  le16(end, static_cast<uint16_t>(entries_.size()));
  le32(end, static_cast<uint32_t>(cd_size));
  le32(end, static_cast<uint32_t>(cd_start));
  le16(end, 0);
  BASE_TRY(out(end));
  return flush_out();
}

}  // namespace desktop_core::telemetry::diagnostics
