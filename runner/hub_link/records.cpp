/*
 * Changes the hub links in a config.json, then has a running daemon reload them. The three entry
 * points look records up by the normalized URL and make their change in a callback given to
 * update_at; hub.reload is sent only after that has succeeded, so the daemon is never told of a
 * change that was not saved. A reload that fails is returned as an error although the file has
 * already changed. Only connect can go on to poll daemon.status for the outcome.
 */
#include "runner/hub_link/records.h"

#include <boost/asio.hpp>

#include "base/clock.h"
#include "runner/app/app.h"
#include "runner/brand/brand.h"
#include "runner/client/client.h"
#include "runner/config/config_lock.h"
#include "runner/brand/hub_url.h"
#include "runner/hub_link/urls.h"

namespace runner::hub_link {

namespace asio = boost::asio;
using asio::awaitable;
using json = nlohmann::json;

namespace {

awaitable<base::Result<client::Client>> connect_at(const std::filesystem::path& home) {
  if (home.empty()) co_return co_await client::Client::connect_from_home();
  co_return co_await client::Client::connect_from_home(home);
}

// The home must be the one later given to connect_at, or the daemon asked to reload would not be
// the one whose file changed.
base::Result<config::Config> update_at(const std::filesystem::path& home, const config::ConfigChange& change) {
  if (home.empty()) return config::update_config(change);
  return config::update_config(home / "config.json", change);
}

// `hub.reload` to a running daemon; no daemon is fine.
awaitable<base::Result<void>> reload_if_running(const std::filesystem::path& home) {
  // Failing to connect, for whatever reason, counts as no daemon running; a daemon that is reached
  // but fails the request is an error.
  auto client = co_await connect_at(home);
  if (!client) co_return base::ok();
  auto r = co_await client->request("hub.reload", json::object());
  if (!r) co_return std::move(r).error();
  co_return base::ok();
}

bool one_of(const std::string& v, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (v == n) return true;
  return false;
}

}  // namespace

awaitable<base::Result<void>> connect(ConnectRequest req) {
  const auto& brand = runner::brand::get();
  // Called only for its error: the converted URL is dropped, and a URL it rejects stops here
  // before the config is read.
  if (auto u = ws_url(req.url, ""); !u) co_return std::move(u).error();
  {
    auto cfg = req.home.empty() ? config::Config::load() : config::Config::load_from(req.home / "config.json");
    if (!cfg) co_return std::move(cfg).error();
    if (!cfg->hub_admitted(req.url)) co_return brand.refuse_hub(req.url);
  }
  // Equal means both were given or neither was; either way there is no single credential to store.
  if (req.code.has_value() == req.token.has_value())
    co_return base::make_error("pass exactly one of a pairing code or a token");
  if (req.access && !one_of(*req.access, {"full", "edit", "ask", "read_only"}))
    co_return base::make_error("access must be one of {}", "full, edit, ask, read_only");
  if (req.transport && !one_of(*req.transport, {"ws", "http"}))
    co_return base::make_error("transport must be one of {}", "ws, http");
  std::optional<std::string> app_name;
  if (req.app_name) {
    auto checked = runner::app::validate(*req.app_name);
    if (!checked) co_return std::move(checked).error().context("app_name");
    app_name = *checked;
  }
  std::string u = brand::normalize_url(req.url);
  auto saved = update_at(req.home, [&](config::Config& cfg) -> base::Result<bool> {
    const config::HubLink* old = cfg.hub_for(u);
    // A copy, because the erase and push_back below would leave `old` dangling. Starting from the
    // old record keeps the settings this request does not name.
    config::HubLink rec = old ? *old : config::HubLink::make(u);
    // Both are assigned, so the one not given is cleared: linking again with a pairing code drops
    // a token stored earlier.
    rec.token = req.token;
    rec.pair_code = req.code;
    if (req.access) rec.access = *req.access;
    if (req.transport) rec.transport = *req.transport;
    // One-way: false leaves share_local as the record has it and does not turn sharing back on.
    if (req.private_) rec.share_local = false;
    if (req.app_name) rec.app_name = app_name;
    if (req.computer_use) rec.computer_use = *req.computer_use;
    // Removes every record with this URL, so duplicates collapse into the one added next.
    std::erase_if(cfg.hubs, [&](const config::HubLink& h) { return h.url == u; });
    cfg.hubs.push_back(std::move(rec));
    return true;
  });
  if (!saved) co_return std::move(saved).error();

  auto client = co_await connect_at(req.home);
  // Without a wait, the saved record is enough and a missing daemon is no error. With one, the
  // errors below still leave the link in the file.
  if (!req.wait) {
    if (!client) co_return base::ok();
    auto r = co_await client->request("hub.reload", json::object());
    if (!r) co_return std::move(r).error();
    co_return base::ok();
  }
  if (!client) co_return base::make_error("the {} daemon is not running", brand.display_name);
  auto r = co_await client->request("hub.reload", json::object());
  if (!r) co_return std::move(r).error();
  auto clock = base::Clock::system();
  auto deadline = clock->now() + *req.wait;
  for (;;) {
    // Tested before each sleep, so a wait of zero times out without a single poll. A wait of 1000
    // ms allows about four polls, and the last may end after the deadline.
    if (clock->now() >= deadline)
      co_return base::make_error("timed out connecting to {}; check `{} status`", u, brand::command());
    co_await clock->sleep(std::chrono::milliseconds(250));
    auto st = co_await client->request("daemon.status", json::object());
    if (!st) co_return std::move(st).error();
    // A status answer without a list of hubs is not a failure; it is polled again until the
    // deadline.
    if (!st->is_object() || !st->contains("hubs") || !(*st)["hubs"].is_array()) continue;
    for (const auto& h : (*st)["hubs"]) {
      // Compared as JSON, so an entry whose url is missing or not a string is skipped instead of
      // throwing.
      if (!h.is_object() || h.value("url", json()) != json(u)) continue;
      std::string status = h.contains("status") && h["status"].is_string() ? h["status"].get<std::string>() : "";
      if (status == "connected") co_return base::ok();
      // Matched by prefix, so text after the word still counts, and the whole status goes into the
      // error. Other statuses mean the link is still on its way: the break leaves only the inner
      // loop.
      if (status.rfind("error", 0) == 0 || status.rfind("unauthorized", 0) == 0 || status.rfind("refused", 0) == 0)
        co_return base::make_error("{}: {}", u, status);
      break;
    }
  }
}

awaitable<base::Result<bool>> disconnect(std::string url, std::filesystem::path home) {
  std::string u = brand::normalize_url(url);
  bool removed = false;
  auto saved = update_at(home, [&](config::Config& cfg) -> base::Result<bool> {
    // Set inside the callback and read after it returns: when nothing matched, the daemon is not
    // asked to reload.
    removed = std::erase_if(cfg.hubs, [&](const config::HubLink& h) { return h.url == u; }) > 0;
    return removed;
  });
  if (!saved) co_return std::move(saved).error();
  if (!removed) co_return false;
  auto r = co_await reload_if_running(home);
  if (!r) co_return std::move(r).error();
  co_return true;
}

awaitable<base::Result<void>> set_computer_use(std::string url, bool on, std::filesystem::path home) {
  std::string u = brand::normalize_url(url);
  auto saved = update_at(home, [&](config::Config& cfg) -> base::Result<bool> {
    for (auto& h : cfg.hubs) {
      if (h.url != u) continue;
      h.computer_use = on;
      return true;
    }
    // Returned through update_at as its error, so an unknown URL ends the call before any reload.
    return base::make_error("not linked to {}", u);
  });
  if (!saved) co_return std::move(saved).error();
  co_return co_await reload_if_running(home);
}

}  // namespace runner::hub_link
