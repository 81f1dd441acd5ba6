#include "runner/machine/launch.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/task.h"
#include "base/home.h"
#include "base/utf8.h"
#include "runner/agents/processes.h"
#include "runner/agents/shellenv.h"
#include "runner/app/app.h"
#include "runner/config/tool_params.h"
#include "runner/machine/access.h"
#include "runner/machine/sandbox.h"

namespace runner::machine::executions {

namespace asio = boost::asio;
using nlohmann::json;
using base::process::Stdio;

namespace {

constexpr int kPipeBytes = 1 << 20;
// Output read in one go is kept and announced together, up to this much.
constexpr std::size_t kPublishBytes = 64 * 1024;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A NUL would cut the text where exec reads it: refuse it instead.
base::Result<void> refuse_nul(const config::ExecParams& p) {
  auto refuse = [](std::string_view what) {
    return base::make_error("exec params: `{}` must not contain a NUL character", what);
  };
  for (const auto& a : p.argv)
    if (has_nul(a)) return refuse("argv");
  if (p.command && has_nul(*p.command)) return refuse("command");
  if (p.cwd && has_nul(*p.cwd)) return refuse("cwd");
  for (const auto& [k, v] : p.env)
    if (has_nul(k) || has_nul(v)) return refuse("env");
  return base::ok();
}

asio::awaitable<void> write_stdin(std::optional<base::process::Pipe> pipe, std::optional<std::string> text) {
  if (!pipe || !text) co_return;
  boost::system::error_code ec;
  co_await asio::async_write(*pipe, asio::buffer(*text), asio::redirect_error(asio::use_awaitable, ec));
  pipe->close(ec);
}

asio::awaitable<void> read_output(std::shared_ptr<Job> job, base::process::Pipe pipe, bool is_stderr) {
  char buf[kReadChunk];
  Utf8Carry decoder;
  bool full = false;  // something was dropped: the kept text stays the stream's beginning
  std::string pending;  // decoded, not yet kept: a fast writer is published in batches
  boost::system::error_code ec;
  pipe.non_blocking(true, ec);
  // A roomier pipe lets a fast writer run ahead instead of trading wake-ups
  // with this reader every few kilobytes; refused sizes leave the default.
  ::fcntl(pipe.native_handle(), F_SETPIPE_SZ, kPipeBytes);
  // Keeps what was read and wakes readers of the job.
  auto publish = [&](const std::optional<std::string>& failure) {
    {
      std::lock_guard lk(job->lock);
      std::string& out = is_stderr ? job->state.stderr_text : job->state.stdout_text;
      if (!full && !pending.empty()) {
        std::size_t room = kOutputLimit - out.size();
        if (pending.size() <= room) {
          out += pending;
        } else {
          out += base::utf8::truncate_bytes(pending, room);
          job->state.truncated = true;
          full = true;
        }
      }
      if (failure) job->state.error = *failure;
    }
    pending.clear();
    job->notify();
  };
  for (;;) {
    // Read while the pipe has bytes; wait for readiness only when it has none.
    std::size_t n = pipe.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (!pending.empty()) publish(std::nullopt);
      co_await pipe.async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    bool end = ec.failed();
    std::optional<std::string> failure;
    if (ec && ec != asio::error::eof) failure = "read output: " + ec.message();
    if (!full) pending += decoder.decode(std::string_view(buf, n), end);
    if (end) {
      publish(failure);
      co_return;
    }
    if (pending.size() >= kPublishBytes) publish(std::nullopt);
  }
}

}  // namespace

std::string Utf8Carry::decode(std::string_view bytes, bool end) {
  std::string joined;
  std::string_view in = bytes;
  if (!carry_.empty()) {
    joined = std::move(carry_);
    carry_.clear();
    joined.append(bytes);
    in = joined;
  }
  if (base::utf8::valid(in)) return std::string(in);
  if (!end) {
    // An incomplete character at the very end waits for the next piece.
    if (std::size_t tail = base::utf8::incomplete_tail(in)) {
      carry_ = std::string(in.substr(in.size() - tail));
      return base::utf8::decode_lossy(in.substr(0, in.size() - tail));
    }
  }
  return base::utf8::decode_lossy(in);
}

base::Result<Started> start_process(const asio::any_io_executor& ex, const json& params,
                                    const std::optional<std::string>& default_app, bool confined) {
  BASE_ASSIGN_OR_RETURN(config::ExecParams p, config::ExecParams::from_request(params, nullptr));
  BASE_TRY(refuse_nul(p));
  std::optional<std::string> app;
  if (auto name = p.app_name ? p.app_name : default_app) {
    BASE_ASSIGN_OR_RETURN(app, app::validate(*name));
  }
  BASE_ASSIGN_OR_RETURN(auto checked, p.check());
  std::string cwd;
  if (p.cwd) {
    BASE_ASSIGN_OR_RETURN(auto dir, resolve(*p.cwd));
    cwd = dir.string();
  } else {
    auto home = base::user_home();
    if (!home) return base::Error("no home directory");
    cwd = home->string();
  }
  const std::string& first = checked.argv.front();
  std::string program = first;
  if (auto found = agents::shellenv::which(first)) program = found->string();

  if (confined && !p.env.empty()) return base::Error("exec: a confined command takes no `env`");
  std::vector<std::string> rest(checked.argv.begin() + 1, checked.argv.end());
  base::process::Command cmd = confined ? sandbox::confine(program, rest, cwd) : [&] {
    auto [path, leading] = app::wrap(program, app);
    base::process::Command c(path);
    c.args(leading);
    agents::shellenv::apply(c);
    c.args(rest);
    for (const auto& [k, v] : p.env) c.env(k, v);
    c.cwd(cwd);
    return c;
  }();
  cmd.stdin_from(p.stdin_text ? Stdio::kPipe : Stdio::kNull);
  cmd.stdout_to(Stdio::kPipe).stderr_to(Stdio::kPipe);
  cmd.kill_on_drop().new_process_group().die_with_parent();
  auto child = base::process::spawn(ex, cmd);
  if (!child.ok()) return base::Error(fmt::format("run {}", first), std::move(child).error());
  if (auto pid = child->id()) agents::track(static_cast<std::uint32_t>(*pid));
  Started s;
  s.ex = ex;
  s.child = std::move(child).value();
  s.stdin_text = std::move(p.stdin_text);
  s.limit = std::chrono::milliseconds(checked.timeout_ms);
  return s;
}

asio::awaitable<void> supervise(std::shared_ptr<Job> job, Started s, std::shared_ptr<base::Clock> clock) {
  using namespace asio::experimental::awaitable_operators;
  // The runtime's executor, not this task's strand: each reader gets a strand of its own.
  const asio::any_io_executor ex = s.ex;
  base::process::Child& child = s.child;
  const std::optional<pid_t> pid = child.id();
  base::Clock& real = *base::Clock::system();

  base::async::Task writer = base::async::spawn(ex, write_stdin(child.take_stdin(), std::move(s.stdin_text)));
  base::async::Task out, err;
  if (auto p = child.take_stdout()) out = base::async::spawn(ex, read_output(job, std::move(*p), false));
  if (auto p = child.take_stderr()) err = base::async::spawn(ex, read_output(job, std::move(*p), true));

  enum class End { Exited, TimedOut, Cancelled } end = End::Exited;
  auto cancel_rx = job->cancel_signal.subscribe();
  if (cancel_rx.get()) {
    end = End::Cancelled;
  } else {
    auto exited = child.wait_exited();
    auto limit = clock->sleep(s.limit);
    auto cancelled = cancel_rx.changed();
    auto which = co_await (std::move(exited) || std::move(limit) || std::move(cancelled));
    if (which.index() == 1) end = End::TimedOut;
    if (which.index() == 2) end = End::Cancelled;
  }

  std::optional<base::Result<base::process::ExitStatus>> status;
  if (end == End::Exited) {
    status = co_await child.wait();
  } else if (child.id()) {
    co_await agents::kill_tree(child, real);
  } else if (pid) {
    ::kill(-*pid, SIGKILL);
  }
  writer.abort();

  const auto grace_end = real.now() + kReaderGrace;
  for (base::async::Task* t : {&out, &err}) {
    if (!*t) continue;
    auto left = std::max<base::Clock::Duration>(grace_end - real.now(), base::Clock::Duration::zero());
    if (!co_await t->join_for(real, left)) t->abort();
  }
  for (base::async::Task* t : {&out, &err})
    if (*t) co_await t->join();
  if (pid) agents::untrack_ended_group(static_cast<std::uint32_t>(*pid));

  {
    std::lock_guard lk(job->lock);
    JobState& st = job->state;
    if (status) {
      if (status->ok()) {
        const auto& es = status->value();
        st.exit_code = es.code ? *es.code : -1;
      } else {
        st.error = status->error().message();
      }
    }
    st.timed_out = end == End::TimedOut;
    st.cancelled = end == End::Cancelled;
    st.finished_at = clock->now();
    st.done = true;
  }
  job->notify();
}

}  // namespace runner::machine::executions
