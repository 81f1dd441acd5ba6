#pragma once
// A child process started with posix_spawn: the command (program, arguments,
// environment changes, working directory, standard streams, own process
// group, kill-on-drop) and the running child with its pipes as Asio
// descriptors and an asynchronous wait on a pidfd.
//
// A `Child` is used by one task at a time. Dropping a kill-on-drop child that
// is still running sends SIGKILL to it alone and reaps it in the background.
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error.h"

namespace tavik::agents {

enum class Stdio { Inherit, Null, Pipe };

class Command {
 public:
  Command() = default;
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string a) {
    args_.push_back(std::move(a));
    return *this;
  }
  Command& args(const std::vector<std::string>& more) {
    args_.insert(args_.end(), more.begin(), more.end());
    return *this;
  }
  Command& env(const std::string& name, std::string value) {
    env_[name] = std::move(value);
    return *this;
  }
  Command& env_remove(const std::string& name) {
    env_[name] = std::nullopt;
    return *this;
  }
  // Starts from an empty environment instead of the host's.
  Command& env_clear() {
    clear_env_ = true;
    env_.clear();
    return *this;
  }
  Command& cwd(std::string dir) {
    cwd_ = std::move(dir);
    return *this;
  }
  Command& stdin_(Stdio s) { in_ = s; return *this; }
  Command& stdout_(Stdio s) { out_ = s; return *this; }
  Command& stderr_(Stdio s) { err_ = s; return *this; }
  Command& process_group(bool on) { pgroup_ = on; return *this; }
  Command& kill_on_drop(bool on) { kill_on_drop_ = on; return *this; }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  // The value the child will see: a change made here, else the host's.
  std::optional<std::string> env_value(const std::string& name) const;
  // Whether this command changes (sets or removes) `name`.
  bool env_changed(const std::string& name) const { return env_.count(name) != 0; }
  // The child's whole environment as NAME=VALUE entries.
  std::vector<std::string> environment() const;
  const std::optional<std::string>& working_dir() const { return cwd_; }
  bool new_process_group() const { return pgroup_; }
  bool kills_on_drop() const { return kill_on_drop_; }
  Stdio stdin_mode() const { return in_; }
  Stdio stdout_mode() const { return out_; }
  Stdio stderr_mode() const { return err_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::map<std::string, std::optional<std::string>> env_;
  bool clear_env_ = false;
  std::optional<std::string> cwd_;
  Stdio in_ = Stdio::Inherit, out_ = Stdio::Inherit, err_ = Stdio::Inherit;
  bool pgroup_ = false;
  bool kill_on_drop_ = false;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // else killed by `signal`
  int code = 0;
  int signal = 0;
  bool core_dumped = false;
  bool success() const { return exited && code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)" (+ " (core dumped)").
  std::string to_string() const;
};

using Pipe = boost::asio::posix::stream_descriptor;

class Child {
 public:
  // Starts `cmd`. The error is the system's (no context added).
  static base::Result<Child> spawn(const boost::asio::any_io_executor& ex, const Command& cmd);

  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  // The pid while the child has not been reaped.
  std::optional<pid_t> id() const;
  std::unique_ptr<Pipe> take_stdin() { return std::move(stdin_); }
  std::unique_ptr<Pipe> take_stdout() { return std::move(stdout_); }
  std::unique_ptr<Pipe> take_stderr() { return std::move(stderr_); }

  // Completes when the child has ended, without reaping it (its pid stays
  // reserved). Cancellable.
  boost::asio::awaitable<void> exited();
  // Waits for the end and reaps the child; repeated calls give the same status.
  boost::asio::awaitable<base::Result<ExitStatus>> wait();
  // Reaps the child if it has ended.
  std::optional<ExitStatus> try_wait();
  // SIGKILL to the child alone; an error once it has been reaped.
  base::Result<void> kill();

 private:
  void drop();
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool kill_on_drop_ = false;
  ExitStatus status_;
  std::unique_ptr<Pipe> pidfd_;
  std::unique_ptr<Pipe> stdin_, stdout_, stderr_;
};

// Signal name for the exit status text ("SIGKILL"), or "unknown".
const char* signal_name(int sig);

}  // namespace tavik::agents
