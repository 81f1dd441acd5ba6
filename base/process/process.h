#pragma once
// Child processes, the one way this code base starts one: argv, an
// environment built on purpose (this process's with keys set or removed, or a
// cleared one), working directory, optionally a process group or a session of
// its own, optionally tied to this process's life; standard streams as pipes,
// a given descriptor, inherited, or /dev/null; asynchronous or blocking wait
// for exit; signals to the child or its whole group.
//
//   base::process::Command cmd("/bin/sh");
//   cmd.args({"-c", "echo hi"}).stdout_to(Stdio::kPipe).new_process_group().kill_on_drop();
//   BASE_ASSIGN_OR_RETURN(auto child, base::process::spawn(ex, cmd));
//   auto out = child.take_stdout();              // asio::posix::stream_descriptor
//   auto status = co_await child.wait();         // Result<ExitStatus>
//
// `wait_exited()` waits for the end WITHOUT reaping: the dead child keeps its
// pid (and group id) reserved, so its group and tree can still be signalled
// with no risk of hitting a process that reused the pid; `wait()` reaps.
//
// Waiting uses a pidfd per child (Linux 5.3+) and reaps only that child, so
// many children can be awaited at once and no one else's exit status is taken.
// Once a child is reaped its pid is never signalled again (pid reuse).
// Dropping a `Child` that was not reaped reaps it in the background; with
// `kill_on_drop` it is first sent SIGKILL (the child only, not its group).
//
// Every pipe end the parent keeps is close-on-exec, so concurrent spawns do
// not leak each other's pipes, and the child gets nothing beyond its standard
// streams: every descriptor from 3 up is closed in it before the exec. Every
// signal disposition (an ignored SIGPIPE included) and the signal mask are
// reset to defaults in the child.
//
// `die_with_parent`: the child gets SIGKILL when this process ends, however it
// ends (kill -9 included). Such children are started from one thread that
// lives as long as the process, since the kernel ties the signal to the
// starting thread, not the process.
//
// Blocking use (no executor): `spawn(cmd)`, then `take_*_fd`, `wait_for` and
// `wait_blocking`. A Child dropped unreaped is reaped in the background.
//
// Thread safety: `Command` is a value. A `Child` may be shared by tasks on
// different threads for `id`, `signal`, `kill` and `wait` (state is locked);
// each taken pipe belongs to whoever took it.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error.h"
#include "base/files/unique_fd.h"

namespace base::process {

enum class Stdio { kInherit, kPipe, kNull };

using Pipe = boost::asio::posix::stream_descriptor;

class Command {
 public:
  // `program`: a path, or a name looked up in the child's PATH.
  explicit Command(std::string program);

  Command& arg(std::string a);
  Command& args(const std::vector<std::string>& more);
  // argv[0] as the child sees it (default: the program as given).
  Command& arg0(std::string a);
  Command& env(const std::string& key, std::string value);
  Command& env_remove(const std::string& key);
  // Start from an empty environment instead of this process's.
  Command& env_clear();
  Command& cwd(std::string dir);
  Command& stdin_from(Stdio s);
  Command& stdout_to(Stdio s);
  Command& stderr_to(Stdio s);
  // The child leads a new process group whose id is its pid.
  Command& new_process_group(bool on = true);
  // The child leads a new session (and group): no controlling terminal, so job
  // control of the terminal this process runs in never stops it.
  Command& new_session(bool on = true);
  // SIGKILL to the child when this process ends.
  Command& die_with_parent(bool on = true);
  Command& kill_on_drop(bool on = true);
  // Runs the program under a holder of `owner` (base/process/holder.h): what
  // it leaves running stays known as `owner`'s, whatever it changes.
  Command& held_for(std::string owner);
  // `fd` becomes the child's stream (dup'ed at spawn; the caller keeps its own).
  Command& stdin_from_fd(int fd);
  Command& stdout_to_fd(int fd);
  Command& stderr_to_fd(int fd);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  // The environment the child will get, "KEY=VALUE" each.
  std::vector<std::string> environment() const;
  // The value of `key` the child will see: one set here, else this process's.
  std::optional<std::string> env_value(const std::string& key) const;
  const std::optional<std::string>& working_dir() const { return cwd_; }
  bool creates_process_group() const { return new_group_ || new_session_; }
  bool creates_session() const { return new_session_; }
  bool dies_with_parent() const { return die_with_parent_; }
  bool kills_on_drop() const { return kill_on_drop_; }
  const std::optional<std::string>& holder_owner() const { return holder_owner_; }

 private:
  friend class Spawner;
  std::string program_;
  std::optional<std::string> arg0_;
  std::vector<std::string> args_;
  bool env_clear_ = false;
  std::map<std::string, std::string> env_set_;
  std::set<std::string> env_remove_;
  std::optional<std::string> cwd_;
  Stdio stdin_ = Stdio::kInherit, stdout_ = Stdio::kInherit, stderr_ = Stdio::kInherit;
  int fds_[3] = {-1, -1, -1};  // given descriptors, in place of the Stdio mode
  bool new_group_ = false;
  bool new_session_ = false;
  bool die_with_parent_ = false;
  bool kill_on_drop_ = false;
  std::optional<std::string> holder_owner_;
};

struct ExitStatus {
  std::optional<int> code;  // set when the process exited
  int signal = 0;           // set when a signal ended it
  bool core_dumped = false;

  bool success() const { return code && *code == 0; }
  // "exit status: 1", or "signal: 9 (SIGKILL)" with " (core dumped)" when it left a core.
  std::string to_string() const;
  static ExitStatus from_wait_status(int status);
};

class Child {
 public:
  struct State;
  Child() = default;
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept;
  ~Child();

  // The pid, or nothing once the child has been reaped.
  std::optional<pid_t> id() const;
  // The pid the child had, reaped or not.
  pid_t pid() const;
  bool in_own_group() const;

  // Pipes, when the command asked for them; each can be taken once.
  std::optional<Pipe> take_stdin();
  std::optional<Pipe> take_stdout();
  std::optional<Pipe> take_stderr();
  // The same pipes as plain descriptors, for blocking use; invalid when absent or taken.
  base::files::UniqueFd take_stdin_fd();
  base::files::UniqueFd take_stdout_fd();
  base::files::UniqueFd take_stderr_fd();

  // Completes once the child has ended, without reaping it: until `wait` or
  // `try_wait` reaps it, its pid and group id stay reserved. At once when it
  // was reaped already. Cancellable; the child is not touched then.
  boost::asio::awaitable<void> wait_exited();
  // A handle that sees the same exit without owning the child: a reader of the
  // child's output ends with it while someone else keeps the child.
  class ExitWatch {
   public:
    // As `wait_exited` of the child; at once for a handle of no child.
    boost::asio::awaitable<void> wait_exited() const;

   private:
    friend class Child;
    std::shared_ptr<State> s_;
  };
  ExitWatch exit_watch() const;
  // Waits for the exit and reaps the child; later calls return the same status.
  // Cancellable (throws system_error(operation_aborted)); the child is not touched then.
  boost::asio::awaitable<Result<ExitStatus>> wait();
  // The status if the child has exited (reaping it), without waiting.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocking: waits up to `bound` for the exit and reaps; nothing when still running.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds bound);
  // Blocking: waits for the exit and reaps.
  Result<ExitStatus> wait_blocking();

  // Sends `sig` to the child; an error once it has been reaped.
  Result<void> signal(int sig);
  Result<void> kill() { return signal(9); }
  // Sends `sig` to the child's process group (its pid negated). Only for
  // children started with `new_process_group`.
  Result<void> signal_group(int sig);

 private:
  friend class Spawner;
  std::shared_ptr<State> s_;
};

Result<Child> spawn(const boost::asio::any_io_executor& ex, const Command& cmd);
// Without an executor: pipes only through `take_*_fd`, waits only blocking.
Result<Child> spawn(const Command& cmd);

// Whether process `pid` exists and has not ended: a zombie (ended, waiting for
// a parent or an init that has not reaped it yet) does not count.
bool running(pid_t pid);

// The start time of process `pid`: field 22 of /proc/<pid>/stat (clock ticks
// since boot) as text; nothing when the process does not exist or the file
// cannot be read or parsed.
std::optional<std::string> start_time(pid_t pid);

}  // namespace base::process
