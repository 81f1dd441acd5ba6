#include "runner/agents/processes.h"

#include "base/files/env.h"
#include "base/files/read_file.h"
#include "base/process/adopted.h"
#include "base/process/holder.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/timeout.h"
#include "base/split.h"
#include "base/utf8.h"
#include "runner/agents/shellenv.h"
#include "runner/config/daemon_log.h"
#include "runner/config/home.h"

namespace runner::agents {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::optional<std::uint32_t> parse_u32(std::string_view s, bool allow_plus) {
  if (allow_plus && !s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Runs `ps` to completion through the daemon's own PATH, capturing stdout;
// nothing if it cannot start or has not ended within 5 s (it is then killed).
// The arguments are fixed words and numbers, passed as they are (no shell).
std::optional<std::string> run_blocking(const std::vector<std::string>& argv) {
  using base::process::Stdio;
  Command cmd(argv[0]);
  cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.stdin_from(Stdio::kNull).stdout_to(Stdio::kPipe).stderr_to(Stdio::kNull).kill_on_drop();
  auto child = base::process::spawn(cmd);
  if (!child) return std::nullopt;
  auto fd = child->take_stdout_fd();
  // poll(2) waits in real time, so the deadline is measured on the real clock.
  base::Clock& clock = *base::Clock::system();
  auto end = clock.now() + std::chrono::seconds(5);
  std::string out;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock.now());
    if (left.count() <= 0) return std::nullopt;  // killed as the child goes
    pollfd p{fd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return std::nullopt;
    if (n <= 0) continue;
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  auto st = child->wait_for(std::chrono::seconds(1));
  if (!st || !*st) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> process_start_time(std::uint32_t pid) {
  if (auto stat = base::files::read_file(fmt::format("/proc/{}/stat", pid))) {
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    auto pieces = base::split_white(std::string_view(*stat).substr(close + 1));
    if (pieces.size() < 20) return std::nullopt;
    return std::string(pieces[19]);
  }
  auto out = run_blocking({"ps", "-o", "lstart=", "-p", std::to_string(pid)});
  if (!out) return std::nullopt;
  std::string t(base::utf8::trim(base::utf8::decode_lossy(*out)));
  if (t.empty()) return std::nullopt;
  return t;
}

fs::path pids_dir() { return config::home() / "pids"; }

void track(std::uint32_t pid) {
  auto start = process_start_time(pid);
  if (!start) return;
  auto written = base::files::make_dirs(pids_dir());
  // Unsynced: a crash ends the process the record is about.
  if (written) written = config::write_private_unsynced(pids_dir() / std::to_string(pid), *start);
  // Without its record, the daemon after a crash cannot end what the agent leaves running.
  if (!written)
    config::daemon_log::write("WARN", "agents", fmt::format("pid record of {} not written: {}", pid, written.error().chain()));
}

void untrack(std::uint32_t pid) { (void)base::files::remove_path(pids_dir() / std::to_string(pid)); }

namespace {

// The pieces of /proc/<pid>/stat after the command name: state is [0], the
// parent [1], the process group [2], the start time [19].
std::optional<std::vector<std::string>> stat_fields(const fs::path& stat_file) {
  auto stat = base::files::read_file(stat_file);
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto pieces = base::split_white(std::string_view(*stat).substr(close + 1));
  if (pieces.size() < 20) return std::nullopt;
  return std::vector<std::string>(pieces.begin(), pieces.end());  // the file's text ends here
}

// The names in /proc (a pid for each process); none when it cannot be listed.
std::vector<std::string> proc_entries() {
  return base::files::list_directory("/proc").value_or(std::vector<std::string>{});
}

bool group_exists(std::uint32_t pgid) { return ::kill(-static_cast<pid_t>(pgid), 0) == 0 || errno == EPERM; }

// Whether group `pgid`, whose leader has ended, is still the one that leader
// started at `leader_start` (clock ticks since boot): its pid is not given to
// a new process while the group lives, so members that started no earlier than
// the leader are its own. A start time in another form (from `ps`) proves nothing.
bool group_outlived_leader(std::uint32_t pgid, std::string_view leader_start) {
  if (leader_start.empty() || leader_start.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const unsigned long long since = std::strtoull(std::string(leader_start).c_str(), nullptr, 10);
  if (!group_exists(pgid)) return false;
  for (const auto& name : proc_entries()) {
    if (!parse_u32(name, false)) continue;
    auto f = stat_fields(fs::path("/proc") / name / "stat");
    if (!f || (*f)[0] == "Z" || parse_u32((*f)[2], false) != pgid) continue;
    auto start = std::strtoull((*f)[19].c_str(), nullptr, 10);
    if (start >= since) return true;
  }
  return false;
}

}  // namespace

void untrack_ended_group(std::uint32_t pid) {
  // What the leader left running in its group stays recorded, so the daemon's
  // stop (or the next start, after a crash) still ends it.
  if (group_exists(pid)) return;
  untrack(pid);
}

unsigned reap_orphans() {
  auto names = base::files::list_directory(pids_dir());
  if (!names) return 0;
  unsigned count = 0;
  for (const auto& name : *names) {
    const fs::path f = pids_dir() / name;
    auto pid = parse_u32(f.filename().string(), true);
    auto content = base::files::read_file(f);
    if (pid && content && *pid > 0) {
      auto recorded = base::utf8::trim(*content);
      auto now = process_start_time(*pid);
      // The leader itself, or (killed with its daemon) the group it leaves behind.
      if ((now && *now == recorded) || (!now && group_outlived_leader(*pid, recorded))) {
        ::kill(-static_cast<pid_t>(*pid), SIGKILL);
        ++count;
      }
    }
    (void)base::files::remove_path(f);
  }
  return count + end_left_behind(std::nullopt);
}

namespace {

bool carries_marker(pid_t pid, std::string_view session_id) {
  auto env = base::files::read_file(fmt::format("/proc/{}/environ", pid), 1u << 20);
  if (!env) return false;
  std::string want = fmt::format("{}={}", kSessionMarker, session_id);
  std::string_view all(*env);
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string_view::npos) end = all.size();
    if (all.substr(at, end - at) == want) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

unsigned end_left_behind(std::optional<std::string_view> session_id) {
  unsigned count = 0;
  for (pid_t pid : base::process::adopted_children()) {
    if (session_id && base::process::holder_owner(pid) != *session_id && !carries_marker(pid, *session_id)) continue;
    // What it started first, while they are still below it.
    auto below = descendants(static_cast<std::uint32_t>(pid));
    // An adopted child is ours until reaped: its pid cannot be anyone else's.
    ::kill(pid, SIGKILL);
    if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
    for (auto d : below) ::kill(static_cast<pid_t>(d), SIGKILL);
    ++count;
  }
  // SIGKILL ends them at once; reap them, waiting a little at most.
  unsigned reaped = 0;
  for (int i = 0; count > 0 && i < 100 && reaped < count; ++i) {
    reaped += base::process::reap_adopted();
    if (reaped < count) base::Clock::system()->block_for(std::chrono::milliseconds(2));
  }
  return count;
}

std::vector<std::uint32_t> descendants_in(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& table,
                                          std::uint32_t root) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> kids;
  for (auto [pid, ppid] : table) kids[ppid].push_back(pid);
  std::vector<std::uint32_t> out, stack{root};
  std::set<std::uint32_t> seen{root};
  while (!stack.empty()) {
    auto p = stack.back();
    stack.pop_back();
    auto it = kids.find(p);
    if (it == kids.end()) continue;
    for (auto c : it->second) {
      if (!seen.insert(c).second) continue;  // a table read mid-reuse can hold a cycle
      out.push_back(c);
      stack.push_back(c);
    }
  }
  return out;
}

std::vector<std::uint32_t> descendants(std::uint32_t root) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> table;
  for (const auto& name : proc_entries()) {
    auto pid = parse_u32(name, false);
    if (!pid) continue;
    auto stat = base::files::read_file(fs::path("/proc") / name / "stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    auto pieces = base::split_white(std::string_view(*stat).substr(close + 1));
    if (pieces.size() < 2) continue;
    auto ppid = parse_u32(pieces[1], false);
    if (ppid) table.emplace_back(*pid, *ppid);
  }
  if (table.empty()) {
    if (auto out = run_blocking({"ps", "-A", "-o", "pid=,ppid="})) {
      auto text = base::utf8::decode_lossy(*out);
      size_t i = 0;
      while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        std::string_view line(text.data() + i, j - i);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto pieces = base::split_white(line);
        if (pieces.size() >= 2) {
          auto a = parse_u32(pieces[0], false), b = parse_u32(pieces[1], false);
          if (a && b) table.emplace_back(*a, *b);
        }
        i = j + 1;
      }
    }
  }
  return descendants_in(table, root);
}

asio::awaitable<void> kill_tree(Child& child, base::Clock& clock) {
  if (auto pid = child.id()) {
    auto list = descendants(static_cast<std::uint32_t>(*pid));
    std::vector<std::optional<std::string>> starts;
    starts.reserve(list.size());
    for (auto d : list) starts.push_back(process_start_time(d));
    ::kill(-*pid, SIGTERM);
    for (auto d : list) ::kill(static_cast<pid_t>(d), SIGTERM);
    // The child is waited for without being reaped, so its pid (and group id) stays reserved.
    try {
      co_await base::async::with_timeout(clock, std::chrono::seconds(3), child.wait_exited());
    } catch (...) {
    }
    co_await clock.sleep(std::chrono::milliseconds(150));
    ::kill(-*pid, SIGKILL);
    for (size_t i = 0; i < list.size(); ++i) {
      // A descendant that ended meanwhile may have had its pid reused: kill only the same process.
      if (!starts[i] || process_start_time(list[i]) != starts[i]) continue;
      ::kill(static_cast<pid_t>(list[i]), SIGKILL);
    }
    untrack(static_cast<std::uint32_t>(*pid));
  }
  if (child.kill().ok() || child.id()) {
    auto r = co_await child.wait();
    (void)r;
  }
}

StderrTail::StderrTail() : bell_(std::make_shared<base::async::Doorbell>()) {}

void StderrTail::close() {
  {
    std::lock_guard lk(m_);
    closed_ = true;
  }
  bell_->ring();
}

asio::awaitable<void> StderrTail::settled(std::chrono::milliseconds limit) {
  auto clock = base::Clock::system();
  auto deadline = clock->now() + limit;
  for (;;) {
    {
      std::lock_guard lk(m_);
      if (closed_) co_return;
    }
    if (clock->now() >= deadline) co_return;
    co_await bell_->wait_until(*clock, deadline);
  }
}

void StderrTail::push(std::string line) {
  std::lock_guard lk(m_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kStderrTailLines) lines_.pop_front();
}

std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lk(m_);
  return {lines_.begin(), lines_.end()};
}

std::string StderrTail::joined() const {
  std::lock_guard lk(m_);
  std::string out;
  for (const auto& l : lines_) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

std::string clean_stderr_line(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\x1b') {
      out += c;
      continue;
    }
    if (i + 1 >= raw.size()) break;
    if (raw[i + 1] == '[') {
      size_t j = i + 2;
      while (j < raw.size() && !((raw[j] >= 'A' && raw[j] <= 'Z') || (raw[j] >= 'a' && raw[j] <= 'z'))) ++j;
      i = j;  // the letter (or the end) is consumed too
      continue;
    }
    // ESC + other character: the ESC goes, the character stays.
  }
  if (base::utf8::is_blank(out)) return {};
  return std::string(base::utf8::truncate_chars(out, kStderrLineChars));
}

namespace {

// Lines are kept to this many bytes while gathering; only 400 characters survive anyway.
constexpr size_t kStderrGatherCap = 8192;

asio::awaitable<void> stderr_task(Pipe pipe, std::shared_ptr<StderrTail> tail) {
  std::vector<char> buf(8192);
  std::string line;
  bool cut = false;
  auto flush = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Undecodable bytes become U+FFFD: a chatty agent's odd output must not stop the drain.
    auto cleaned = clean_stderr_line(base::utf8::decode_lossy(line));
    if (!cleaned.empty()) tail->push(std::move(cleaned));
    line.clear();
    cut = false;
  };
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    size_t i = 0;
    while (i < n) {
      auto* nl = static_cast<const char*>(std::memchr(buf.data() + i, '\n', n - i));
      size_t end = nl ? static_cast<size_t>(nl - buf.data()) : n;
      if (!cut) {
        size_t take = std::min(end - i, kStderrGatherCap - std::min(kStderrGatherCap, line.size()));
        line.append(buf.data() + i, take);
        if (take < end - i) cut = true;
      }
      if (!nl) break;
      flush();
      i = end + 1;
    }
  }
  if (!line.empty()) flush();
  tail->close();
}

}  // namespace

std::shared_ptr<StderrTail> spawn_stderr_tail(std::optional<Pipe> pipe) {
  auto tail = std::make_shared<StderrTail>();
  if (!pipe) {
    tail->close();
    return tail;
  }
  auto ex = pipe->get_executor();
  asio::co_spawn(ex, stderr_task(std::move(*pipe), tail), asio::detached);
  return tail;
}

std::string command_text(const std::string& program, const std::vector<std::string>& args) {
  std::string s = program;
  for (const auto& a : args) s += " " + a;
  return s;
}

namespace {

asio::awaitable<void> read_capped(Pipe& p, std::string& out, size_t cap) {
  std::vector<char> buf(65536);
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await p.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return;
    // Keep draining past the cap so the child never blocks on a full pipe.
    if (out.size() < cap) out.append(buf.data(), std::min(n, cap - out.size()));
  }
}

}  // namespace

asio::awaitable<base::Result<std::string>> run_with_timeout(std::string program, std::vector<std::string> args,
                                                            std::chrono::nanoseconds limit) {
  Command cmd(program);
  cmd.args(args);
  shellenv::apply(cmd);
  co_return co_await run_command_with_timeout(std::move(cmd), limit);
}

asio::awaitable<base::Result<std::string>> run_command_with_timeout(Command cmd, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto text = command_text(cmd.program(), cmd.arguments());
  cmd.stdin_from(Stdio::kNull).stdout_to(Stdio::kPipe).stderr_to(Stdio::kPipe);
  // An own group, so the deadline stops whatever the command started too.
  cmd.new_process_group().kill_on_drop().die_with_parent();
  auto ex = co_await asio::this_coro::executor;
  auto spawned = base::process::spawn(ex, cmd);
  if (!spawned) co_return base::make_error("failed to run `{}`: {}", text, spawned.error().message());
  Child child = std::move(*spawned);
  auto out_pipe = child.take_stdout();
  auto err_pipe = child.take_stderr();
  std::string out, err;
  constexpr size_t kOutCap = 2097152, kErrCap = 4096;
  auto collect = [&]() -> asio::awaitable<void> {
    co_await (read_capped(*out_pipe, out, kOutCap) && read_capped(*err_pipe, err, kErrCap) && child.wait_exited());
  };
  auto& clock = *base::Clock::system();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  bool done = co_await base::async::with_timeout(clock, std::chrono::duration_cast<base::Clock::Duration>(limit),
                                                 collect());
  if (!done) {
    if (auto pid = child.id()) ::kill(-*pid, SIGKILL);
    (void)co_await child.wait();
    co_return base::make_error("timed out after {}s running `{}`", secs, text);
  }
  auto st = co_await child.wait();
  if (!st) co_return base::make_error("failed to run `{}`: {}", text, st.error().message());
  if (st->success()) co_return base::utf8::decode_lossy(out);
  std::string detail(base::utf8::trim(base::utf8::decode_lossy(err)));
  if (detail.empty()) detail = std::string(base::utf8::trim(base::utf8::decode_lossy(std::string_view(out).substr(0, kErrCap))));
  detail = std::string(base::utf8::truncate_chars(detail, 400));
  if (detail.empty()) co_return base::make_error("`{}` exited with {}", text, st->to_string());
  co_return base::make_error("`{}` exited with {}: {}", text, st->to_string(), detail);
}

asio::awaitable<std::optional<std::string>> run_with_timeout_ok(std::string program, std::vector<std::string> args,
                                                                std::chrono::nanoseconds limit) {
  auto r = co_await run_with_timeout(std::move(program), std::move(args), limit);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

std::chrono::milliseconds agent_probe_limit() {
  const char* v = std::getenv("TAVIK_AGENT_PROBE_MS");
  std::string_view text = v ? v : "";
  long ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms < 1 || ms > 60000)
    return std::chrono::seconds(8);
  return std::chrono::milliseconds(ms);
}

asio::awaitable<std::optional<std::string>> probe_version(std::string exe) {
  std::vector<std::string> args{std::string("--version")};
  auto out = co_await run_with_timeout_ok(std::move(exe), std::move(args), agent_probe_limit());
  if (!out) co_return std::nullopt;
  size_t i = 0;
  while (i <= out->size()) {
    size_t j = out->find('\n', i);
    if (j == std::string::npos) j = out->size();
    std::string_view line(out->data() + i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto t = base::utf8::trim(line);
    if (!t.empty()) co_return std::string(base::utf8::truncate_chars(t, 160));
    i = j + 1;
  }
  co_return std::nullopt;
}

}  // namespace runner::agents
