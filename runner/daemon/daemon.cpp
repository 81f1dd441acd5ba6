#include "runner/daemon/daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

#include "base/async/task.h"
#include "base/process/adopted.h"
#include "base/resident.h"
#include "base/utf8.h"
#include "runner/protocol/wire.h"
#include "runner/brand/brand.h"
#include "runner/brand/version.h"
#include "runner/config/env_secrets.h"
#include "runner/config/daemon_file.h"
#include "runner/config/daemon_log.h"
#include "runner/config/home.h"
#include "runner/daemon/discovery.h"
#include "runner/daemon/dispatch.h"
#include "runner/daemon/home_lock.h"
#include "base/files/atomic_write.h"
#include "base/files/env.h"
#include "runner/daemon/server.h"
#include "runner/protocol/wire.h"

namespace runner::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using json = nlohmann::json;
using namespace std::chrono_literals;

// ---- small state pieces -----------------------------------------------------

struct ShutdownNotifier::Impl {
  explicit Impl(asio::any_io_executor ex) : ch(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

ShutdownNotifier::ShutdownNotifier(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(ex)) {}
ShutdownNotifier::~ShutdownNotifier() = default;

void ShutdownNotifier::notify() {
  // A full channel already holds the pending signal.
  (void)impl_->ch.try_send(boost::system::error_code{});
}

awaitable<void> ShutdownNotifier::wait() {
  co_await impl_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
}

void ReloadCounter::bump() {
  value_.modify([](std::uint64_t& v) {
    if (v == kStop) return false;
    ++v;
    return true;
  });
}

Daemon::Daemon(asio::any_io_executor e, std::shared_ptr<base::Clock> c)
    : ex(e), clock(std::move(c)), shutdown(e) {}

std::shared_ptr<const config::Config> Daemon::cfg() const {
  std::lock_guard lock(mu_);
  return cfg_;
}
void Daemon::set_cfg(config::Config c) {
  auto p = std::make_shared<const config::Config>(std::move(c));
  std::lock_guard lock(mu_);
  cfg_ = std::move(p);
}
std::map<std::string, std::string> Daemon::link_status() const {
  std::lock_guard lock(mu_);
  return links_;
}
void Daemon::set_link_status(const std::string& url, std::string status) {
  std::lock_guard lock(mu_);
  links_[url] = std::move(status);
}
void Daemon::erase_link_status(const std::string& url) {
  std::lock_guard lock(mu_);
  links_.erase(url);
}
std::uint16_t Daemon::port() const {
  std::lock_guard lock(mu_);
  return port_;
}
void Daemon::set_port(std::uint16_t p) {
  std::lock_guard lock(mu_);
  port_ = p;
}

std::uint64_t started_at() {
  static const std::uint64_t v = protocol::now_ms();
  return v;
}

namespace {
// How long after its start a daemon has left start-up behind, and how often a
// daemon whose sessions are busy looks again before it gives back start-up memory.
constexpr auto kStartUpSettled = std::chrono::seconds(1);
// A daemon busy that long gives it back all the same.
constexpr auto kReleaseAtTheLatest = std::chrono::minutes(5);

// 32 lowercase hex digits of a fresh UUID v4.
std::string fresh_token() { return runner::protocol::uuid_simple(); }
}  // namespace

std::string choose_token(const std::optional<std::string>& flag) {
  if (flag) return *flag;
  if (auto env = config::environment_secret("TAVIK_LOCAL_TOKEN"); env && base::utf8::valid(*env)) return *env;
  return fresh_token();
}

namespace {

// Whether standard error is this home's `daemon.log` (a daemon that `start` left running).
bool stderr_is_log() {
  auto err = base::files::fd_info(STDERR_FILENO, "standard error");
  auto log = base::files::file_info(config::log_path());
  return err.ok() && log.ok() && err->dev == log->dev && err->ino == log->ino;
}

// The daemon's own news: plain lines that begin with its name where a person
// reads them, the log's line format in the log.
void status_line(std::string_view level, const std::string& line) {
  if (stderr_is_log())
    config::daemon_log::write(level, "daemon", line);
  else
    base::log::write_plain(line);
}

// ---- homes served by this process -------------------------------------------

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p)
    if (!c.empty() && c != "/") out.push_back(c.string());
  if (p.has_root_directory()) out.insert(out.begin(), "/");
  return out;
}

// A home and, once it has started, the daemon serving it.
struct Served {
  std::vector<std::string> home;
  std::weak_ptr<Daemon> daemon;
};
std::mutex g_serving_mu;
std::vector<Served> g_serving;

bool serve_home(const fs::path& home) {
  auto key = components(home);
  std::lock_guard lock(g_serving_mu);
  for (const auto& h : g_serving)
    if (h.home == key) return false;
  g_serving.push_back({std::move(key), {}});
  return true;
}

// The started daemon of a served home, for callers in this process.
void attach_served(const fs::path& home, const std::shared_ptr<Daemon>& d) {
  auto key = components(home);
  std::lock_guard lock(g_serving_mu);
  for (auto& h : g_serving)
    if (h.home == key) h.daemon = d;
}

void unserve_home(const fs::path& home) {
  auto key = components(home);
  std::lock_guard lock(g_serving_mu);
  for (auto it = g_serving.begin(); it != g_serving.end(); ++it) {
    if (it->home == key) {
      g_serving.erase(it);
      return;
    }
  }
}

// ---- background tasks -------------------------------------------------------

// The daemon's background tasks. A stop waits for them to end: a task aborted
// while it waits on a store thread ends only once that store is done, and must
// not resume on a runtime that is gone.
class Tasks {
 public:
  explicit Tasks(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~Tasks() { abort_all(); }

  void spawn(awaitable<void> body) { tasks_.push_back(base::async::spawn(ex_, std::move(body))); }
  void abort_all() {
    for (auto& t : tasks_) t.abort();
  }
  // True when every task ended within `bound`.
  awaitable<bool> join_for(base::Clock& clock, base::Clock::Duration bound) {
    auto deadline = clock.now() + bound;
    for (auto& t : tasks_) {
      auto left = deadline - clock.now();
      if (left < base::Clock::Duration::zero()) left = base::Clock::Duration::zero();
      if (!co_await t.join_for(clock, left)) co_return false;
    }
    co_return true;
  }

 private:
  asio::any_io_executor ex_;
  std::vector<base::async::Task> tasks_;
};

awaitable<void> gc_loop(std::shared_ptr<Daemon> d) {
  try {
    base::Interval tick(*d->clock, 30s, base::Interval::Missed::kBurst);
    for (;;) {
      co_await tick.tick();
      (void)co_await d->manager->gc(false);
      d->machine->gc_executions();
      // What agents left running and has ended since.
      base::process::reap_adopted();
      // Lines written past the log's own writer count too.
      base::log::rotate_if_due();
    }
  } catch (const boost::system::system_error&) {
    // aborted at shutdown
  }
}

// Giving back start-up memory holds the runtime thread for milliseconds and drops
// code pages the next events fault back in: a live event that came meanwhile
// would wait for it. So it waits until no session is busy. `release` null:
// base::release_start_up_memory.
awaitable<void> release_when_quiet(std::shared_ptr<Daemon> d, std::function<void()> release) {
  if (!release) release = [] { (void)base::release_start_up_memory(); };
  try {
    co_await d->clock->sleep(kStartUpSettled);
    auto latest = d->clock->now() + kReleaseAtTheLatest;
    while (d->manager->counts(Origin::local()).busy > 0 && d->clock->now() < latest)
      co_await d->clock->sleep(kStartUpSettled);
    release();
  } catch (const boost::system::system_error&) {
    // aborted at shutdown
  }
}

awaitable<void> watch_parent(std::uint32_t parent, std::shared_ptr<Daemon> d) {
  try {
    for (;;) {
      co_await d->clock->sleep(2s);
      if (pid_alive(parent)) continue;
      status_line("INFO", fmt::format("{}: parent process {} exited; shutting down", d->name, parent));
      d->shutdown.notify();
      co_return;
    }
  } catch (const boost::system::system_error&) {
  }
}

// ---- start-up ---------------------------------------------------------------

struct Started {
  Started() = default;
  Started(Started&&) = default;
  Started& operator=(Started&&) = default;
  // A start-up cut short by an exception still stops the links it started, as
  // `tasks` stops the rest.
  ~Started() { links.abort(); }

  LocalServer* server = nullptr;
  std::unique_ptr<LocalServer> server_owner;
  std::unique_ptr<Tasks> tasks;
  base::async::Task links;  // the hub links' supervisor
  std::shared_ptr<Daemon> daemon;
  base::files::UniqueFd lock;
  config::DaemonRecord record;
  std::uint16_t port = 0;
};

// The pid `daemon.json` announces when it is another live daemon.
std::optional<std::uint32_t> other_live_daemon() {
  auto pid = running_pid();
  if (pid && *pid != static_cast<std::uint32_t>(::getpid()) && pid_alive(*pid) && may_be_daemon(*pid)) return pid;
  return std::nullopt;
}

awaitable<base::Result<base::files::UniqueFd>> lock_home(const fs::path& home, base::Clock& clock,
                                                         bool& held_elsewhere) {
  held_elsewhere = false;
  if (auto r = config::create_private_dirs(home); !r) co_return std::move(r).error();
  auto fd = open_lock_file(home);
  if (!fd) co_return std::move(fd).error();
  fs::path lock_path = home / "daemon.lock";
  auto deadline = clock.now() + 5s;
  for (;;) {
    auto got = try_lock(*fd, lock_path);
    if (!got) co_return std::move(got).error();
    if (*got) co_return std::move(*fd);
    // Waited for even when it announced itself: it may be a daemon still
    // shutting down, which holds the lock until its sessions are saved.
    if (clock.now() >= deadline) {
      held_elsewhere = true;
      co_return base::Error("held");
    }
    co_await clock.sleep(100ms);
  }
}

Reply to_reply(base::Result<json> r, AfterReply after) {
  Reply out;
  if (r)
    out.result = std::move(*r);
  else
    out.error = fmt::format("{:#}", r.error());
  out.after = std::move(after);
  return out;
}

// How long a daemon's end waits for its hub links to end.
constexpr auto kLinksEnd = 5s;

// Stops what a daemon started, in order: hub links, background tasks,
// executions, sessions (agents stopped, records saved). The lock stays with
// the caller.
awaitable<void> stop_started(Started& s) {
  auto d = s.daemon;
  d->reload.stop();
  // Ended, not only asked to end: a link left winding down would still serve a
  // hub's request while the sessions shut down, and hold its socket until the
  // runtime itself ends.
  if (s.links) {
    s.links.abort();
    if (!co_await s.links.join_for(*d->clock, kLinksEnd))
      status_line("WARN", fmt::format("{}: the hub links did not end within {}s", d->name, kLinksEnd.count()));
  }
  if (s.tasks) {
    s.tasks->abort_all();
    if (!co_await s.tasks->join_for(*d->clock, kLinksEnd))
      status_line("WARN", fmt::format("{}: the background tasks did not end within {}s", d->name, kLinksEnd.count()));
  }
  co_await d->machine->shutdown_executions();
  co_await d->manager->shutdown_all();
  d->manager->persist();
}

// What the local server asks of the daemon: its token, and each local request
// handled with the person's own access.
ServerHooks local_hooks(const std::shared_ptr<Daemon>& d) {
  ServerHooks hooks;
  hooks.token = d->token;
  hooks.clock = d->clock;
  hooks.version = runner::brand::version();
  std::weak_ptr<Daemon> weak = d;
  hooks.handle = [weak](std::string method, json params) -> awaitable<Reply> {
    auto dd = weak.lock();
    if (!dd) co_return Reply{std::nullopt, "daemon is stopping", {}};
    if (auto text = dispatch_text(*dd, method, params, Origin::local())) {
      if (!*text) co_return to_reply(std::move(*text).error(), {});
      Reply r;
      r.result_text = std::move(**text);
      co_return r;
    }
    AfterReply after;
    auto r = co_await handle_request(dd, std::move(method), std::move(params), Origin::local(), after);
    co_return to_reply(std::move(r), std::move(after));
  };
  hooks.handle_now = [weak](const std::string& method, const json& params) -> std::optional<Reply> {
    auto dd = weak.lock();
    if (!dd) return std::nullopt;
    auto r = dispatch_now(*dd, method, params, Origin::local());
    if (!r) return std::nullopt;
    return to_reply(std::move(*r), {});
  };
  hooks.resolve = [weak](const std::string& ref) -> std::optional<std::string> {
    auto dd = weak.lock();
    return dd ? dd->manager->resolve(ref) : std::nullopt;
  };
  hooks.feed = d->manager->feed();
  return hooks;
}

awaitable<base::Result<void>> start_steps(config::Config cfg, std::uint16_t port, bool port_given, RunOptions& opts,
                                          const std::string& name, Started& s);

// Start-up fails as a whole: what the steps started before the failure is
// stopped again, and the lock is released on return.
awaitable<base::Result<Started>> start(config::Config cfg, std::uint16_t port, bool port_given, RunOptions& opts,
                                       const std::string& name) {
  Started s;
  auto r = co_await start_steps(std::move(cfg), port, port_given, opts, name, s);
  if (r) co_return std::move(s);
  if (s.daemon) {
    co_await stop_started(s);
    remove_discovery_if_ours(config::home());
  }
  co_return std::move(r).error();
}

awaitable<base::Result<void>> start_steps(config::Config cfg, std::uint16_t port, bool port_given, RunOptions& opts,
                                          const std::string& name, Started& s) {
  // The executable composes the real parts; a daemon without them is a caller's mistake.
  if (!opts.sessions && !opts.make_sessions) co_return base::Error("the daemon has no session registry");
  if (!opts.machine) co_return base::Error("the daemon has no machine port");
  auto ex = co_await asio::this_coro::executor;
  fs::path home = config::home();
  auto clock = opts.clock ? opts.clock : base::Clock::system();

  bool held = false;
  auto lock = co_await lock_home(home, *clock, held);
  if (!lock) {
    if (!held) co_return std::move(lock).error();
    auto pid = running_pid();
    std::string pid_part;
    if (pid) pid_part = fmt::format(" (pid {})", *pid);
    co_return base::make_error("a {} daemon{} is already running for {}", name, pid_part, home.string());
  }
  s.lock = std::move(*lock);
  // Lock granted. A live daemon announced in `daemon.json` can only be one whose
  // lock file was replaced; a pid that now belongs to another program is stale.
  if (auto pid = other_live_daemon()) {
    co_return base::make_error("a {} daemon (pid {}) is already running for {}", name, *pid, home.string());
  }

  if (opts.reap_orphans) {
    if (unsigned n = opts.reap_orphans(); n > 0)
      status_line("INFO", fmt::format("{}: stopped {} agent process(es) left by a previous daemon", name, n));
  }

  // Temporaries of private writes that a killed process left behind; only this
  // daemon writes here now that it holds the lock, and live writers' files stay.
  base::files::remove_stale_temps(home);
  base::files::remove_stale_temps(home / "history");

  auto d = std::make_shared<Daemon>(ex, clock);
  d->name = name;
  if (opts.sessions)
    d->manager = opts.sessions;
  else if (opts.make_sessions)
    d->manager = opts.make_sessions(cfg, ex, clock);
  if (!d->manager) co_return base::Error("the daemon has no session registry");
  d->machine = opts.machine;
  d->set_cfg(std::move(cfg));
  d->manager->load();
  d->token = choose_token(opts.token);
  if (d->token.empty()) {
    // An empty token would admit nobody (or, compared naively, anybody).
    status_line("WARN", fmt::format("{}: the given local token is empty; using a fresh one", name));
    d->token = fresh_token();
  }
  d->set_port(port);

  s.daemon = d;
  attach_served(home, d);  // before `daemon.json` names it
  s.tasks = std::make_unique<Tasks>(ex);
  s.tasks->spawn(gc_loop(d));
  // The hub links; they end with the reload counter's stop value or when aborted.
  if (opts.links) s.links = base::async::spawn(ex, opts.links(d));
  if (opts.parent_pid) s.tasks->spawn(watch_parent(*opts.parent_pid, d));
  // What only start-up used is given back once it is behind.
  s.tasks->spawn(release_when_quiet(d, opts.release_memory));

  auto listener = Listener::bind(ex, port);
  if (!listener && listener.error().os_error() == EADDRINUSE && !port_given) {
    status_line("WARN", fmt::format("{}: port {} is in use; picking a free one", name, port));
    listener = Listener::bind(ex, 0);
    if (!listener) co_return std::move(listener).error();
  } else if (!listener) {
    co_return std::move(listener).error().context(fmt::format("bind 127.0.0.1:{}", port));
  }
  s.port = listener->port();
  d->set_port(s.port);

  ServerHooks hooks = local_hooks(d);
  s.server_owner = std::make_unique<LocalServer>(ex, std::move(*listener), std::move(hooks));
  s.server = s.server_owner.get();

  s.record = config::DaemonRecord{static_cast<std::uint32_t>(::getpid()), s.port, d->token, runner::brand::version()};
  // Not synced: it describes this process, which a crash ends too, and a
  // torn file reads as no daemon at all. A sync here was most of a start.
  if (auto w = config::write_private_unsynced(config::daemon_file_path(home), config::daemon_record_json(s.record));
      !w)
    co_return std::move(w).error();

  // A daemon that `start` left running writes its log for as long as it runs.
  if (stderr_is_log()) config::keep_log_under_cap();
  status_line("INFO", fmt::format("{} daemon {} listening on 127.0.0.1:{} (home {})", name, runner::brand::version(),
                                  s.port, home.string()));
  co_return base::ok();
}

// `signals` were installed before the daemon announced itself; one that came
// since is queued in the set and ends the wait at once.
awaitable<void> shutdown_signal(std::shared_ptr<Daemon> d, LocalServer* server,
                                std::shared_ptr<asio::signal_set> signals, bool installed) {
  if (!installed) {
    // A handler that cannot be installed counts as a signal that came at once.
    d->shutdown.notify();
  } else {
    std::weak_ptr<Daemon> weak = d;
    signals->async_wait([weak, signals](const boost::system::error_code& ec, int) {
      if (ec == asio::error::operation_aborted) return;
      if (auto dd = weak.lock()) asio::post(dd->ex, [dd] { dd->shutdown.notify(); });
    });
  }
  co_await d->shutdown.wait();
  boost::system::error_code ec;
  signals->cancel(ec);
  co_await d->machine->shutdown_executions();
  server->stop();
}

// An orphan this daemon adopted is reaped as it ends, not at the next collection:
// until then it stays in its process group, which a cancel or a close means to have emptied.
awaitable<void> reap_adopted_as_they_end(std::shared_ptr<asio::signal_set> chld) {
  for (;;) {
    auto [ec, sig] = co_await chld->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    base::process::reap_adopted();
  }
}

}  // namespace

awaitable<base::Result<json>> handle_request(std::shared_ptr<Daemon> d, std::string method, json params,
                                             Origin origin, AfterReply& after) {
  co_return co_await dispatch(std::move(d), method, params, origin, after);
}

bool call_in_process(const fs::path& home, std::string method, base::async::OneshotSender<base::Result<json>> reply) {
  std::shared_ptr<Daemon> d;
  {
    auto key = components(home);
    std::lock_guard lock(g_serving_mu);
    for (const auto& h : g_serving)
      if (h.home == key) d = h.daemon.lock();
  }
  if (!d) return false;
  auto ex = d->ex;
  asio::co_spawn(
      ex,
      [d = std::move(d), method = std::move(method), reply = std::move(reply)]() mutable -> awaitable<void> {
        if (auto now = dispatch_now(*d, method, json::object(), Origin::local())) {
          reply.send(std::move(*now));
          co_return;
        }
        AfterReply after;
        reply.send(co_await handle_request(d, method, json::object(), Origin::local(), after));
      },
      asio::detached);
  return true;
}

awaitable<base::Result<void>> run(config::Config cfg, RunOptions opts) {
  (void)started_at();
  const std::string name = runner::brand::get().display_name;
  bool port_given = opts.port.has_value();
  std::uint16_t port = port_given ? *opts.port : cfg.port;
  fs::path home = config::home();
  if (auto r = config::create_private_dirs(home); !r) co_return std::move(r).error();
  if (!serve_home(home))
    co_return base::make_error("a {} daemon is already running in this process for {}", name, home.string());

  // Installed before `daemon.json` announces us, so a stop sent the moment it
  // appears ends the daemon cleanly instead of by the signal's default action.
  auto ex = co_await asio::this_coro::executor;
  auto signals = std::make_shared<asio::signal_set>(ex);
  boost::system::error_code e1, e2;
  signals->add(SIGINT, e1);
  signals->add(SIGTERM, e2);
  // A foreground daemon whose terminal closes gets SIGHUP: the same clean stop.
  boost::system::error_code e3;
  signals->add(SIGHUP, e3);
  bool installed = !e1 && !e2 && !e3;
  auto chld = std::make_shared<asio::signal_set>(ex);
  boost::system::error_code e4;
  chld->add(SIGCHLD, e4);
  // Restarted calls: a child's end must not fail a blocking read elsewhere with EINTR.
  if (struct sigaction sa {}; !e4 && ::sigaction(SIGCHLD, nullptr, &sa) == 0) {
    sa.sa_flags |= SA_RESTART;
    (void)::sigaction(SIGCHLD, &sa, nullptr);
  }

  auto started = co_await start(std::move(cfg), port, port_given, opts, name);
  if (!started) {
    unserve_home(home);
    co_return std::move(started).error();
  }
  Started s = std::move(*started);
  auto d = s.daemon;

  std::string line = config::daemon_record_json(s.record, opts.parent_pid.has_value()) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);

  asio::co_spawn(ex, shutdown_signal(d, s.server, signals, installed), asio::detached);
  if (!e4) asio::co_spawn(ex, reap_adopted_as_they_end(chld), asio::detached);
  base::Result<void> served = co_await s.server->serve();

  // The shutdown runs even after a server error, so sessions are saved and the
  // discovery file does not outlive the daemon.
  status_line("INFO", fmt::format("{} daemon shutting down", name));
  co_await stop_started(s);
  // What the daemon started and its sessions and executions did not end (a
  // command's background children) ends with it.
  if (opts.reap_orphans) {
    if (unsigned n = opts.reap_orphans(); n > 0)
      status_line("INFO", fmt::format("{}: stopped {} process group(s) still running", name, n));
  }
  boost::system::error_code e5;
  chld->cancel(e5);
  remove_discovery_if_ours(home);
  unserve_home(home);
  s.lock.reset();
  if (!served) co_return std::move(served).error();
  co_return base::ok();
}

}  // namespace runner::daemon
