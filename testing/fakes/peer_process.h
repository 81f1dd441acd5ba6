// A child process for tests that talk to an agent CLI over its standard streams:
// lines in, lines out, stderr collected in the background, bounded waits, and the
// whole process group killed when the value goes away.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane_testing {

struct PeerSpec {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::string cwd;                // empty: inherit
};

class PeerProcess {
 public:
  // Throws std::runtime_error when the process cannot be started.
  explicit PeerProcess(const PeerSpec& spec);
  ~PeerProcess();  // kills the process group and reaps
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int pid() const;
  // Writes the text and a "\n"; false when the child closed its input.
  bool write_line(const std::string& line);
  bool write_json(const nlohmann::json& value) { return write_line(value.dump()); }
  void close_stdin();

  // The next stdout line (without "\n"), or nullopt at end of output or timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Reads JSON lines until one satisfies `match`; non-JSON lines are skipped.
  // Every line read is appended to transcript().
  std::optional<nlohmann::json> read_json_until(const std::function<bool(const nlohmann::json&)>& match,
                                                std::chrono::milliseconds timeout);
  const std::vector<std::string>& transcript() const;

  std::string stderr_text() const;
  // Exit status (128+signal when killed), or nullopt while it still runs at the deadline.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill_group();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The current environment, with the given "NAME=value" entries set (replacing
// any of the same name) and the names in `unset` removed.
std::vector<std::string> environment_with(const std::vector<std::string>& set,
                                          const std::vector<std::string>& unset = {});

}  // namespace corvane_testing
