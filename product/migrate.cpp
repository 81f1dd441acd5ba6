/*
 * Moves hub links from a legacy runner's home into the host's configuration and updates what still
 * names the legacy origin. run_migrate writes the links into the host file, asks the host daemon
 * to reload, and only then disconnects them and removes them from the legacy file, so a failure
 * before that point leaves them where they were. Each configuration edit is a read, change and
 * write under ConfigLock, which is released before a daemon is notified. Session records are
 * handled apart, by migrate_legacy_sessions.
 */
#include "product/migrate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "base/files/env.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/files/lock_file.h"
#include "product/brand.h"
#include "product/private_files.h"
#include "platform/services/run_tool.h"
#include "runner/client/client.h"

namespace product {

namespace fs = std::filesystem;
using json = nlohmann::json;
using boost::asio::awaitable;

namespace {

bool nonempty_text(const json& v, const char* key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::uint64_t now_secs() {
  return base::Clock::system()->epoch_ms() / 1000;
}

// The legacy runner lets go of one link; bounded, its outcome ignored.
void disconnect_legacy(const fs::path& legacy_home, const std::string& url) {
  fs::path exe = legacy_home / "bin" / "tavik";
  if (!base::files::is_file(exe)) return;
  platform::services::ToolRun run;
  run.argv = {exe.string(), "disconnect", url};
  run.env = {{"TAVIK_HOME", legacy_home.string()}};
  run.timeout = std::chrono::seconds(30);
  run.max_output = 64u << 10;
  (void)platform::services::run_tool(run);
}

awaitable<void> reload(DaemonAddress addr) {
  auto client = co_await runner::client::Client::connect(addr.port, addr.token);
  if (!client) co_return;
  (void)co_await client->request("hub.reload", json::object());
}

// Second part: host links still on the legacy origin move to the current one.
base::Result<bool> rewrite_host_links(const fs::path& file) {
  BASE_ASSIGN_OR_RETURN(auto lock, ConfigLock::take(file));
  BASE_ASSIGN_OR_RETURN(auto cfg, read_json(file));
  if (!cfg) return false;
  auto links = hubs_of(*cfg);
  // Seeded with the links that need no rewrite, so such a link wins wherever it stands. With [old
  // A, new A] the set starts as {new A}; old A rewrites to new A, its insert fails and it is
  // dropped, leaving [new A].
  std::set<std::string> seen;
  for (const auto& l : links)
    if (!rewrite_legacy_url(url_of(l))) seen.insert(url_of(l));
  std::vector<json> kept;
  bool changed = false;
  for (auto& l : links) {
    auto moved = rewrite_legacy_url(url_of(l));
    if (!moved) {
      kept.push_back(l);
      continue;
    }
    changed = true;
    if (seen.insert(*moved).second) {
      l["url"] = *moved;
      kept.push_back(l);
    }
  }
  if (!changed) return false;
  (*cfg)["hubs"] = kept;
  BASE_TRY(write_private(file, *cfg));
  return true;
}

}  // namespace

std::string Outcome::text() const {
  switch (kind) {
    case Kind::Nothing:
      return "nothing to move";
    case Kind::Moved:
      return fmt::format("moved {} Corvane link{} from tavik", moved.size(), moved.size() == 1 ? "" : "s");
    case Kind::NotMoved:
      return "not moved: " + reason;
  }
  return {};
}

base::Result<ConfigLock> ConfigLock::take(const fs::path& file) {
  fs::path lock_path = file;
  lock_path += ".lock";
  (void)base::files::make_dirs(lock_path.parent_path());
  BASE_ASSIGN_OR_RETURN(auto fd, base::files::lock_within(lock_path, std::chrono::seconds(10), file.filename().string()));
  // The lock object takes over the descriptor; releasing it from `fd` keeps it open, and so
  // locked, past this return.
  return ConfigLock(fd.release());
}

ConfigLock::~ConfigLock() {
  // A moved-from lock holds -1 and closes nothing, so the descriptor is closed once.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<DaemonAddress> daemon_address(const fs::path& home) {
  auto v = read_json(home / "daemon.json");
  if (!v || !*v || !(*v)->is_object()) return std::nullopt;
  const json& d = **v;
  auto port = d.find("port");
  auto token = d.find("token");
  if (port == d.end() || !port->is_number_unsigned() || token == d.end() || !token->is_string()) return std::nullopt;
  // Checked as 64 bits before narrowing: 65537 cast straight to 16 bits would pass as port 1.
  std::uint64_t p = port->get<std::uint64_t>();
  if (p == 0 || p > 65535) return std::nullopt;
  return DaemonAddress{static_cast<std::uint16_t>(p), token->get<std::string>()};
}

awaitable<void> notify_daemon(fs::path home) {
  auto addr = daemon_address(home);
  if (!addr) co_return;
  auto clock = base::Clock::system();
  // Timeouts and connection errors end here: the callers have already written the configuration,
  // so a failed reload must not fail the migration.
  try {
    (void)co_await base::async::with_timeout(*clock, std::chrono::seconds(5), reload(*addr));
  } catch (...) {
  }
}

awaitable<base::Result<Outcome>> run_migrate(fs::path home, std::vector<std::string> prefixes, bool dev) {
  fs::path legacy = tavik_home();
  fs::path legacy_file = legacy / "config.json";
  fs::path host_file = home / "config.json";
  Outcome outcome;

  auto legacy_cfg = read_json(legacy_file);
  if (!legacy_cfg) co_return std::move(legacy_cfg).error();
  // Only links that match a prefix and carry a token or a pair code are taken; the others stay in
  // the legacy file. With no legacy configuration this stays empty and the outcome is Nothing.
  std::vector<json> product;
  if (*legacy_cfg)
    for (const auto& l : hubs_of(**legacy_cfg))
      if (is_hub(url_of(l), prefixes) && (nonempty_text(l, "token") || nonempty_text(l, "pair_code")))
        product.push_back(l);

  if (!product.empty()) {
    std::string legacy_id;
    if (nonempty_text(**legacy_cfg, "machine_id")) legacy_id = (**legacy_cfg)["machine_id"].get<std::string>();
    bool host_written = false;
    if (legacy_id.empty()) {
      outcome = {Outcome::Kind::NotMoved, {}, "the old tavik has no machine id"};
    } else {
      // Held from the read to the write, so another writer's change cannot fall between them and
      // be lost. It ends with this block, before the daemon is asked to reload.
      auto lock = ConfigLock::take(host_file);
      if (!lock) co_return std::move(lock).error();
      auto host_cfg = read_json(host_file);
      if (!host_cfg) co_return std::move(host_cfg).error();
      json cfg = *host_cfg ? **host_cfg : json{{"port", 0}};
      if (!cfg.is_object()) {
        outcome = {Outcome::Kind::NotMoved, {}, fmt::format("{} is not a configuration", host_file.string())};
      } else {
        auto host_links = hubs_of(cfg);
        std::string host_id;
        if (auto it = cfg.find("machine_id"); it != cfg.end() && it->is_string()) host_id = it->get<std::string>();
        // A different host id blocks the move only while the host has links, because the id is
        // overwritten below. Host id a without links and legacy id b ends as b; with one link the
        // outcome is NotMoved.
        if (!host_links.empty() && !host_id.empty() && host_id != legacy_id) {
          outcome = {Outcome::Kind::NotMoved, {}, "this computer is already linked under another machine id"};
        } else {
          std::vector<json> merged = host_links;
          std::vector<std::string> moved;
          for (const auto& l : product) {
            std::string u = url_of(l);
            // A link already in the host file is not added twice but still counts as moved, so a
            // rerun after an interrupted move goes on to remove it from the legacy file.
            bool present = std::any_of(merged.begin(), merged.end(), [&](const json& m) { return url_of(m) == u; });
            if (!present) merged.push_back(l);
            moved.push_back(u);
          }
          cfg["machine_id"] = legacy_id;
          cfg["hubs"] = merged;
          if (!cfg.contains("port")) cfg["port"] = 0;
          if (auto w = write_private(host_file, cfg); !w) co_return std::move(w).error();
          host_written = true;
          outcome = {Outcome::Kind::Moved, std::move(moved), {}};
        }
      }
    }
    if (host_written) {
      // A running host daemon would otherwise save its stale copy over the moved links.
      co_await notify_daemon(home);
      for (const auto& u : outcome.moved) disconnect_legacy(legacy, u);
      bool legacy_changed = false;
      {
        auto lock = ConfigLock::take(legacy_file);
        if (!lock) co_return std::move(lock).error();
        // Read afresh under the lock: the disconnect runs above may have changed the file, so the
        // copy read at the start can be stale.
        auto again = read_json(legacy_file);
        if (!again) co_return std::move(again).error();
        if (*again) {
          json cfg = **again;
          auto links = hubs_of(cfg);
          std::vector<json> left;
          for (const auto& l : links)
            if (!contains(outcome.moved, url_of(l))) left.push_back(l);
          if (left.size() != links.size()) {
            cfg["hubs"] = left;
            if (auto w = write_private(legacy_file, cfg); !w) co_return std::move(w).error();
            legacy_changed = true;
          }
        }
      }
      if (legacy_changed) co_await notify_daemon(legacy);
      fs::path marker = home / "migrated-from-tavik.json";
      json history = json::array();
      // Earlier entries are kept and this move is appended; an absent, unreadable or non-array
      // marker starts a new list.
      if (auto m = read_json(marker); m && *m && (*m)->is_array()) history = **m;
      history.push_back(json{{"at", now_secs()}, {"from", legacy.string()}, {"hubs", outcome.moved}});
      if (auto w = write_private(marker, history); !w) co_return std::move(w).error();
    }
  }

  // Runs whatever the outcome above, since links just moved may still carry the legacy origin. An
  // error here is returned in place of the outcome.
  if (!dev) {
    auto changed = rewrite_host_links(host_file);
    if (!changed) co_return std::move(changed).error();
    if (*changed) co_await notify_daemon(home);
  }
  co_return outcome;
}

base::Result<bool> migrate_legacy_sessions(const fs::path& home) {
  fs::path file = home / "sessions.json";
  BASE_ASSIGN_OR_RETURN(auto v, read_json(file));
  if (!v || !v->is_array()) return false;
  json kept = json::array();
  bool changed = false;
  for (const auto& rec : *v) {
    // Dropped only when all of these hold: an integer `turns` of 0, a name that starts with
    // corvane: (rfind at position 0 tests just the prefix) and no nonempty `agent_home`. Turns 0
    // with the name corvane:x goes; turns 1, or an agent_home of /x, keeps the record.
    bool unused = rec.is_object() && rec.contains("turns") && rec["turns"].is_number_integer() &&
                  rec["turns"].get<std::int64_t>() == 0 && rec.contains("name") && rec["name"].is_string() &&
                  rec["name"].get<std::string>().rfind("corvane:", 0) == 0 && !nonempty_text(rec, "agent_home");
    if (unused) {
      changed = true;
      continue;
    }
    json r = rec;
    if (r.is_object() && r.contains("origin") && r["origin"].is_string())
      if (auto moved = rewrite_legacy_url(r["origin"].get<std::string>())) {
        r["origin"] = *moved;
        changed = true;
      }
    kept.push_back(std::move(r));
  }
  if (!changed) return false;
  BASE_TRY(write_private(file, kept));
  return true;
}

}  // namespace product
