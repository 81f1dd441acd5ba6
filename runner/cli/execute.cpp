/*
 * Carries out one parsed command line. `execute` loads the config and dispatches on the
 * alternative held in `Cli::cmd`. Most subcommands send requests to the daemon through a client,
 * which may start the daemon first. Others work in this process: agent detection, model listing,
 * updates, the service unit, the foreground daemon and the hub. Replies pass through text and JSON
 * builders that return strings or values and print nothing, and `out` writes the result to stdout.
 * Failures travel back to the caller as `base::Result` errors. `run_history` is the one concurrent
 * path: it fetches, parses and draws pages in overlapping stages.
 */
#include "runner/cli/execute.h"
#include "runner/service/service.h"
#include "runner/update/update.h"

#include <malloc.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/blocking.h"
#include "base/clock.h"
#include "base/files/env.h"
#include "base/async/channel.h"
#include "base/process/adopted.h"
#include "base/process/process.h"
#include "base/process/running_program.h"
#include "base/home.h"
#include "base/json/member.h"
#include "base/json/read.h"
#include "base/json/write.h"
#include "base/utf8.h"
#include "base/version.h"
#include "runner/agents/detect.h"
#include "runner/agents/isolation.h"
#include "runner/agents/models_cache.h"
#include "runner/drivers/models_probe.h"
#include "runner/agents/processes.h"
#include "runner/agents/registry.h"
#include "runner/agents/shellenv.h"
#include "runner/drivers/driver.h"
#include "runner/brand/brand.h"
#include "runner/cli/agents_machine.h"
#include "runner/cli/follow.h"
#include "runner/cli/render.h"
#include "runner/cli/replay.h"
#include "runner/cli/text.h"
#include "runner/client/client.h"
#include "runner/config/env_secrets.h"
#include "runner/config/config_lock.h"
#include "runner/config/home.h"
#include "runner/brand/hub_url.h"
#include "runner/daemon/daemon.h"
#include "runner/hub/command.h"
#include "runner/hub_link/link.h"
#include "runner/hub_link/records.h"
#include "runner/machine/computer.h"
#include "runner/machine/port.h"
#include "runner/machine/tool_call.h"
#include "runner/session/manager.h"
#include "runner/session/port.h"

namespace runner::cli {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::json;
using client::Client;

namespace {

// Writes by length, so a NUL byte inside the text does not cut it short. It goes through stdio's
// buffer, which `run_history` enlarges, so text may reach the terminal later than the call. The
// write's result is dropped.
void out(std::string_view s) { (void)std::fwrite(s.data(), 1, s.size(), stdout); }

// An option that was not given becomes an explicit null, so its key is still present in the
// request: without `--model`, `run` sends `"model": null`.
json opt(const Text& t) { return t ? json(*t) : json(nullptr); }

// A member as a text: its string, else empty.
std::string text_of(const json& v, const char* key) {
  // The object test comes first because `find` on a non-object yields `end()` while other
  // accessors throw; replies come from another process, so a wrong shape turns into an empty text
  // instead of an exception.
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// A member as JSON text: "null" when missing.
std::string value_of(const json& v, const char* key) {
  if (!v.is_object()) return "null";
  auto it = v.find(key);
  // The JSON form keeps strings quoted and numbers bare: a port of 4100 prints as 4100, and a text
  // "x" would print with its quotes. That suits the numeric fields of the status lines, while
  // `text_of` serves the textual ones.
  return it == v.end() ? std::string("null") : base::json::dump_compact(*it);
}
// A member as a non-negative whole number. Missing members, negatives, fractions and other types
// all give 0, so a caller cannot tell a real 0 from an absent value: -3 and 2.5 both read as 0.
std::uint64_t uint_of(const json& v, const char* key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  if (it == v.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A json value built from a signed C++ integer is stored as signed even when it is positive, so
  // 7 may arrive in either form and both have to be accepted.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}
// The session id in a `session.create` or `session.get` reply; empty when the reply holds none.
std::string id_of(const json& reply) { return text_of(reply, "id"); }

// Whether the autostart service is installed: the brand's own test, else the
// user unit file.
bool service_installed() {
  const auto& brand = runner::brand::get();
  // A brand that supplies its own status test decides alone; the unit file is not looked at then,
  // even when the test says no.
  if (brand.autostart && brand.autostart->status) return brand.autostart->status();
  auto home = base::user_home();
  if (!home || brand.systemd_unit.empty()) return false;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset, as the XDG base directory rules ask. With it unset
  // and a home of /home/u, the path tested is /home/u/.config/systemd/user/ followed by the
  // brand's unit name.
  std::filesystem::path base = xdg && *xdg ? std::filesystem::path(xdg) : *home / ".config";
  return base::files::path_exists(base / "systemd" / "user" / brand.systemd_unit);
}

// Suspends the coroutine rather than the thread, so other work on the executor goes on during the
// polling in `run_stop`.
awaitable<void> sleep_ms(int ms) { (void)co_await base::Clock::system()->wait_for(std::chrono::milliseconds(ms)); }

// An ended daemon's zombie, not yet reaped by init, has stopped.
bool process_exists(pid_t pid) { return base::process::running(pid); }

// --- the daemon ---

awaitable<base::Result<void>> run_daemon(const Daemon& cmd, config::Config cfg) {
  // No environment variable is named here, so the token comes from the option or, with `-`, from
  // standard input. Without the option the result is an empty `Text`, which is passed on as it is.
  auto token = resolve_secret(cmd.token, nullptr, "local API token");
  if (!token) co_return std::move(token).error();
  daemon::RunOptions opts;
  opts.token = *token;
  opts.parent_pid = cmd.parent_pid;
  opts.port = cmd.port;
  opts.reap_orphans = [] { return agents::reap_orphans(); };
  // What an agent starts and leaves behind becomes the daemon's, however it
  // detached, so that it ends with its session and with the daemon.
  base::process::become_subreaper();
  opts.links = hub_link::supervise;
  auto ex = co_await asio::this_coro::executor;
  opts.machine = make_agents_machine(machine::make_machine(ex, base::Clock::system(), machine::tools::make_tools(machine::computer::make_computer())));
  // The login shell runs once, off the runtime's threads, while the daemon starts.
  std::thread([] { agents::shellenv::current(); }).detach();
  // A factory rather than a ready port: the daemon supplies the config, executor and clock when it
  // calls this. The lambda captures nothing, so it does not depend on this coroutine's locals.
  opts.make_sessions = [](const config::Config& c, boost::asio::any_io_executor ex, std::shared_ptr<base::Clock> clock) {
    session::ManagerOptions mo;
    mo.home = config::home();
    mo.clock = std::move(clock);
    mo.start = drivers::start;
    // The agent registry, isolated homes and the login-shell environment behind the catalog.
    mo.catalog.registry = [](const config::Config& c) { return agents::registry(c); };
    mo.catalog.features = [](const agents::AgentDef& d) { return agents::features(d); };
    // The isolation code answers with a path while the catalog takes text; an agent for which no
    // home is given stays nullopt rather than becoming an empty string.
    mo.catalog.home_for = [](const agents::AgentDef& d) -> std::optional<std::string> {
      auto h = agents::isolation::home_for(d);
      return h ? std::optional<std::string>(h->string()) : std::nullopt;
    };
    mo.catalog.home_for_resume = [](const agents::AgentDef& d, const std::string& id) -> std::optional<std::string> {
      auto h = agents::isolation::home_for_resume(d, id);
      return h ? std::optional<std::string>(h->string()) : std::nullopt;
    };
    mo.catalog.has_var = [](const std::string& name) { return agents::shellenv::has_var(name); };
    return session::make_sessions_port(session::Manager::make(c, std::move(mo), std::move(ex)));
  };
  // Completes when the daemon's own run ends, so the `daemon` subcommand stays in the foreground
  // until then, and the daemon's result becomes the command's result.
  co_return co_await daemon::run(std::move(cfg), std::move(opts));
}

// Also succeeds when a daemon is already running: `connect_or_start` yields a client either way,
// and the line printed describes whichever daemon answered.
awaitable<base::Result<void>> run_start() {
  auto c = co_await client::connect_or_start();
  if (!c) co_return std::move(c).error();
  auto st = co_await c->request("daemon.status", json::object());
  if (!st) co_return std::move(st).error();
  out(fmt::format("daemon running on 127.0.0.1:{} (pid {})\n", value_of(*st, "port"), value_of(*st, "pid")));
  co_return base::ok();
}

// Asks the daemon to shut down, then watches its process until it is gone. When none is running
// that is reported as a plain line and success, not as an error, so stopping twice is harmless.
awaitable<base::Result<void>> run_stop() {
  auto running = co_await client::connect_if_running();
  if (!running) co_return std::move(running).error();
  auto& c = *running;
  if (!c) {
    out("daemon is not running\n");
  } else {
    auto st = co_await c->request("daemon.status", json::object());
    if (!st) co_return std::move(st).error();
    // Read before the shutdown request, since afterwards there may be nobody left to ask which
    // process to watch.
    std::uint64_t pid = uint_of(*st, "pid");
    auto down = co_await c->request("daemon.shutdown", json::object());
    if (!down) co_return std::move(down).error();
    bool alive = false;
    // `uint_of` gives 0 for a missing pid, and a value above `pid_t`'s maximum would change in the
    // cast below. In both cases the polling is skipped and `alive` stays false, so the accepted
    // shutdown request alone counts as the stop.
    if (pid > 0 && pid <= static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
      // Up to 100 looks, 100 ms apart, make the 10 seconds named in the error below. The look
      // comes before the sleep, so a daemon that has already gone costs no delay.
      for (int i = 0; i < 100; ++i) {
        alive = process_exists(static_cast<pid_t>(pid));
        if (!alive) break;
        co_await sleep_ms(100);
      }
    }
    // A daemon that outlived the wait was not stopped; saying so is the only honest answer.
    if (alive) co_return base::make_error("the daemon (pid {}) is still running after 10 seconds", pid);
    out("daemon stopped\n");
  }
  // Reached both after a stop and when nothing was running, because an installed service could
  // bring the daemon up again in either case.
  if (service_installed() && runner::service::restarts_the_daemon())
    out(fmt::format("note: the autostart service will start it again; use `{} service uninstall` to stop for good\n",
                    runner::brand::command()));
  co_return base::ok();
}

// An upgrade leaves a running daemon on the program it replaced, whose version
// may read the same: said, with the one command that restarts it.
std::string replaced_program_note(const json& st) {
  // For a reply that is no object, `end()` stands in for a missing pid, so one test covers both.
  // Past this point `st` is known to be an object, which the later `find` for `managed` relies on.
  auto pid = st.is_object() ? st.find("pid") : st.end();
  if (pid == st.end() || !pid->is_number_unsigned() || pid->get<std::uint64_t>() > INT32_MAX) return {};
  auto program = base::process::running_program(static_cast<int>(pid->get<std::uint64_t>()));
  // An empty note means there is nothing to say: the program could not be determined, or it is
  // still the one in place. `run_status` appends the note without a test, so it has to carry its
  // own newline when it is not empty.
  if (!program || !program->replaced) return {};
  auto managed = st.find("managed");
  // A daemon marked as managed is restarted through systemd; a plain one is told to stop and
  // start. A missing `managed`, or one that is not exactly true, counts as plain.
  std::string restart = managed != st.end() && *managed == json(true)
                            ? fmt::format("systemctl --user restart {}", runner::brand::get().systemd_unit)
                            : fmt::format("{0} stop && {0} start", runner::brand::command());
  return fmt::format("note:     the daemon runs a replaced program; restart it with `{}`\n", restart);
}

// Shows the state without starting a daemon. The JSON and text forms differ on a failed status
// request: text returns the error, while JSON falls back to the stopped form, with `running` false
// and the hubs taken from the config.
awaitable<base::Result<void>> run_status(const Status& cmd, const config::Config& cfg) {
  bool svc = service_installed();
  auto running = co_await client::connect_if_running();
  if (!running) co_return std::move(running).error();
  auto& c = *running;
  if (cmd.json) {
    std::optional<json> st;
    if (c) {
      auto r = co_await c->request("daemon.status", json::object());
      if (r) st = std::move(*r);
    }
    // The null pointer is how `status_json` learns that no status was obtained; the pointer is
    // used only during this call, while `st` is alive.
    out(base::json::dump_pretty(status_json(cfg, st ? &*st : nullptr, svc)) + "\n");
    co_return base::ok();
  }
  if (!c) {
    out(status_lines_stopped(cfg, svc));
    co_return base::ok();
  }
  auto st = co_await c->request("daemon.status", json::object());
  if (!st) co_return std::move(st).error();
  out(status_lines(*st, svc) + replaced_program_note(*st));
  co_return base::ok();
}

// --- sessions ---

awaitable<base::Result<void>> run_run(const Run& cmd) {
  // The prompt is settled before connecting, because `connect_or_start` may launch a daemon and a
  // bad prompt should not leave one behind.
  auto text = prompt_text(cmd.prompt);
  if (!text) co_return std::move(text).error();
  auto connected = co_await client::connect_or_start();
  if (!connected) co_return std::move(connected).error();
  Client c = std::move(*connected);
  // The feed is set up before the session and its turn are requested, so it stands ahead of the
  // events that turn will produce. `follow_turn` then uses the same client and feed; keep the
  // order when editing.
  EventFeed feed(c, co_await asio::this_coro::executor);
  auto dir = resolve_cwd(cmd.cwd);
  if (!dir) co_return std::move(dir).error();
  json params = {{"access", opt(cmd.access)}, {"agent", cmd.agent},      {"app_name", opt(cmd.app_name)},
                 {"cwd", dir->string()},      {"effort", opt(cmd.effort)}, {"model", opt(cmd.model)},
                 {"name", opt(cmd.session)},  {"resume", opt(cmd.resume)}};
  // Creating the session does not send the prompt; that is left to `follow_turn`, which gets the
  // text and the new session's id.
  auto created = co_await c.request("session.create", std::move(params));
  if (!created) co_return std::move(created).error();
  std::string id = id_of(*created);
  auto outcome = co_await follow_turn(c, feed, id, *text, "queue", cmd.json);
  if (!outcome) co_return std::move(outcome).error();
  // The hint goes to stderr so that stdout holds just the turn's output when it is piped. It
  // offers the session's name where the reply has one, else its id, and is left out for JSON
  // readers.
  if (!cmd.json) {
    std::string name = text_of(*created, "name");
    if (name.empty()) name = id;
    std::string hint = fmt::format("session {} · continue: {} send {} \"…\"", id, runner::brand::command(), name);
    std::string line = dim(hint) + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
  }
  // How the turn ended is handed to `exit_for` and does not become an error here; a `base::Error`
  // from this method means the turn could not be followed. It comes last so that the hint is
  // already written.
  exit_for(*outcome);
  co_return base::ok();
}

awaitable<base::Result<void>> run_send(const Send& cmd) {
  auto text = prompt_text(cmd.prompt);
  if (!text) co_return std::move(text).error();
  auto connected = co_await client::connect_or_start();
  if (!connected) co_return std::move(connected).error();
  Client c = std::move(*connected);
  EventFeed feed(c, co_await asio::this_coro::executor);
  json params = {{"session_id", cmd.session}};
  // Looks the session up first: `cmd.session` may be a name, as in the hint `run_run` prints,
  // while `follow_turn` is given the id from the reply. A failed lookup ends the command before
  // any prompt is sent.
  auto got = co_await c.request("session.get", std::move(params));
  if (!got) co_return std::move(got).error();
  std::string id = id_of(*got);
  std::string mode = cmd.steer ? "steer" : "queue";
  auto outcome = co_await follow_turn(c, feed, id, *text, mode, cmd.json);
  if (!outcome) co_return std::move(outcome).error();
  exit_for(*outcome);
  co_return base::ok();
}

// One request on a fresh client; the reply or the error.
awaitable<base::Result<json>> ask(std::string method, json params) {
  // The client lives in this coroutine's frame until the reply is in. `method` and `params` are
  // taken by value, so they too last across the connecting, whatever the caller does with its own
  // copies.
  auto c = co_await client::connect_or_start();
  if (!c) co_return std::move(c).error();
  co_return co_await c->request(std::move(method), std::move(params));
}

// Envelopes per `session.history` page: a long session comes in parts, each
// read and drawn while the daemon writes the next.
constexpr std::uint64_t kHistoryPage = 4096;
// A page's opening, `{"last_seq":N,"more":B,"events":`, fits in this.
constexpr size_t kPageHead = 64;

// Where a page ends and whether more follow, from its opening as the daemon
// writes it (the end first); with where its array of envelopes begins.
struct PageHead {
  // Sequence number at which the page ends; `run_history` passes it as the next request's
  // `after_seq`.
  std::uint64_t last_seq = 0;
  bool more = false;
  // Offset from the start of the text given to `page_head`, not from the start of the whole
  // received message; `read_history_page` adds `reply.at` to convert it.
  size_t events = 0;
};
// Matches the opening byte for byte instead of parsing JSON, since it must work while the rest of
// the page is still on its way. Extra spaces or another key order give nullopt, and the caller
// then falls back to the complete text. The longest opening, with a 20-digit number and `false`,
// is 12 + 20 + 23 = 55 bytes, within `kPageHead`.
std::optional<PageHead> page_head(std::string_view t) {
  constexpr std::string_view head = R"({"last_seq":)";
  if (!t.starts_with(head)) return std::nullopt;
  PageHead h;
  const char* digits = t.data() + head.size();
  auto [end, ec] = std::from_chars(digits, t.data() + t.size(), h.last_seq);
  // Rejects a number that overflows 64 bits as well as a missing one, so `last_seq` is never a
  // partly read value.
  if (ec != std::errc() || end == digits) return std::nullopt;
  std::string_view rest = t.substr(static_cast<size_t>(end - t.data()));
  for (auto [word, more] : {std::pair{R"(,"more":true,"events":)", true}, {R"(,"more":false,"events":)", false}}) {
    if (rest.starts_with(word)) {
      h.more = more;
      // Example: in `{"last_seq":120,"more":true,"events":[]}` the opening takes 12 bytes, the
      // digits 3 and the middle part 22, so `events` is 37, the position of the `[`.
      h.events = t.size() - rest.size() + std::string_view(word).size();
      return h;
    }
  }
  return std::nullopt;
}

// One page of a `session.history` reply: where it ends, whether more follow,
// and the text of its array of envelopes.
struct HistoryPage {
  std::uint64_t last_seq = 0;
  bool more = false;
  std::string text;  // the array of envelopes is its bytes from `at`, `size` long
  // An offset and a length rather than a `string_view`, because `text` is moved between threads
  // and a short string's bytes change address when moved.
  size_t at = 0, size = 0;
};

// The daemon writes the page's end first, so the next page can be asked for
// before this one is read; any other form (a daemon without pages answers the
// whole array) goes through the full reader.
base::Result<HistoryPage> read_history_page(Client::ResultText reply) {
  // Three forms are accepted, cheapest first: a page recognised by its opening, a bare array, and
  // a page object in some other layout. The first two keep the received bytes where they are and
  // only note the range to read; the last writes the events out again as new text.
  HistoryPage page;
  std::string_view t = reply.result();
  // Testing for the closing brace matters because the size below assumes exactly one byte after
  // the array. What lies between is not checked here; the later reading of the page does that.
  if (auto h = page_head(t); h && t.ends_with('}')) {
    page.last_seq = h->last_seq;
    page.more = h->more;
    page.at = reply.at + h->events;
    // Leaves out the opening and the final brace: for the 40-byte example with an empty array, 40
    // - 37 - 1 = 2, the `[]`. It is worked out before `reply.text` is moved, since `t` looks into
    // that text.
    page.size = t.size() - h->events - 1;
    page.text = std::move(reply.text);
    return page;
  }
  auto v = base::json::parse_value(t);
  if (!v) return std::move(v).error();
  // A bare array is the whole history: `more` stays false and `last_seq` stays 0, so `run_history`
  // asks for nothing further.
  if (v->is_array()) {
    page.at = reply.at;
    page.size = reply.size;
    page.text = std::move(reply.text);
    return page;
  }
  const json* events = v->is_object() ? base::json::member(*v, "events") : nullptr;
  const json* last = v->is_object() ? base::json::member(*v, "last_seq") : nullptr;
  const json* more = v->is_object() ? base::json::member(*v, "more") : nullptr;
  if (!events || !events->is_array() || !last || !last->is_number_unsigned() || !more || !more->is_boolean())
    return base::Error("session.history: the reply is neither a list of events nor a page of them");
  page.last_seq = last->get<std::uint64_t>();
  page.more = more->get<bool>();
  // The new text holds the array alone, so `at` keeps its default of 0 and the size is the whole
  // text.
  page.text = base::json::dump_compact(*events);
  page.size = page.text.size();
  return page;
}

// Memory and output set for a long listing.
void prepare_for_history() {
  // Pages of the same few sizes come and go on several threads: freed memory
  // is kept for the next rather than handed back and faulted in again.
  // One arena for every thread: a page's text and steps are freed on the
  // drawing thread and taken again on the socket's and the readers'.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  ::mallopt(M_ARENA_MAX, 1);
  // A long listing goes out in large writes rather than one per 4 KiB
  // (nothing is written before this).
  static char out_buffer[1 << 16];
  // The 64 KiB buffer is static because stdout goes on using it after this method returns, up to
  // the flush at exit. `setvbuf` has to come before any other operation on the stream, which is
  // why `run_history` calls this method first.
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
}

// Pages pass through a pipeline: this loop requests and receives them, a few pool threads parse
// them, and one thread draws them. `to_draw` carries each page's pending result in page order, so
// drawing stays in order even when a later page is parsed first. `done` reports back and limits
// how far the loop runs ahead.
awaitable<base::Result<void>> run_history(const History& cmd) {
  prepare_for_history();
  auto connected = co_await client::connect_or_start();
  if (!connected) co_return std::move(connected).error();
  // Shared because the drawing coroutine also holds the client, to give used page memory back
  // through `recycle`.
  auto c = std::make_shared<Client>(std::move(*connected));
  auto ex = co_await asio::this_coro::executor;
  struct Asked {
    // The sequence number the request started from, kept so the loop can tell whether a page
    // requested early is really the one that follows.
    std::uint64_t after = 0;
    Client::TextCall call;
  };
  // Sends the request and returns a handle to its reply; the bytes are awaited later through
  // `head` and `whole`. That is what lets two requests overlap. Asking after 0 gives the first
  // page.
  auto ask_page = [&](std::uint64_t after) -> awaitable<Asked> {
    json params = {{"session_id", cmd.session}, {"after_seq", after}, {"page", kHistoryPage}};
    // Not awaited inside the braces: GCC 12 destroys such a temporary twice.
    auto call = co_await c->start_text("session.history", std::move(params), kPageHead);
    co_return Asked{after, std::move(call)};
  };
  // Pages are read into events on a few threads while the next ones arrive,
  // and drawn in order on a thread of their own as each one's reading ends:
  // reading is the command's largest cost, drawing and the daemon's writing
  // are smaller. The loop that asks for pages waits for neither.
  const size_t readers = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  // `hardware_concurrency` may return 0 when the count is unknown, and the clamp turns that into 1
  // reader. With 4 hardware threads there are 2 readers, and from 8 upwards there are 4.
  base::async::BlockingPool reading(readers);
  // One thread means one draw at a time, so the pages' output cannot interleave and the renderer's
  // state needs no lock.
  base::async::BlockingPool drawer(1);
  using Read = base::Result<ReplayPage>;
  // Starts the parsing and returns at once with a receiver for its result. The page moves into the
  // spawned coroutine, which owns it from then on; `reading` is held by reference and must outlive
  // every such task.
  auto read_page = [&](HistoryPage page) {
    auto [tx, rx] = base::async::oneshot<Read>();
    asio::co_spawn(
        ex,
        [&reading, as_json = cmd.json, page = std::move(page), tx = std::move(tx)]() mutable -> awaitable<void> {
          tx.send(co_await reading.run([&] { return ReplayPage::read(std::move(page.text), page.at, page.size, as_json); }));
        },
        asio::detached);
    return std::move(rx);
  };
  Renderer r;
  r.json = cmd.json;
  // Flushing after each event would undo the large stdout buffer.
  r.flush_each = false;
  // The drawing task tells of each page it is done with (true), or that a
  // page did not read (false): drawing stops there, its fault before any later one.
  auto [to_draw, pages] = base::async::channel<base::async::OneshotReceiver<Read>>();
  // One message per page until a fault: true for a drawn page, a single false for the faulty one.
  // Pages skipped after that send nothing, so the loop must not wait for them.
  auto [done_tx, done] = base::async::channel<bool>();
  auto [drawing_tx, drawing] = base::async::oneshot<base::Result<void>>();
  asio::co_spawn(
      ex,
      [&drawer, &r, c, pages = std::move(pages), done = std::move(done_tx),
       end = std::move(drawing_tx)]() mutable -> awaitable<void> {
        base::Result<void> fault = base::ok();
        while (auto next = co_await pages.recv()) {
          // Every page is waited for, so no reading outlives its pool.
          auto page = co_await next->wait();
          // After a fault, later pages are still received and awaited but not drawn, so the output
          // ends just before the bad page instead of having a gap in it.
          if (!fault) continue;
          if (!page || !*page) {
            fault = page ? std::move(*page).error() : base::Error("history: a page was not read");
            done.send(false);
            continue;
          }
          co_await drawer.run([&] {
            (*page)->draw(r);
            // Its memory holds a later page's text.
            c->recycle((*page)->take_text());
            // The value carries no meaning; the wait for `run` is what matters, as it keeps
            // `*page` alive until the drawing thread has finished with it.
            return true;
          });
          done.send(true);
        }
        // Sent once `pages` is closed and emptied, so its arrival tells the main coroutine that
        // nothing uses the renderer or the pools any more.
        end.send(std::move(fault));
      },
      asio::detached);
  base::Result<void> result = base::ok();
  // Pages asked for and not yet drawn, at most a few more than are read at once.
  size_t ahead = 0;
  bool stopped = false;
  // Takes one report and lowers the count. A closed channel is treated like a fault: without that,
  // the waiting loop below could go on expecting reports that will not come.
  auto wait_drawn = [&]() -> awaitable<void> {
    auto d = co_await done.recv();
    --ahead;
    if (!d || !*d) stopped = true;
  };
  Asked asked = co_await ask_page(0);
  for (;;) {
    // The next page is asked for as soon as this one's opening tells where it
    // ends, while the rest of it is still coming.
    std::optional<Asked> next;
    // If page one's opening says it ends at 5210 with more to follow, the request after 5210 goes
    // out here, before page one has fully arrived. An opening that is not recognised just loses
    // this head start; the request is then made once the page is read.
    if (auto head = co_await asked.call.head(); head)
      if (auto h = page_head(*head); h && h->more) next = co_await ask_page(h->last_seq);
    auto text = co_await asked.call.whole();
    if (!text) {
      result = std::move(text).error();
      break;
    }
    auto page = read_history_page(std::move(*text));
    if (!page) {
      result = std::move(page).error();
      break;
    }
    // Copied out because `page` is moved into `read_page` before the loop's end test needs it.
    bool more = page->more;
    // Covers a page whose opening could not be used, and an early request that started elsewhere
    // than where the page turned out to end. After this line `next` holds a value whenever `more`
    // is true, which the move at the loop's end depends on.
    if (more && (!next || next->after != page->last_seq)) next = co_await ask_page(page->last_seq);
    to_draw.send(read_page(std::move(*page)));
    ++ahead;
    // Collects the reports already there without waiting. Only then does the loop below pause,
    // when too many pages are outstanding: with 2 readers the limit is 3, so a fourth page waits
    // for one to be drawn. The `stopped` test ends that pause after a fault, when no more reports
    // follow.
    while (auto d = done.try_recv()) {
      --ahead;
      if (!*d) stopped = true;
    }
    while (ahead > readers + 1 && !stopped) co_await wait_drawn();
    if (!more || stopped) break;
    asked = std::move(*next);
  }
  // Pages read before a fault are drawn, and whatever is drawn is out before
  // the command ends, even on an error; a page's fault comes before the loop's.
  to_draw.reset();
  // Closing `to_draw` above lets the drawing coroutine run out of pages and finish. This wait must
  // stay before the return: that coroutine and the parsing tasks refer to locals of this method,
  // including both pools and the renderer.
  if (auto fault = co_await drawing.wait(); fault && !*fault) result = std::move(*fault);
  // The closing newline is written on success only, after the last page is drawn.
  if (result) out("\n");
  co_return result;
}

// --- agents, models, gc ---

awaitable<base::Result<void>> run_agents(const Agents& cmd, const config::Config& cfg) {
  // Runs in this process, without a daemon; `check_updates` is passed on to the detection and
  // decides nothing here.
  auto list = co_await agents::detect(cfg, cmd.check_updates);
  if (cmd.json) {
    out(base::json::to_pretty(list) + "\n");
  } else {
    out(agents_table(list, stderr_is_tty()));
  }
  co_return base::ok();
}

awaitable<base::Result<void>> run_models(const Models& cmd, const config::Config& cfg) {
  // The probe is handed in as a function, so the models code can query an agent's driver when it
  // needs to; `refresh` comes straight from the command line.
  auto result = co_await agents::models(cfg, cmd.agent, cmd.refresh, drivers::probe_models);
  if (!result) co_return std::move(result).error();
  if (cmd.json)
    out(base::json::dump_pretty(*result) + "\n");
  else
    out(models_table(*result, stderr_is_tty()));
  co_return base::ok();
}

awaitable<base::Result<void>> run_gc(const Gc& cmd) {
  json params = {{"idle", cmd.idle}};
  auto reply = co_await ask("gc.run", std::move(params));
  if (!reply) co_return std::move(reply).error();
  // Counts the entries of an array in the reply. A missing member, or one that is no array, counts
  // as 0, so an unexpected reply still prints a line.
  auto count = [&](const char* key) -> std::size_t {
    if (!reply->is_object() || !reply->contains(key) || !(*reply)[key].is_array()) return 0;
    return (*reply)[key].size();
  };
  out(fmt::format("suspended {} · removed {}\n", count("suspended"), count("removed")));
  co_return base::ok();
}

// --- hub links, update, service, hub ---

// The host's entry runs the app-hosting modes (the computer-use helper among
// them) before the command line, so this process can always host computer use.
constexpr bool kComputerUseAvailable = true;

awaitable<base::Result<void>> run_connect(const Connect& cmd, const config::Config& cfg) {
  const auto& brand = runner::brand::get();
  // An explicit `--token` turns off the environment's pairing code, and an explicit `--code` turns
  // off the environment's machine token, so a leftover variable does not join a credential the
  // user chose. With neither option, both variables are consulted.
  auto code = resolve_secret(cmd.code, cmd.token ? nullptr : "TAVIK_PAIR_CODE", "pairing code");
  if (!code) co_return std::move(code).error();
  auto token = resolve_secret(cmd.token, cmd.code ? nullptr : "TAVIK_MACHINE_TOKEN", "machine token");
  if (!token) co_return std::move(token).error();
  if (!*code && !*token) co_return base::Error("pass --code <pairing code> or --token <token>");
  // Checked before the name is saved and a daemon is started, so a hub the config does not admit
  // leaves both untouched.
  if (!cfg.hub_admitted(cmd.url)) co_return brand.refuse_hub(cmd.url);
  if (cmd.name) {
    const std::string name = *cmd.name;
    auto named = config::update_config([&name](config::Config& c) -> base::Result<bool> {
      c.machine_name = name;
      return true;
    });
    if (!named) co_return std::move(named).error();
  }
  {
    // Makes sure a daemon is running. The client itself is not needed and is released at the end
    // of this block, before the link is requested.
    auto started = co_await client::connect_or_start();
    if (!started) co_return std::move(started).error();
  }
  hub_link::ConnectRequest req;
  req.url = brand::normalize_url(cmd.url);
  req.code = *code;
  req.token = *token;
  req.access = cmd.access;
  req.transport = cmd.transport;
  req.app_name = cmd.app_name;
  req.private_ = cmd.private_;
  // Set only when the flag was given; otherwise the request keeps its default, which leaves "not
  // mentioned" distinct from an explicit "off".
  if (cmd.computer_use) req.computer_use = true;
  req.wait = std::chrono::seconds(15);
  // Copied because `req` is moved into the call below while the url is still needed for the lookup
  // and the printed lines.
  const std::string url = req.url;
  auto linked = co_await hub_link::connect(std::move(req));
  if (!linked) co_return std::move(linked).error();
  // Read again because `cfg` dates from the start of the command, before the machine name and the
  // new link could be stored.
  auto now = config::Config::load();
  if (!now) co_return std::move(now).error();
  const config::HubLink* found = now->hub_for(url);
  // A copy, with a freshly made record for the url as fallback, so the lines can be printed even
  // if the reloaded config does not list the link.
  const config::HubLink link = found ? *found : config::HubLink::make(url);
  out(connected_lines(url, *now, link, kComputerUseAvailable, now->computer_use_on(url)));
  co_return base::ok();
}

// Links are removed one after another, and the first failure ends the command without restoring
// those already removed. `disconnect` answers whether there was a link to remove; if none of the
// targets had one, the command fails instead of claiming success.
awaitable<base::Result<void>> run_disconnect(const Disconnect& cmd, const config::Config& cfg) {
  auto urls = disconnect_targets(cfg, cmd);
  if (!urls) co_return std::move(urls).error();
  std::size_t removed = 0;
  for (const auto& url : *urls) {
    auto r = co_await hub_link::disconnect(url);
    if (!r) co_return std::move(r).error();
    if (*r) ++removed;
  }
  if (removed == 0) co_return base::make_error("not linked to {}", cmd.url.value_or(""));
  auto now = config::Config::load();
  if (!now) co_return std::move(now).error();
  // Counts from a reloaded config, since `cfg` still lists the links just removed.
  out(disconnected_line(now->hubs.size()));
  co_return base::ok();
}

awaitable<base::Result<void>> run_computer_use(const ComputerUse& cmd, const config::Config& cfg) {
  auto url = computer_use_target(cfg, cmd);
  if (!url) co_return std::move(url).error();
  // Only the exact word `on` switches it on; any other state counts as off.
  auto r = co_await hub_link::set_computer_use(*url, cmd.state == "on");
  if (!r) co_return std::move(r).error();
  out(computer_use_lines(cmd, *url, kComputerUseAvailable));
  co_return base::ok();
}

// Success only once the daemon `install` had started (by the service manager, or
// directly the way `start` does when none answers) answers.
awaitable<base::Result<void>> confirm_daemon_runs() {
  auto c = co_await client::wait_for_daemon();
  if (!c) co_return std::move(c).error();
  co_return base::ok();
}

awaitable<base::Result<void>> run_service(const Service& cmd) {
  if (cmd.action == ServiceAction::kStatus) {
    out(service_installed() ? "installed\n" : "not installed\n");
    co_return base::ok();
  }
  // Uninstalling needs no daemon check afterwards, so its result is returned directly, unlike
  // installing.
  if (cmd.action == ServiceAction::kUninstall) co_return runner::service::uninstall();
  // A daemon running outside the service would hold the home the service's daemon needs.
  co_await runner::update::stop_daemon();
  if (auto installed = runner::service::install(); !installed) co_return std::move(installed).error();
  co_return co_await confirm_daemon_runs();
}

// The daemon's `daemon.status`, or none when no daemon answers.
awaitable<std::optional<json>> daemon_status_now() {
  // Connects without starting a daemon, and turns a failed connection or request into nullopt.
  // `run_update` then treats the machine as idle rather than failing over a daemon that is not
  // there.
  auto c = co_await client::Client::connect_from_home();
  if (!c) co_return std::nullopt;
  auto st = co_await c->request("daemon.status", json::object());
  if (!st) co_return std::nullopt;
  co_return std::optional<json>(std::move(*st));
}

// Restarts the daemon on the executable an update has just put in place.
awaitable<base::Result<void>> restart_after_update() {
  // With the service installed, installing it again is what brings the daemon back, so the path
  // matches `run_service`. Without it, this method shuts the daemon down and starts a detached one
  // itself.
  if (runner::service::is_installed()) {
    co_await runner::update::stop_daemon();
    if (auto installed = runner::service::install(); !installed) co_return std::move(installed).error();
    co_return co_await confirm_daemon_runs();
  }
  auto c = co_await client::Client::connect_from_home();
  if (!c) co_return base::ok();  // nothing runs: nothing to restart
  pid_t pid = 0;
  // Asked before the shutdown, while the daemon can still answer. If no usable pid comes back,
  // `pid` stays 0 and the shutdown is requested all the same.
  auto st = co_await c->request("daemon.status", json::object());
  if (st && st->is_object() && st->contains("pid") && (*st)["pid"].is_number_integer() && (*st)["pid"].get<long long>() >= 0)
    pid = static_cast<pid_t>((*st)["pid"].get<long long>());
  (void)co_await c->request("daemon.shutdown", json::object());
  // The old process has to be gone before the new one starts, since the daemon holds its home
  // while it runs.
  co_await runner::update::wait_for_exit(pid);
  co_return client::spawn_detached_daemon();
}

awaitable<base::Result<void>> run_update(const Update& cmd) {
  // The newest release is looked up even when `--to` names a version, so a failed lookup ends the
  // command in that case too.
  auto check = co_await runner::update::check_latest();
  if (!check) {
    // A script that asked for JSON reads JSON, the failure in it too.
    if (cmd.json)
      out(base::json::dump_pretty(json{{"current", runner::update::running_version()},
                                       {"error", fmt::format("{:#}", check.error())}}) +
          "\n");
    co_return std::move(check).error();
  }
  UpdateReport report;
  report.current = check->current;
  report.latest = check->latest;
  report.update_available = check->newer;
  if (cmd.to) {
    // Leading `v` letters are dropped so that a tag such as `v1.4.0` compares equal to a running
    // version of `1.4.0`.
    std::string v = *cmd.to;
    while (!v.empty() && v.front() == 'v') v.erase(0, 1);
    // Any difference counts, not just a newer version, so `--to` can also go back to an older
    // release. The named version then takes the place of `latest` in the download and the report.
    report.update_available = v != report.current;
    report.latest = std::move(v);
  }
  // With `--check`, or when there is nothing to install, the flow goes straight to the report.
  if (!cmd.check && report.update_available) {
    auto status = co_await daemon_status_now();
    // An unknown count is taken as 0. With 2 busy sessions, `--if-idle` records `busy` as 2 and
    // leaves the program alone; without that flag the update goes ahead despite them.
    std::uint64_t busy = busy_count(status).value_or(0);
    if (busy > 0 && cmd.if_idle) {
      report.busy = busy;
    } else {
      auto replaced = co_await runner::update::download_and_replace(report.latest);
      if (!replaced) co_return std::move(replaced).error();
      auto restarted = co_await restart_after_update();
      if (!restarted) co_return std::move(restarted).error();
      // Set after both the replacement and the restart have succeeded; a failed restart returns
      // its error although the new program is already in place.
      report.updated = true;
    }
  }
  out(cmd.json ? base::json::dump_pretty(update_report_json(report)) + "\n" : update_report_text(report));
  co_return base::ok();
}

awaitable<base::Result<void>> run_hub(const Hub& cmd) {
  // The option wins over the environment variable. Neither being given is no error here; the hub
  // command receives an empty `Text`.
  auto token = resolve_secret(cmd.token, "TAVIK_HUB_TOKEN", "hub access token");
  if (!token) co_return std::move(token).error();
  co_return co_await hub::run_hub_command(cmd.listen, cmd.public_url, *token, cmd.dist, cmd.release_url, cmd.max_body);
}

}  // namespace

// --- texts ---

std::string sessions_table(const json& list) {
  // Anything that is not a list reads the same as an empty list.
  if (!list.is_array() || list.empty()) return "no sessions\n";
  // The widths must match those of the row format below. They are minimums, so a longer value
  // pushes its row to the right rather than being cut; the directory comes last because its length
  // varies most freely.
  std::string s = fmt::format("{:<13} {:<14} {:<7} {:<10} {:<5} {:>5}  {:<9} CWD\n", "ID", "NAME", "AGENT", "STATUS",
                              "LIVE", "TURNS", "ACTIVE");
  for (const auto& m : list) {
    std::string name = text_of(m, "name");
    // `text_of` cannot tell a missing name from an empty one, so the difference is tested here: a
    // missing name shows as `-`, an empty one as blanks. `contains` must come before `[]`, because
    // indexing a const json object with an absent key is undefined.
    bool has_name = m.is_object() && m.contains("name") && m["name"].is_string();
    bool live = m.is_object() && m.contains("live") && m["live"].is_boolean() && m["live"].get<bool>();
    s += fmt::format("{:<13} {:<14} {:<7} {:<10} {:<5} {:>5}  {:<9} {}\n", text_of(m, "id"), has_name ? name : "-",
                     text_of(m, "agent"), text_of(m, "status"), live ? "yes" : "no", uint_of(m, "turns"),
                     ago(uint_of(m, "last_active_at")), text_of(m, "cwd"));
  }
  return s;
}

// The hubs come from the config, as there is no daemon to ask, and so each is shown as not
// connected.
std::string status_lines_stopped(const config::Config& cfg, bool) {
  std::string s = fmt::format("daemon:   not running (start with `{} start`)\n", runner::brand::command());
  for (const auto& h : cfg.hubs) s += fmt::format("hub:      {} (not connected)\n", h.url);
  return s;
}

// Builds the lines from whatever the reply holds: a missing number prints as `null` and a missing
// text as nothing, so a daemon with fewer fields still gets a full listing.
std::string status_lines(const json& st, bool svc) {
  std::string s = fmt::format("daemon:   running · v{} · protocol {} · pid {} · 127.0.0.1:{}\n", text_of(st, "version"),
                              value_of(st, "protocol"), value_of(st, "pid"), value_of(st, "port"));
  const json* hubs = st.is_object() && st.contains("hubs") ? &st["hubs"] : nullptr;
  if (!hubs || !hubs->is_array() || hubs->empty()) {
    s += fmt::format("hub:      not linked ({} connect <url> --code <code>)\n", runner::brand::command());
  } else {
    for (const auto& h : *hubs) {
      // Compared with an explicit false, so a hub entry without `share_local` is not labelled
      // private.
      bool priv = h.is_object() && h.contains("share_local") && h["share_local"] == json(false);
      bool http = h.is_object() && h.contains("transport") && h["transport"] == json("http");
      s += fmt::format("hub:      {} · {} · default access {}{}{}\n", text_of(h, "url"), text_of(h, "status"),
                       text_of(h, "access"), priv ? " · private" : "", http ? " · http" : "");
    }
  }
  s += fmt::format("access:   {} by default (full | edit | ask | read_only)\n", text_of(st, "default_access"));
  s += fmt::format("machine:  {}\n", text_of(st, "machine_id"));
  s += fmt::format("sessions: {} ({} live agent processes, max {})\n", value_of(st, "sessions"), value_of(st, "live"),
                   value_of(st, "max_live"));
  s += fmt::format("gc:       suspend idle after {}s · forget after {}s\n", value_of(st, "idle_timeout_secs"),
                   value_of(st, "session_ttl_secs"));
  s += fmt::format("service:  {}\n", svc ? "autostart installed" : "no autostart");
  return s;
}

json status_json(const config::Config& cfg, const json* st, bool svc) {
  // Gives null for an absent status or an absent key, so the JSON has the same keys whether or not
  // the daemon runs.
  auto member = [&](const char* key) -> json {
    if (!st || !st->is_object()) return nullptr;
    auto it = st->find(key);
    return it == st->end() ? json(nullptr) : *it;
  };
  json hubs;
  if (st) {
    hubs = member("hubs");
  } else {
    // Starts as an array because a default json value is null; with no hubs configured the output
    // is `[]`.
    hubs = json::array();
    for (const auto& h : cfg.hubs)
      hubs.push_back({{"access", h.access},
                      {"share_local", h.share_local},
                      {"status", "stopped"},
                      {"transport", h.transport},
                      {"url", h.url}});
  }
  return json{{"busy", member("busy")},         {"daemon_version", member("version")},
              {"hubs", std::move(hubs)},        {"machine_id", cfg.machine_id},
              {"managed", member("managed")},   {"pid", member("pid")},
              {"running", st != nullptr},       {"service", svc},
              {"version", base::runner_version()}};
}

// One line per agent. The list is taken as it comes; `dim_features` decides whether escape codes
// surround the feature list, or the reason an agent is unavailable.
std::string agents_table(const std::vector<runner::protocol::AgentInfo>& list, bool dim_features) {
  auto maybe_dim = [&](const std::string& t) { return dim_features ? "\x1b[2m" + t + "\x1b[0m" : t; };
  std::string s;
  for (const auto& a : list) {
    if (a.available) {
      std::string features;
      for (size_t i = 0; i < a.features.size(); ++i) features += (i ? "," : "") + a.features[i];
      std::string note =
          a.update == std::optional<std::string>("available") && a.latest_version ? "  → " + *a.latest_version : "";
      // Cut to 34 characters, the column's width. A version of `1.4.2` has 5 characters and gets
      // 29 spaces below; a full-width one gets none, and the guard there keeps the unsigned
      // subtraction from wrapping.
      std::string version(base::utf8::truncate_chars(a.version.value_or(""), 34));
      // Padding counts characters, not bytes.
      size_t vlen = base::utf8::char_count(version);
      s += fmt::format("{:<9} ✓ {}{} {:<8} {}{}\n", a.id, version, std::string(vlen < 34 ? 34 - vlen : 0, ' '),
                       a.protocol, maybe_dim(features), note);
    } else {
      std::string why = a.desktop_app ? "desktop app only: " + *a.desktop_app : "not installed";
      // How the app came (a package, a flatpak …) says where it is updated.
      if (a.desktop_app && a.install && a.install->source) why += " (" + *a.install->source + ")";
      s += fmt::format("{:<9} ✗ {}\n", a.id, maybe_dim(why));
    }
  }
  return s;
}

std::string models_table(const json& result, bool dim_efforts) {
  std::string s;
  // A reply without a list of models gives an empty text.
  if (!result.is_object() || !result.contains("models") || !result["models"].is_array()) return s;
  for (const auto& m : result["models"]) {
    std::string efforts;
    if (m.is_object() && m.contains("efforts") && m["efforts"].is_array()) {
      // A flag instead of an index, because entries that are not strings are skipped: `["low", 3,
      // "high"]` gives `low/high`, with no stray slash even when the first entry is the skipped
      // one.
      bool first = true;
      for (const auto& e : m["efforts"]) {
        if (!e.is_string()) continue;
        if (!first) efforts += "/";
        efforts += e.get<std::string>();
        first = false;
      }
    }
    bool is_default = m.is_object() && m.contains("default") && m["default"] == json(true);
    if (dim_efforts) efforts = "\x1b[2m" + efforts + "\x1b[0m";
    s += fmt::format("{:<40} {}{} {}\n", text_of(m, "id"), text_of(m, "name"), is_default ? " (default)" : "", efforts);
  }
  return s;
}

json update_report_json(const UpdateReport& r) {
  json j = {{"current", r.current}, {"latest", r.latest}, {"update_available", r.update_available},
            {"updated", r.updated}};
  // The key is present only when running sessions held the update back, so its presence alone
  // tells a script why `updated` is false.
  if (r.busy) j["busy"] = *r.busy;
  return j;
}

// The order of the tests matters: `update_available` stays true after a successful update, so
// `updated` has to be looked at first, and the busy case before the general one it is part of.
std::string update_report_text(const UpdateReport& r) {
  const auto& brand = runner::brand::get();
  if (r.updated) return fmt::format("updated {} {} → {}\n", brand.display_name, r.current, r.latest);
  if (r.update_available && r.busy)
    return fmt::format("{} {} is available; not updating while {} session(s) run a turn\n", brand.display_name,
                       r.latest, *r.busy);
  if (r.update_available)
    return fmt::format("{} {} is available (current {}); run `{} update`\n", brand.display_name, r.latest, r.current,
                       runner::brand::command());
  return fmt::format("{} {} is the newest release\n", brand.display_name, r.current);
}

base::Result<std::vector<std::string>> disconnect_targets(const config::Config& cfg, const Disconnect& cmd) {
  std::vector<std::string> urls;
  // `--all` wins over a url given with it. Without either, a single linked hub is taken as meant,
  // two or more are refused as ambiguous, and none gives an empty list, which `run_disconnect`
  // answers with its own error.
  if (cmd.all || !cmd.url) {
    if (!cmd.all && cfg.hubs.size() > 1)
      return base::make_error("linked to {} hubs; name one or pass --all", cfg.hubs.size());
    for (const auto& h : cfg.hubs) urls.push_back(h.url);
  } else {
    urls.push_back(brand::normalize_url(*cmd.url));
  }
  return urls;
}

base::Result<std::string> computer_use_target(const config::Config& cfg, const ComputerUse& cmd) {
  // A url given by the user is normalized but not checked against the config here. Left out, it is
  // inferred only when exactly one hub is linked; both other cases are errors, since there is no
  // option for all hubs.
  if (cmd.url) return brand::normalize_url(*cmd.url);
  if (cfg.hubs.empty()) return base::Error("not linked to any hub");
  if (cfg.hubs.size() > 1) return base::make_error("linked to {} hubs; name one", cfg.hubs.size());
  return cfg.hubs.front().url;
}

std::string connected_lines(const std::string& url, const config::Config& cfg, const config::HubLink& link,
                            bool computer_use_available, bool computer_use_on) {
  std::string s = fmt::format("✓ connected to {}\n", url);
  s += fmt::format("  machine id: {}\n", cfg.machine_id);
  s += fmt::format("  sessions it creates default to `{}` access; it {} local sessions\n", link.access,
                   link.share_local ? "can see" : "cannot see");
  if (computer_use_available) s += fmt::format("  computer use (the screen) is {}\n", computer_use_on ? "on" : "off");
  return s;
}

std::string disconnected_line(std::size_t left) {
  // Only a count of 1 takes the singular: `1 hub left`, but `0 hubs left`.
  return fmt::format("disconnected ({} hub{} left)\n", left, left == 1 ? "" : "s");
}

std::string computer_use_lines(const ComputerUse& cmd, const std::string& url, bool computer_use_available) {
  std::string s = fmt::format("computer use is {} for {}\n", cmd.state, url);
  if (cmd.state == "on" && !computer_use_available) s += "note: computer use works on an X11 desktop only\n";
  return s;
}

// Turns an option into a secret: a plain value is returned as given, `-` means one line from
// standard input, and an absent option falls back to the variable `env`, where null means no
// fallback. An empty `Text` in a successful result means that nothing was supplied. `what` is used
// for the prompt and the errors. The read blocks the calling thread.
base::Result<Text> resolve_secret(const Text& given, const char* env, const char* what) {
  if (!given) {
    if (env) {
      if (auto v = config::environment_secret(env)) return Text(std::move(*v));
    }
    return Text();
  }
  if (*given != "-") return given;
  // One line of standard input; on a terminal it is typed without echo.
  bool tty = ::isatty(0) == 1;
  // Holds the terminal's settings for the restore after the loop. If they cannot be read, `tty` is
  // cleared below so that these zeroed values are not written back.
  termios saved{};
  if (tty) {
    std::string ask = fmt::format("{}: ", what);
    (void)std::fwrite(ask.data(), 1, ask.size(), stderr);
    std::fflush(stderr);
    if (::tcgetattr(0, &saved) == 0) {
      termios quiet = saved;
      // Only the echo is turned off; line editing goes on working, so a typing mistake can still
      // be erased.
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      (void)::tcsetattr(0, TCSAFLUSH, &quiet);
    } else {
      tty = false;
    }
  }
  std::string line;
  bool failed = false;
  int err = 0;
  for (;;) {
    char c;
    // One byte at a time straight from the descriptor, so nothing after the newline is consumed.
    // With `--code - --token -` and piped input, the first line becomes the code and the second is
    // still there for the token.
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      // Saved at once, because the terminal calls after the loop may change `errno`. It stays 0
      // for an overlong line, which is how the two failures are told apart below.
      err = errno;
      break;
    }
    if (n == 0 || c == '\n') break;
    // A line of exactly 65536 bytes passes; one further byte that is not a newline fails. This
    // bounds the memory when the input has no line end.
    if (line.size() >= 64 * 1024) {
      failed = true;
      break;
    }
    line.push_back(c);
  }
  if (tty) {
    (void)::tcsetattr(0, TCSAFLUSH, &saved);
    (void)std::fwrite("\n", 1, 1, stderr);
  }
  if (failed) {
    if (err) return base::Error(fmt::format("read the {} from standard input", what), base::Error::from_errno(err));
    return base::make_error("the {} on standard input is over 64 KiB", what);
  }
  // Drops the carriage return of a CRLF line end, which would otherwise become part of the secret.
  // This comes before the empty test, so a line holding nothing but `\r` counts as empty.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!base::utf8::valid(line)) return base::make_error("the {} on standard input is not valid UTF-8", what);
  if (line.empty()) return base::make_error("no {} on standard input", what);
  return Text(std::move(line));
}

// `cli` is taken by value and lives in this coroutine's frame until the subcommand has finished.
// The handlers below rely on that, as they take their records and the config by reference across
// suspensions.
awaitable<base::Result<void>> execute(Cli cli) {
  // An unreadable config ends every subcommand here, including those that do not use it further.
  auto cfg = config::Config::load();
  if (!cfg) co_return std::move(cfg).error();
  // Set before the dispatch, so the paths are in place by the time a handler, or the thread
  // `run_daemon` starts, asks for the shell environment.
  agents::shellenv::set_extra_paths(cfg->extra_paths);
  Cmd& cmd = cli.cmd;
  // The one handler that takes the config by value: moving it out is fine because this branch
  // returns and nothing reads `cfg` afterwards.
  if (auto* c = std::get_if<Daemon>(&cmd)) co_return co_await run_daemon(*c, std::move(*cfg));
  if (std::holds_alternative<Start>(cmd)) co_return co_await run_start();
  if (std::holds_alternative<Stop>(cmd)) co_return co_await run_stop();
  if (auto* c = std::get_if<Status>(&cmd)) co_return co_await run_status(*c, *cfg);
  if (auto* c = std::get_if<Run>(&cmd)) co_return co_await run_run(*c);
  if (auto* c = std::get_if<Send>(&cmd)) co_return co_await run_send(*c);
  if (auto* c = std::get_if<Approve>(&cmd)) {
    json params = {{"decision", c->decision}, {"request_id", c->request_id}, {"session_id", c->session}};
    auto r = co_await ask("session.approve", std::move(params));
    if (!r) co_return std::move(r).error();
    // Echoes the decision only after the daemon has accepted it, so a printed line means the
    // answer was delivered.
    out(c->decision + "\n");
    co_return base::ok();
  }
  if (auto* c = std::get_if<Abort>(&cmd)) {
    json params = {{"session_id", c->session}};
    auto r = co_await ask("session.abort", std::move(params));
    if (!r) co_return std::move(r).error();
    out("abort requested\n");
    co_return base::ok();
  }
  if (auto* c = std::get_if<Close>(&cmd)) {
    json params = {{"session_id", c->session}};
    auto r = co_await ask("session.close", std::move(params));
    if (!r) co_return std::move(r).error();
    out("closed\n");
    co_return base::ok();
  }
  if (auto* c = std::get_if<Configure>(&cmd)) {
    // Options not given go out as null. The daemon's reply is printed as JSON, since this
    // subcommand has no text form.
    json params = {{"access", opt(c->access)}, {"effort", opt(c->effort)}, {"model", opt(c->model)},
                   {"name", opt(c->name)},     {"session_id", c->session}};
    auto r = co_await ask("session.configure", std::move(params));
    if (!r) co_return std::move(r).error();
    out(base::json::dump_pretty(*r) + "\n");
    co_return base::ok();
  }
  if (auto* c = std::get_if<Sessions>(&cmd)) {
    auto r = co_await ask("session.list", json::object());
    if (!r) co_return std::move(r).error();
    out(c->json ? base::json::dump_pretty(*r) + "\n" : sessions_table(*r));
    co_return base::ok();
  }
  if (auto* c = std::get_if<History>(&cmd)) co_return co_await run_history(*c);
  if (auto* c = std::get_if<Chat>(&cmd)) co_return co_await run_chat(*c);
  if (auto* c = std::get_if<Attach>(&cmd)) co_return co_await run_attach(*c);
  if (auto* c = std::get_if<Agents>(&cmd)) co_return co_await run_agents(*c, *cfg);
  if (auto* c = std::get_if<Models>(&cmd)) co_return co_await run_models(*c, *cfg);
  if (auto* c = std::get_if<Gc>(&cmd)) co_return co_await run_gc(*c);
  if (auto* c = std::get_if<Connect>(&cmd)) co_return co_await run_connect(*c, *cfg);
  if (auto* c = std::get_if<Disconnect>(&cmd)) co_return co_await run_disconnect(*c, *cfg);
  if (auto* c = std::get_if<ComputerUse>(&cmd)) co_return co_await run_computer_use(*c, *cfg);
  if (auto* c = std::get_if<Update>(&cmd)) co_return co_await run_update(*c);
  if (auto* c = std::get_if<Service>(&cmd)) co_return co_await run_service(*c);
  if (auto* c = std::get_if<Hub>(&cmd)) co_return co_await run_hub(*c);
  // Each alternative of `Cmd` has a branch above, so this is reached only if one is added without
  // its own. The compiler does not point that out for a chain of tests, as it would for an
  // incomplete `std::visit`.
  co_return base::Error("the subcommand wasn't recognized");
}

}  // namespace runner::cli
