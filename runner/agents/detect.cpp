/*
 * Builds one record per registry entry by running a probe coroutine for each, all at the same
 * time. The configuration is first turned into self-contained probe states, which are moved into
 * the probes on a strand. A probe looks for the executable on a blocking pool, overlaps its
 * command runs and release look-up, then returns to the pool for install details. Results are
 * gathered in registry order and summarised in the log. Callers without an event loop get the same
 * coroutine driven to its end on a private one.
 */
#include "runner/agents/detect.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/blocking.h"
#include "base/async/timeout.h"
#include "runner/agents/codex_capabilities.h"
#include "runner/agents/command.h"
#include "runner/agents/icons.h"
#include "runner/agents/install.h"
#include "runner/agents/latest_version.h"
#include "runner/agents/processes.h"
#include "runner/agents/registry.h"
#include "runner/config/daemon_log.h"

namespace runner::agents {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using protocol::AgentInfo;

namespace {

// File-system checks and PATH walks, kept off the runtime's threads. Made once
// and never destroyed, so no exit-time ordering can join a thread mid-probe.
base::async::BlockingPool& fs_pool() {
  static auto* pool = new base::async::BlockingPool(4);
  return *pool;
}

// Everything a probe needs, owned by it, so no probe refers back to the configuration. built_in is
// false for an entry whose id the configuration defines.
struct ProbeState {
  AgentDef def;
  std::optional<std::string> icon;
  bool check_updates = false;
  bool built_in = false;
};

// The blocking half of a probe, after the commands have run.
struct Local {
  std::optional<install::DesktopApp> desktop_app;
  std::optional<protocol::InstallInfo> install;
};

// Takes st by reference, which works because the calling probe holds it in its own frame while it
// waits. Without both flags no look-up starts.
asio::awaitable<std::optional<std::string>> latest_of(const ProbeState& st) {
  if (!st.check_updates || !st.built_in) co_return std::nullopt;
  co_return co_await install::latest_version(st.def.id);
}

// exe is taken by value so that it lives in this coroutine's frame across the waits. A failed
// listing gives no capabilities and skips the plugin read; that read touches files, so it goes to
// the pool.
asio::awaitable<std::vector<std::string>> codex_capabilities(fs::path exe) {
  std::vector<std::string> args{"features", "list"};
  auto listing = co_await run_with_timeout_ok(exe.string(), std::move(args), agent_probe_limit());
  if (!listing) co_return std::vector<std::string>{};
  auto candidates = codex::parse_capabilities(*listing);
  auto read_plugins = [] { return codex::installed_plugins(codex::codex_home()); };
  auto plugins = co_await fs_pool().run(read_plugins);
  co_return codex::filter_capabilities(std::move(candidates), plugins);
}

// Only codex is asked through its executable; Claude's list is fixed and other protocols report
// none.
asio::awaitable<std::vector<std::string>> capabilities_of(const ProbeState& st, fs::path exe) {
  if (!st.built_in) co_return std::vector<std::string>{};
  if (st.def.protocol == Protocol::Claude) co_return std::vector<std::string>{"web_search"};
  if (st.def.protocol == Protocol::Codex) co_return co_await codex_capabilities(std::move(exe));
  co_return std::vector<std::string>{};
}

asio::awaitable<AgentInfo> probe_agent(ProbeState st) {
  using namespace asio::experimental::awaitable_operators;
  // Copies the definition, because the look-up runs on a pool thread while this coroutine is
  // suspended.
  auto find = [def = st.def] { return find_binary(def); };
  std::optional<fs::path> exe = co_await fs_pool().run(find);

  std::optional<std::string> version, latest;
  std::vector<std::string> capabilities;
  if (exe) {
    // The three runs overlap: a probe costs its slowest run, not their sum.
    auto all = co_await (probe_version(exe->string()) && latest_of(st) && capabilities_of(st, *exe));
    // The tuple follows the order of the operands above, not the order in which the runs finish.
    version = std::move(std::get<0>(all));
    latest = std::move(std::get<1>(all));
    capabilities = std::move(std::get<2>(all));
  }

  auto look = [id = st.def.id, built_in = st.built_in, exe] {
    Local l;
    if (!built_in) return l;
    // Comes first because install_info takes the desktop app as input. Custom entries leave both
    // fields empty.
    l.desktop_app = install::desktop_app(id);
    l.install = install::install_info(id, exe, l.desktop_app);
    return l;
  };
  Local local = co_await fs_pool().run(look);

  AgentInfo info;
  info.id = st.def.id;
  info.name = st.def.name;
  // Only the icon is moved out; st.def is still read further down.
  info.icon = std::move(st.icon);
  info.protocol = std::string(protocol_word(st.def.protocol));
  info.available = exe.has_value();
  if (exe) info.path = exe->string();
  info.version = version;
  info.features = features(st.def);
  // An executable wins even when a desktop app is also present; "desktop-only" means the app was
  // found without one.
  info.status = exe ? "ready" : (local.desktop_app ? "desktop-only" : "not-found");
  if (local.desktop_app) info.desktop_app = local.desktop_app->path.string();
  info.install = std::move(local.install);
  // Left unset when no look-up was asked for, so an absent update field does not claim the agent
  // is current.
  if (exe && st.check_updates && st.built_in) {
    info.latest_version = latest;
    info.update = install::update_status(st.def.id, version, latest);
  }
  info.capabilities = std::move(capabilities);
  co_return info;
}

std::vector<ProbeState> probe_states(const config::Config& cfg, bool check_updates) {
  std::vector<std::string> custom_ids;
  std::map<std::string, std::optional<std::string>> custom_icons;
  for (const auto& c : cfg.custom_agents) {
    custom_ids.push_back(c.id);
    custom_icons[c.id] = c.icon;  // a later agent of the same id wins
  }
  std::vector<ProbeState> states;
  for (auto& def : registry(cfg)) {
    ProbeState st;
    // An id that appears among the custom agents counts as custom even if a built-in agent has the
    // same one, which turns off release look-ups, install details and capabilities for it.
    st.built_in = std::find(custom_ids.begin(), custom_ids.end(), def.id) == custom_ids.end();
    std::optional<std::string> custom;
    if (auto it = custom_icons.find(def.id); it != custom_icons.end()) custom = it->second;
    st.icon = icons::for_agent(def.id, custom);
    // Moved only after the last use of def.id above.
    st.def = std::move(def);
    st.check_updates = check_updates;
    states.push_back(std::move(st));
  }
  return states;
}

asio::awaitable<std::vector<AgentInfo>> detect_all(std::vector<ProbeState> states) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, probe_agent(ProbeState{}), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(states.size());
  // A deferred operation does not start here; the group launches them together, each owning its
  // state.
  for (auto& st : states) ops.push_back(asio::co_spawn(ex, probe_agent(std::move(st)), asio::deferred));
  std::vector<AgentInfo> out;
  if (ops.empty()) co_return out;
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  // Waits for every probe, so one that fails does not cancel the others.
  auto done = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // Results come back in registry order whatever order the probes ended in.
  auto& errors = std::get<1>(done);
  auto& results = std::get<2>(done);
  for (size_t i = 0; i < results.size(); ++i) {
    // The first failure in registry order is rethrown and the other results are dropped with it.
    if (errors[i]) std::rethrow_exception(errors[i]);
    out.push_back(std::move(results[i]));
  }
  co_return out;
}

}  // namespace

// Gives the bare list, such as "claude(2.1.3), codex"; detect adds the ready=[ ] around it. Agents
// without an executable are skipped.
std::string ready_summary(const std::vector<AgentInfo>& agents) {
  std::string s;
  for (const auto& a : agents) {
    if (!a.available) continue;
    if (!s.empty()) s += ", ";
    s += a.id;
    if (a.version) s += "(" + *a.version + ")";
  }
  return s.empty() ? "none" : s;
}

asio::awaitable<std::vector<AgentInfo>> detect(const config::Config& cfg, bool check_updates) {
  // Reads cfg in full before the first wait, so the probes do not depend on it afterwards. The
  // reference must still be valid when the coroutine starts, since an awaitable does not run until
  // it is awaited.
  auto states = probe_states(cfg, check_updates);
  auto ex = co_await asio::this_coro::executor;
  // Every probe is polled on one strand: the awaitable operators inside a
  // probe are not safe on a multi-threaded executor without one.
  auto strand = asio::make_strand(ex);
  // Through the bounded waits' runner: a plain co_spawn forwards a cancellation
  // (the daemon stopping) to a signal freed as the probes end.
  auto agents = co_await base::async::run_on(std::move(strand), detect_all(std::move(states)));
  config::daemon_log::write("INFO", "agents", "detect: ready=[" + ready_summary(agents) + "]");
  co_return agents;
}

namespace {

// Stores the result through a reference, so the completion handler in detect_now has only an
// exception pointer to receive.
asio::awaitable<void> detect_into(const config::Config& cfg, bool check_updates, std::vector<AgentInfo>& out) {
  out = co_await detect(cfg, check_updates);
}

}  // namespace

std::vector<AgentInfo> detect_now(const config::Config& cfg, bool check_updates) {
  asio::io_context ctx;
  std::vector<AgentInfo> out;
  std::exception_ptr failure;
  asio::co_spawn(ctx, detect_into(cfg, check_updates, out), [&](std::exception_ptr e) { failure = e; });
  // Blocks until the coroutine has finished, which keeps the locals it refers to alive throughout.
  // An exception is only recorded by the handler and is rethrown to the caller afterwards.
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace runner::agents
