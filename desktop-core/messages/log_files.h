#pragma once
// The daily log files ("corvane-<date>.log") of a log directory, for the
// diagnostics archive. Entries that cannot be read are passed over.
#include <chrono>
#include <filesystem>
#include <optional>

namespace desktop_core::messages {

struct LogFile {
  std::filesystem::path path;
  std::chrono::system_clock::time_point modified;
};

// The next regular file of the listing named "corvane-*.log" (case-sensitive,
// never through a link), or none at the end. Listing order is the platform's.
std::optional<LogFile> next_log_file(std::filesystem::directory_iterator& listing);

}  // namespace desktop_core::messages
