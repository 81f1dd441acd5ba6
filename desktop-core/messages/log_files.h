#pragma once
// The daily log files ("corvane-<date>.log") of a log directory, for the
// diagnostics archive. Entries that cannot be read are passed over.
#include <chrono>
#include <filesystem>
#include <vector>

namespace desktop_core::messages {

struct LogFile {
  std::filesystem::path path;
  std::chrono::system_clock::time_point modified;
};

// The regular files of `dir` named "corvane-*.log" (case-sensitive, never
// through a link), by name; none when it cannot be listed.
std::vector<LogFile> log_files_in(const std::filesystem::path& dir);

}  // namespace desktop_core::messages
