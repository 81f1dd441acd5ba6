#pragma once
// A streaming zip writer on zlib: entries are deflated (level 6) as they are
// written, each followed by a data descriptor, so nothing is held in memory but
// the current buffers and the central directory's list. Regular files 0644,
// made on Unix, stamped with one DOS date and time.
//
// Thread safety: one writer per thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop-core/telemetry/daily_log.h"

namespace desktop_core::telemetry::diagnostics {

class ZipWriter {
 public:
  // Writes to `fd` (not owned), from its current position 0.
  ZipWriter(int fd, const UtcTime& mtime, int level = 6);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Ends the entry being written, if any, and starts `name`.
  base::Result<void> begin_entry(std::string_view name);
  base::Result<void> write(std::string_view bytes);
  // Ends the last entry and writes the central directory.
  base::Result<void> finish();

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
  };
  base::Result<void> end_entry();
  base::Result<void> deflate_some(int flush);
  base::Result<void> out(std::string_view bytes);
  base::Result<void> flush_out();

  struct Z;
  std::unique_ptr<Z> z_;
  int fd_;
  int level_;
  uint16_t dos_time_ = 0, dos_date_ = 0;
  uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  bool open_ = false;
  std::string buf_;
  std::string zbuf_;
};

}  // namespace desktop_core::telemetry::diagnostics
