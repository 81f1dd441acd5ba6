#pragma once
// The local daemon: one per runner home.
//
// `run` is a daemon's whole life: start-up (lock, discovery file, listener), the
// start-up line, serving until a shutdown trigger, and the shutdown sequence.
// `Daemon` is the state every task of a running daemon shares.
//
// Thread safety: `Daemon`'s members are either immutable after start-up or
// guarded as noted; any task may use a shared `Daemon`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/channel.h"
#include "base/async/watch.h"
#include "base/clock.h"
#include "base/error.h"
#include "runner/config/config.h"
#include "runner/daemon/machine_port.h"
#include "runner/daemon/origin.h"
#include "runner/daemon/sessions_port.h"

namespace runner::daemon {

// Stored one-shot wake-up: a notify that comes before anyone waits is kept.
class ShutdownNotifier {
 public:
  explicit ShutdownNotifier(boost::asio::any_io_executor ex);
  ~ShutdownNotifier();
  void notify();  // any thread, any number of times
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The hub-link supervisor follows this counter; `kStop` ends every link. It
// waits for a change rather than polling: a poll woke the runtime thread that
// carries the sessions' live events twenty times a second, hub links or none.
class ReloadCounter {
 public:
  static constexpr std::uint64_t kStop = UINT64_MAX;
  std::uint64_t get() const { return value_.get(); }
  // Adds one unless the counter already holds the stop value.
  void bump();
  void stop() { value_.set(kStop); }
  base::async::WatchReceiver<std::uint64_t> subscribe() const { return value_.subscribe(); }

 private:
  base::async::Watch<std::uint64_t> value_{0};
};

struct Daemon {
  Daemon(boost::asio::any_io_executor ex, std::shared_ptr<base::Clock> clock);

  boost::asio::any_io_executor ex;
  std::shared_ptr<base::Clock> clock;
  std::string name;   // the brand's display name, for status lines
  std::string token;  // the local token of `/ws`
  std::shared_ptr<SessionsPort> manager;
  std::shared_ptr<MachinePort> machine;
  ReloadCounter reload;
  ShutdownNotifier shutdown;

  // The configuration snapshot requests work with; replaced by the reload methods.
  std::shared_ptr<const config::Config> cfg() const;
  void set_cfg(config::Config c);

  // Hub URL to link status text, written by the hub links.
  std::map<std::string, std::string> link_status() const;
  void set_link_status(const std::string& url, std::string status);
  void erase_link_status(const std::string& url);

  std::uint16_t port() const;
  void set_port(std::uint16_t p);

 private:
  mutable std::mutex mu_;  // guards the three members below; never held across a wait
  std::shared_ptr<const config::Config> cfg_;
  std::map<std::string, std::string> links_;
  std::uint16_t port_ = 0;
};

// The daemon's start time in milliseconds since the Unix epoch, fixed on first use.
std::uint64_t started_at();

// Builds the session registry once the home is locked (so it loads what the
// previous daemon saved), on the daemon's runtime and clock.
using SessionsFactory = std::function<std::shared_ptr<SessionsPort>(
    const config::Config&, boost::asio::any_io_executor, std::shared_ptr<base::Clock>)>;

struct RunOptions {
  std::optional<std::string> token;          // --token
  std::optional<std::uint32_t> parent_pid;   // --parent-pid
  std::optional<std::uint16_t> port;         // --port
  // The session registry, or the factory that makes it; one of the two is required.
  std::shared_ptr<SessionsPort> sessions;
  SessionsFactory make_sessions;             // used when `sessions` is null
  // Ends the process groups the child records of this home name and says how
  // many: at start what a previous daemon left, at the end of the shutdown what
  // this one leaves; null when this build starts no children.
  std::function<unsigned()> reap_orphans;
  std::shared_ptr<MachinePort> machine;      // required
  // The hub links, run among the daemon's tasks for its whole life (the
  // executable passes `hub_link::supervise`); null: this daemon links to no hub.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<Daemon>)> links;
  std::shared_ptr<base::Clock> clock;        // null: the system clock
  // Gives back what only start-up used, once it is behind and no session is
  // busy; null: base::release_start_up_memory.
  std::function<void()> release_memory;
};

// The whole life of a daemon for the current runner home. Runs on the caller's
// multi-threaded runtime; returns when the daemon has stopped.
boost::asio::awaitable<base::Result<void>> run(config::Config cfg, RunOptions opts);

// Runs one request through the dispatcher for `origin`; the after-reply action
// (only `session.turn` leaves one) goes to `after`.
boost::asio::awaitable<base::Result<nlohmann::json>> handle_request(std::shared_ptr<Daemon> d,
                                                                    std::string method,
                                                                    nlohmann::json params,
                                                                    Origin origin, AfterReply& after);

// For a caller on another thread of this process: `method` (no parameters)
// answered by the dispatcher of the daemon this process runs for `home`, on
// that daemon's executor, as a local connection's request would be; the answer
// goes to `reply`. False, and `reply` dropped, when no started daemon of this
// process serves `home`.
bool call_in_process(const std::filesystem::path& home, std::string method,
                     base::async::OneshotSender<base::Result<nlohmann::json>> reply);

// The local token: `--token`, else `TAVIK_LOCAL_TOKEN` (valid UTF-8, empty counts),
// else 32 fresh lowercase hex digits.
std::string choose_token(const std::optional<std::string>& flag);

}  // namespace runner::daemon
