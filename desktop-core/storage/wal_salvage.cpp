#include "desktop-core/storage/wal_salvage.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <system_error>

#include "base/files/env.h"
#include "desktop-core/storage/damage.h"

namespace desktop_core::storage {
namespace fs = std::filesystem;

namespace {

constexpr size_t kHeader = 32;
constexpr size_t kFrameHeader = 24;
constexpr uint32_t kMagicLittle = 0x377f0682;  // checksums of little-endian words
constexpr uint32_t kVersion = 3007000;
// A log this large is not read into memory for a salvage (the store
// checkpoints its log at about 4 MiB).
constexpr size_t kMaxLog = size_t{64} << 20;

uint32_t be32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

void put_be32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}

using Sum = std::array<uint32_t, 2>;

// SQLite's log checksum over `n` bytes (a multiple of 8), words in the order `magic` names.
Sum checksum(std::string_view data, size_t at, size_t n, Sum s, bool big_endian) {
  auto word = [&](size_t i) {
    if (big_endian) return be32(data, i);
    auto b = [&](size_t k) { return uint32_t(static_cast<unsigned char>(data[i + k])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
  };
  for (size_t i = at; i + 8 <= at + n; i += 8) {
    s[0] += word(i) + s[1];
    s[1] += word(i + 4) + s[0];
  }
  return s;
}

std::optional<std::string> read_whole(const fs::path& p, size_t limit) {
  base::files::UniqueFd fd = base::files::open_file(p, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  std::string out;
  if (base::files::read_to_end(fd.get(), out, limit + 1) || out.size() > limit) return std::nullopt;
  return out;
}

// The page size the database's own header names, none when it names none.
std::optional<uint32_t> db_page_size(const fs::path& db) {
  base::files::UniqueFd fd = base::files::open_file(db, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  std::array<unsigned char, 100> h{};
  if (base::files::read_some(fd.get(), h.data(), h.size()) != ssize_t(h.size())) return std::nullopt;
  uint32_t size = uint32_t(h[16]) << 8 | h[17];
  if (size == 1) size = 65536;
  if (size < 512 || size > 65536 || (size & (size - 1))) return std::nullopt;
  return size;
}

// What the log's index (the -shm file) says was committed when the last writer
// stopped: the generation's salts as the log writes them, and the frames up to
// the last commit. SQLite updates it after each commit's frames are written, so
// a writer killed while writing a frame leaves it naming the frames before.
struct Committed {
  std::string salts;  // 8 bytes, as in the log's header
  uint32_t frames = 0;
};

// The index's header, when it reads: two copies of 48 bytes, the second written
// first, each with a checksum of its first 40 bytes in this machine's byte order.
std::optional<Committed> committed_frames(const fs::path& db) {
  base::files::UniqueFd fd = base::files::open_file(path_with_suffix(db, "-shm"), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  std::string h(96, '\0');
  if (base::files::read_some(fd.get(), h.data(), h.size()) != ssize_t(h.size())) return std::nullopt;
  auto native32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, h.data() + at, 4);
    return v;
  };
  for (size_t at : {size_t{48}, size_t{0}}) {
    bool init = h[at + 12] == 1;
    bool little = std::endian::native == std::endian::little;
    Sum sum = checksum(h, at, 40, {0, 0}, !little);
    if (!init || sum[0] != native32(at + 40) || sum[1] != native32(at + 44)) continue;
    return Committed{h.substr(at + 32, 8), native32(at + 16)};
  }
  return std::nullopt;
}

struct Scan {
  std::string log;      // the log as it should read: every frame of this generation, checksums made again
  std::string reason;   // empty: the log was whole
  bool complete = true;
};

bool header_sound(std::string_view log) {
  if (log.size() < kHeader) return false;
  uint32_t magic = be32(log, 0);
  if ((magic & ~1u) != kMagicLittle || be32(log, 4) != kVersion) return false;
  Sum s = checksum(log, 0, 24, {0, 0}, magic & 1);
  return s[0] == be32(log, 24) && s[1] == be32(log, 28);
}

Scan scan(std::string_view log, uint32_t db_page, const std::optional<Committed>& committed) {
  Scan out;
  bool sound = header_sound(log);
  // The database's own page size: a damaged header may name another.
  const uint32_t page = db_page;
  const size_t frame = kFrameHeader + page;
  size_t frames = (log.size() - kHeader) / frame;
  if (frames == 0) return out;  // a header alone holds nothing
  bool big = sound && (be32(log, 0) & 1);
  // The generation's salts: the header's, or the first frame's when the header is damaged.
  uint32_t salt1 = sound ? be32(log, 16) : be32(log, kHeader + 8);
  uint32_t salt2 = sound ? be32(log, 20) : be32(log, kHeader + 12);
  if (!sound) out.reason = "the log's header does not read";
  // The last frame of this generation: a frame of another one after it is older.
  size_t last = 0;
  for (size_t i = 0; i < frames; ++i) {
    size_t at = kHeader + i * frame;
    if (be32(log, at + 8) == salt1 && be32(log, at + 12) == salt2) last = i + 1;
  }
  if (last == 0) return out;
  // The checksum chain as written: where it breaks SQLite stops reading.
  Sum was = sound ? Sum{be32(log, 24), be32(log, 28)} : Sum{0, 0};
  size_t whole = 0;  // the frames SQLite reads, from the first
  for (; whole < last; ++whole) {
    size_t at = kHeader + whole * frame;
    was = checksum(log, at, 8, was, big);
    was = checksum(log, at + kFrameHeader, page, was, big);
    if (was[0] != be32(log, at + 16) || was[1] != be32(log, at + 20) || be32(log, at + 8) != salt1 ||
        be32(log, at + 12) != salt2) {
      if (out.reason.empty()) out.reason = "frame " + std::to_string(whole + 1) + " of the log does not read";
      break;
    }
  }
  // A log ending inside a frame was cut, or its writer was killed between the
  // frame's header and its page (SQLite writes them apart).
  if ((log.size() - kHeader) % frame != 0 && last == frames) {
    if (out.reason.empty()) out.reason = "the log ends inside a frame";
    out.complete = false;
  }
  if (out.reason.empty()) return out;
  // A writer killed mid-frame leaves a broken last frame that no commit was
  // answered for: SQLite drops it, as it should. Only frames the index counts
  // as committed and the log no longer holds whole are damage.
  if (sound && committed && committed->salts == log.substr(16, 8) && whole >= committed->frames) return Scan{};
  // The copy: every frame of this generation, its checksums made again.
  std::string fixed(log.substr(0, kHeader + last * frame));
  put_be32(fixed, 0, kMagicLittle);
  put_be32(fixed, 4, kVersion);
  put_be32(fixed, 8, page);
  put_be32(fixed, 16, salt1);
  put_be32(fixed, 20, salt2);
  Sum s = checksum(fixed, 0, 24, {0, 0}, false);
  put_be32(fixed, 24, s[0]);
  put_be32(fixed, 28, s[1]);
  for (size_t i = 0; i < last; ++i) {
    size_t at = kHeader + i * frame;
    put_be32(fixed, at + 8, salt1);
    put_be32(fixed, at + 12, salt2);
    s = checksum(fixed, at, 8, s, false);
    s = checksum(fixed, at + kFrameHeader, page, s, false);
    put_be32(fixed, at + 16, s[0]);
    put_be32(fixed, at + 20, s[1]);
  }
  out.log = std::move(fixed);
  return out;
}

}  // namespace

std::optional<WalSalvage> salvage_damaged_wal(const fs::path& db) {
  fs::path wal = path_with_suffix(db, "-wal");
  auto info = base::files::file_info(wal);
  if (!info.ok() || info->size <= kHeader) return std::nullopt;
  auto page = db_page_size(db);
  if (!page) return std::nullopt;
  auto log = read_whole(wal, kMaxLog);
  if (!log) return std::nullopt;
  Scan found = scan(*log, *page, committed_frames(db));
  if (found.reason.empty()) return std::nullopt;
  WalSalvage out;
  out.copy = path_with_suffix(db, ".salvage");
  out.reason = found.reason;
  out.complete = found.complete;
  remove_salvage(out);
  // The copy is read only (never checkpointed), so it may share the file.
  if (base::files::current_env().link(db.c_str(), out.copy.c_str()) != 0 &&
      !base::files::copy_file(db, out.copy, 0600).ok())
    return std::nullopt;
  base::files::UniqueFd fd =
      base::files::open_file(path_with_suffix(out.copy, "-wal"), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!fd || base::files::write_all(fd.get(), found.log)) {
    remove_salvage(out);
    return std::nullopt;
  }
  return out;
}

void remove_salvage(const WalSalvage& s) {
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    (void)base::files::remove_path(path_with_suffix(s.copy, suffix));
  }
}

}  // namespace desktop_core::storage
