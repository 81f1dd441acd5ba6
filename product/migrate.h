#pragma once
// Moving the product's hub links from a legacy agent-runner home into the
// host's own configuration, and the clean-up of legacy session records.
//
// Configuration files are edited as JSON values (members this code does not
// name are kept) under the same `config.json.lock` that every writer of the
// file takes, and each daemon whose configuration changed is told to reload, so
// a daemon's later save from its stale copy cannot drop the moved links.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace product {

struct Outcome {
  enum class Kind { Nothing, Moved, NotMoved };
  Kind kind = Kind::Nothing;
  std::vector<std::string> moved;  // Moved: the URLs
  std::string reason;              // NotMoved
  // "nothing to move", "moved 2 Corvane links from tavik", "not moved: {reason}".
  std::string text() const;
};

// The port and token of a home's `daemon.json`; none when the file is missing,
// broken, or its port is not 1..65535 (no daemon listens on port 0).
struct DaemonAddress {
  std::uint16_t port = 0;
  std::string token;
};
std::optional<DaemonAddress> daemon_address(const std::filesystem::path& home);

// Asks the daemon of `home` to reread its configuration ("hub.reload"); every
// failure is ignored; at most 5 seconds.
boost::asio::awaitable<void> notify_daemon(std::filesystem::path home);

// Holds the exclusive lock on `{file}.lock` (the one every writer of a
// configuration file takes) while it lives.
class ConfigLock {
 public:
  // Waits at most 10 seconds. Errors: "{name} is locked by another process",
  // or the lock file's own.
  static base::Result<ConfigLock> take(const std::filesystem::path& file);
  ConfigLock(ConfigLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ConfigLock& operator=(ConfigLock&&) = delete;
  ~ConfigLock();

 private:
  explicit ConfigLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The whole move. `home`: the host's runner home; `prefixes`: the hub link prefixes.
boost::asio::awaitable<base::Result<Outcome>> run_migrate(std::filesystem::path home,
                                                          std::vector<std::string> prefixes, bool dev);

// Drops never-used records of product sessions and moves legacy origins in
// `sessions.json`; whether the file changed.
base::Result<bool> migrate_legacy_sessions(const std::filesystem::path& home);

}  // namespace product
