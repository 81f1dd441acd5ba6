#pragma once
// The rule of the two doors: product code outside base/ reaches the file
// system only through base/files/env.h and the time only through
// base/clock.h, so a test can fail any file step or run any wait in virtual
// time. A raw call is a std::filesystem operation, a file stream or fopen, a
// global ::open / ::rename / ::unlink / ::mkdir / ::stat ...; a read of a
// std::chrono clock, ::time, clock_gettime, gettimeofday; an Asio timer; a
// sleep of the thread. Comments, strings and tests/ and fuzz/ folders are not
// checked.
#include <filesystem>
#include <string>
#include <vector>

namespace corvane_testing::tree {

enum class RawKind { file, clock };

struct RawCall {
  std::string file;  // relative to the root
  int line;
  RawKind kind;
  std::string call;  // "std::filesystem::rename", "steady_clock::now", ...
};

// The raw calls in one C++ text (file "" and lines from 1).
std::vector<RawCall> raw_calls_in(const std::string& text);

// The raw calls of every product file under `root` outside base/.
std::vector<RawCall> raw_calls(const std::filesystem::path& root);

// A file ("a/b.cpp"), a folder's own files ("a/") or a folder and all below it
// ("a") allowed raw calls of one kind (only `call` when given), and why.
struct RawException {
  const char* path;
  RawKind kind;
  const char* call;  // nullptr: any call of the kind
  const char* reason;
};

// The calls no exception covers, and the exceptions that cover none (a list
// that names what is done already is no longer true).
struct RawReport {
  std::vector<RawCall> refused;
  std::vector<const RawException*> stale;
};
RawReport check_raw_calls(const std::vector<RawCall>& calls, const std::vector<RawException>& exceptions);

}  // namespace corvane_testing::tree
