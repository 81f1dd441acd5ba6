#include "runner/machine/computer.h"

#include <algorithm>

#include "base/ascii.h"

namespace runner::machine::computer {

using base::ascii::iequals;

using nlohmann::json;
using boost::asio::awaitable;

const std::vector<std::string>& tool_names() {
  static const std::vector<std::string> k = {
      "computer_list_apps", "computer_get_state", "computer_click",     "computer_type",
      "computer_key",       "computer_scroll",    "computer_drag",      "computer_set_value",
      "computer_action",    "computer_steps",     "computer_open_app"};
  return k;
}

bool is_tool(const std::string& name) {
  const auto& k = tool_names();
  return std::find(k.begin(), k.end(), name) != k.end();
}

namespace {

// Where no computer-use helper was composed in (the desktop app's own machine).
constexpr const char* kNotComposed = "computer use is not available here: it needs the host daemon on an X11 desktop";

class Unavailable final : public ComputerTools {
 public:
  bool possible() override { return false; }
  Gate level(const config::Config&, const config::Origin&, bool) override { return Gate::refused(kNotComposed); }
  json list(const config::Config&, const config::Origin&, bool) override { return json::array(); }
  awaitable<base::Result<json>> call(const config::Call&, Gate, const config::Config&, const config::Origin&,
                                     approvals::Approvals&) override {
    co_return base::Error(kNotComposed);
  }
  awaitable<base::Result<json>> approved(const std::string&, json, const config::Config&,
                                         const config::Origin&) override {
    co_return base::Error(kNotComposed);
  }
  awaitable<base::Result<json>> method(const std::string&, const json&, const config::Config&,
                                       const config::Origin&) override {
    co_return base::Error(kNotComposed);
  }
};

}  // namespace

std::shared_ptr<ComputerTools> make_unavailable() { return std::make_shared<Unavailable>(); }

}  // namespace runner::machine::computer

// ---- Computer use through the helper ----

#include <unistd.h>

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/async/sync.h"
#include "base/async/timeout.h"
#include "base/clock.h"
#include "base/files/env.h"
#include "base/process/process.h"
#include "base/utf8.h"
#include "runner/app/app.h"
#include "runner/brand/brand.h"
#include "runner/computer/helper.h"
#include "runner/computer/x11_desktop.h"
#include "runner/machine/images.h"

namespace runner::machine::computer {

namespace {

json common_props() {
  return {{"app", {{"description", "bundle_id (preferred) or name from computer_list_apps"}, {"type", "string"}}},
          {"state_id", {{"description", "the state_id these element numbers come from"}, {"type", "string"}}},
          {"screenshot",
           {{"default", true}, {"description", "include a screenshot of the window in the result"}, {"type", "boolean"}}},
          {"return_state", {{"default", true}, {"description", "return the state after acting"}, {"type", "boolean"}}},
          {"window",
           {{"description", "window id from computer_list_apps (default: the focused window)"}, {"type", "integer"}}}};
}

const json kForeground = {
    {"default", false},
    {"description",
     "bring the app to the front and use the real pointer/keyboard (only if the background way had no effect)"},
    {"type", "boolean"}};
const json kElement = {{"minimum", 1}, {"type", "integer"}};
const json kNumber = {{"type", "number"}};

json target_obj() {
  return {{"additionalProperties", false},
          {"properties", {{"element", kElement}, {"x", kNumber}, {"y", kNumber}}},
          {"type", "object"}};
}

constexpr const char* kGuide =
    "Computer use: operate the apps on this computer the way a person would, in the background, without taking over the "
    "person's mouse or keyboard. Prefer files, commands or APIs when they can do the job. Start here to see the "
    "running apps, then call computer_get_state for the app: it returns the window's accessibility tree, where each "
    "element has a number like [12], and a screenshot. Act on elements by number (most reliable); use x/y screenshot "
    "pixel coordinates only for what the tree doesn't show. Every action returns the new state: check that it worked "
    "before the next step. Pass the state_id you acted on; if the app changed meanwhile you get error stale_state "
    "with the current state, and nothing was done. If a background action had no effect, retry it with foreground: "
    "true (that brings the app to the front and uses the real pointer). Ask the person before anything irreversible: "
    "sending messages, purchases, deleting, signing in. Some apps (terminals, password managers, the system settings) are "
    "blocked. If a call fails with stopped_by_user, stop and wait for the person.";

json def(const char* name, std::string desc, json own, json required, bool common = true) {
  json props = common ? common_props() : json::object();
  for (auto& [k, v] : own.items()) props[k] = v;
  return {{"name", name}, {"description", std::move(desc)}, {"properties", props}, {"required", required}};
}

constexpr const char* kStopped = "stopped_by_user: the person stopped computer use in this conversation; wait for them";

// Apps computer use never operates: terminals and editors that run commands,
// password managers and the prompts that ask for a secret or a password
// (keyring, GnuPG, ssh, polkit), the system settings and the screen locker.
// Named as the computer layer names an app: its desktop entry id (the entry
// its GTK application id, window class or program matches), else its
// program's file name.
const char* const kBuiltInBlocked[] = {
    // Terminals.
    "org.gnome.Terminal.desktop", "gnome-terminal-server", "gnome-terminal", "org.gnome.Console.desktop", "kgx",
    "org.gnome.Ptyxis.desktop", "ptyxis", "org.kde.konsole.desktop", "konsole", "org.kde.yakuake.desktop", "yakuake",
    "xterm", "xterm.desktop", "debian-xterm.desktop", "uxterm", "debian-uxterm.desktop", "Alacritty.desktop",
    "alacritty", "kitty.desktop", "kitty", "org.wezfurlong.wezterm.desktop", "wezterm-gui",
    "com.mitchellh.ghostty.desktop", "ghostty", "xfce4-terminal.desktop", "xfce4-terminal", "lxterminal.desktop",
    "lxterminal", "terminator.desktop", "terminator", "com.gexperts.Tilix.desktop", "tilix", "rxvt-unicode.desktop",
    "urxvt", "foot.desktop", "footclient.desktop", "org.codeberg.dnkl.foot.desktop",
    "org.codeberg.dnkl.footclient.desktop", "foot", "mate-terminal.desktop", "mate-terminal",
    "io.elementary.terminal.desktop", "io.elementary.terminal", "qterminal.desktop", "qterminal-drop.desktop",
    "qterminal", "guake.desktop", "guake", "tilda.desktop", "tilda", "terminology.desktop", "terminology",
    "sakura.desktop", "sakura", "com.raggesilver.BlackBox.desktop", "blackbox", "com.system76.CosmicTerm.desktop",
    "cosmic-term", "dev.warp.Warp.desktop", "warp", "warp-terminal", "hyper.desktop", "hyper",
    // Editors with a terminal of their own.
    "code.desktop", "code", "code-insiders.desktop", "com.visualstudio.code.desktop", "codium.desktop", "codium",
    "com.vscodium.codium.desktop", "cursor.desktop", "cursor", "windsurf.desktop", "windsurf", "dev.zed.Zed.desktop",
    "zed", "zed-editor", "jetbrains-*",
    // Password managers and the prompts for a secret.
    "org.gnome.seahorse.Application.desktop", "seahorse", "org.kde.kwalletmanager5.desktop", "kwalletmanager5",
    "org.kde.kwalletmanager.desktop", "kwalletmanager", "1password.desktop", "1password", "bitwarden.desktop",
    "com.bitwarden.desktop.desktop", "bitwarden", "org.keepassxc.KeePassXC.desktop", "keepassxc",
    "keepass2.desktop", "org.gnome.World.Secrets.desktop", "gcr-prompter.desktop", "gcr-prompter", "pinentry-*",
    "ssh-askpass*", "ksshaskpass", "lxqt-openssh-askpass",
    // The system settings.
    "org.gnome.Settings.desktop", "gnome-control-center.desktop", "gnome-control-center", "systemsettings.desktop",
    "kdesystemsettings.desktop", "org.kde.systemsettings.desktop", "systemsettings", "xfce-settings-manager.desktop",
    "xfce4-settings-manager", "mate-control-center.desktop", "mate-control-center", "cinnamon-settings.desktop",
    "cinnamon-settings", "lxqt-config.desktop", "lxqt-config", "io.elementary.settings.desktop",
    // Agents of polkit, which ask for an administrator's password.
    "polkit-gnome-authentication-agent-1", "polkit-kde-authentication-agent-1", "polkit-mate-authentication-agent-1",
    "org.kde.polkit-kde-authentication-agent-1.desktop", "lxpolkit", "lxqt-policykit-agent", "xfce-polkit",
    // Screen lockers.
    "xscreensaver", "xscreensaver-auth", "light-locker", "i3lock", "xsecurelock", "slock", "xlock",
    "gnome-screensaver", "mate-screensaver", "cinnamon-screensaver", "xfce4-screensaver", "kscreenlocker_greet"};

// The shared id of one of several running copies ("xterm:4242" is an xterm).
std::string_view without_copy_suffix(std::string_view id) {
  auto colon = id.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == id.size()) return id;
  for (std::size_t i = colon + 1; i < id.size(); ++i)
    if (id[i] < '0' || id[i] > '9') return id;
  return id.substr(0, colon);
}

bool pattern_match(std::string_view pattern, std::string_view id) {
  if (!pattern.empty() && pattern.back() == '*') {
    std::string_view pre = pattern.substr(0, pattern.size() - 1);
    return id.size() >= pre.size() && iequals(id.substr(0, pre.size()), pre);
  }
  return iequals(pattern, id);
}

bool any_match(const std::vector<std::string>& pats, std::string_view id) {
  for (const auto& p : pats)
    if (pattern_match(p, id)) return true;
  return false;
}

// ---- the helper link ----

struct Helper {
  std::optional<base::process::Child> child;
  std::optional<base::process::Pipe> in;
  std::optional<base::process::Pipe> out;
  std::string buffer;
};

struct Slot {
  base::async::Mutex lock;
  std::unique_ptr<Helper> helper;
};

base::Result<std::unique_ptr<Helper>> spawn_helper(const boost::asio::any_io_executor& ex,
                                                   const std::optional<std::string>& app_name) {
  auto self = base::files::self_executable();
  if (!self || self->empty()) return base::sys_error(self ? ENOENT : self.error().os_error(), "locate tavik");
  std::string exe = self->string();
  auto wrapped = app::wrap(exe, app_name);
  base::process::Command cmd(wrapped.first);
  cmd.args(wrapped.second);
  cmd.arg("__computer");
  cmd.stdin_from(base::process::Stdio::kPipe).stdout_to(base::process::Stdio::kPipe).kill_on_drop().die_with_parent();
  auto child = base::process::spawn(ex, cmd);
  if (!child) return base::Error("start the computer-use helper", std::move(child).error());
  auto h = std::make_unique<Helper>();
  h->in = child->take_stdin();
  h->out = child->take_stdout();
  h->child = std::move(*child);
  if (!h->in || !h->in->is_open()) return base::Error("helper stdin");
  if (!h->out || !h->out->is_open()) return base::Error("helper stdout");
  return h;
}

bool exited(Helper& h) {
  auto st = h.child->try_wait();
  return st && st->has_value();
}

enum class ReadEnd { Line, Eof, TooLong };

// One line of the helper's output into `line`, with at most `kMaxReplyLine` bytes.
boost::asio::awaitable<ReadEnd> read_line(Helper& h, std::string& line) {
  for (;;) {
    auto nl = h.buffer.find('\n');
    if (nl != std::string::npos) {
      if (nl > kMaxReplyLine) co_return ReadEnd::TooLong;
      line = h.buffer.substr(0, nl);
      h.buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return ReadEnd::Line;
    }
    if (h.buffer.size() > kMaxReplyLine) co_return ReadEnd::TooLong;
    char chunk[8192];
    boost::system::error_code ec;
    std::size_t got = co_await h.out->async_read_some(boost::asio::buffer(chunk),
                                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec || got == 0) {
      if (!h.buffer.empty()) {
        line = std::move(h.buffer);
        h.buffer.clear();
        co_return ReadEnd::Line;
      }
      co_return ReadEnd::Eof;
    }
    h.buffer.append(chunk, got);
  }
}

struct LineResult {
  ReadEnd end = ReadEnd::Eof;
  std::string line;
};

boost::asio::awaitable<LineResult> read_reply(Helper& h) {
  LineResult r;
  r.end = co_await read_line(h, r.line);
  co_return r;
}

bool mentions_missing_permission(const json& reply) {
  auto starts = [](const json& v) { return v.is_string() && v.get<std::string>().rfind("permission_missing", 0) == 0; };
  if (reply.contains("error") && starts(reply["error"])) return true;
  if (!reply.contains("result") || !reply["result"].is_object()) return false;
  const json& r = reply["result"];
  if (r.contains("warnings") && r["warnings"].is_array())
    for (const auto& w : r["warnings"])
      if (starts(w)) return true;
  return r.value("accessibility", json()) == "denied" || r.value("screen_recording", json()) == "denied";
}

class Computer final : public ComputerTools {
 public:
  bool possible() override {
    if (runner::computer::stand_in_desktop_chosen()) return true;
    return runner::computer::x11_reachable();
  }

  Gate level(const config::Config& cfg, const config::Origin& origin, bool approvals) override {
    if (!possible()) return Gate::refused(runner::computer::x11_unavailable());
    if (!origin.is_local() && !cfg.computer_use_on(origin.url))
      return Gate::refused(fmt::format(
          "computer use is off for this link; the person can turn it on on that computer with `{} computer-use on {}`",
          brand::command(), origin.url));
    return access_gate(cfg.hubs, origin, approvals, "computer use");
  }

  json list(const config::Config& cfg, const config::Origin& origin, bool approvals) override {
    Gate g = level(cfg, origin, approvals);
    json out = json::array();
    if (g.kind == Gate::Kind::Refused) return out;
    std::string note = g.kind == Gate::Kind::NeedsApproval
                           ? " On this link, the first use of each app waits for the person to approve it, and the "
                             "result says so (status approval_required)."
                           : "";
    for (auto& d : definitions()) {
      std::string desc = d["description"];
      if (d["name"] != "computer_list_apps") desc += note;
      out.push_back({{"name", d["name"]},
                     {"description", desc},
                     {"input_schema",
                      {{"additionalProperties", false},
                       {"properties", d["properties"]},
                       {"required", d["required"]},
                       {"type", "object"}}}});
    }
    return out;
  }

  boost::asio::awaitable<base::Result<json>> call(const config::Call& c, Gate gate, const config::Config& cfg,
                                                  const config::Origin& origin,
                                                  approvals::Approvals& approvals) override {
    std::string owner = approvals::origin_text(origin);
    if (is_stopped(owner, c.session)) co_return base::Error(kStopped);
    json args = c.arguments;
    args.erase("_tavik");
    auto name = app_name(cfg, origin, c.app_name);
    if (!name) co_return std::move(name).error();
    std::string bundle, display;
    if (c.name != "computer_list_apps") {
      if (!args.contains("app") || !args["app"].is_string())
        co_return base::Error("`app` is required (a bundle_id or name from computer_list_apps)");
      json rq = {{"op", "resolve"},
                 {"args", {{"app", args["app"]}, {"installed", c.name == "computer_open_app"}}}};
      auto res = co_await request(std::move(rq), *name);
      if (!res) co_return std::move(res).error();
      bundle = res->value("bundle_id", "");
      display = res->value("name", bundle);
      if (blocked(cfg, bundle))
        co_return base::make_error("app_blocked: computer use never operates {} ({})", display, bundle);
      // The call runs on the app it resolved to now, also once approved.
      args["app"] = bundle;
    }
    // Listing the apps touches none of them: it needs no approval.
    if (gate.kind == Gate::Kind::NeedsApproval && c.name != "computer_list_apps") {
      std::string key = fmt::format("computer:{}", bundle);
      if (!approvals.granted(origin, c.session, key)) {
        json held = args;
        std::string title = fmt::format("Use {} ({})", display, bundle);
        json opts = {{"session", c.session}, {"images", c.images}, {"title", title}};
        if (c.turn) opts["turn"] = *c.turn;
        if (c.app_name) opts["app_name"] = *c.app_name;
        if (c.image_upload) opts["image_upload"] = c.image_upload->url;
        held["_tavik"] = std::move(opts);
        co_return approvals.hold(origin, c.session, c.name, key, std::move(held), title);
      }
    }
    std::optional<std::string> upload;
    if (c.image_upload) upload = c.image_upload->url;
    auto out = co_await run(c.name, std::move(args), owner, c.session, c.turn, c.images, upload, *name,
                            origin.is_local());
    if (out) mark_blocked(cfg, *out);
    co_return out;
  }

  boost::asio::awaitable<base::Result<json>> approved(const std::string& tool, json arguments,
                                                      const config::Config& cfg,
                                                      const config::Origin& origin) override {
    std::string owner = approvals::origin_text(origin);
    json o = arguments.is_object() && arguments.contains("_tavik") && arguments["_tavik"].is_object()
                 ? arguments["_tavik"]
                 : json::object();
    auto text = [&o](const char* k) -> std::optional<std::string> {
      if (o.contains(k) && o[k].is_string()) return o[k].get<std::string>();
      return std::nullopt;
    };
    std::string session = text("session").value_or("");
    std::optional<std::string> turn = text("turn"), given = text("app_name"), upload = text("image_upload");
    bool images = o.value("images", json()) == json(true);
    if (is_stopped(owner, session)) co_return base::Error(kStopped);
    json args = std::move(arguments);
    if (args.is_object()) args.erase("_tavik");
    // The person may have blocked the app while the call waited for them.
    if (tool != "computer_list_apps") {
      std::string app =
          args.is_object() && args.contains("app") && args["app"].is_string() ? args["app"].get<std::string>() : "";
      if (blocked(cfg, app)) co_return base::Error("app_blocked: computer use never operates this app");
    }
    auto name = app_name(cfg, origin, given);
    if (!name) co_return std::move(name).error();
    auto out = co_await run(tool, std::move(args), owner, session, turn, images, upload, *name, origin.is_local());
    if (out) mark_blocked(cfg, *out);
    co_return out;
  }

  boost::asio::awaitable<base::Result<json>> method(const std::string& m, const json& params,
                                                    const config::Config& cfg,
                                                    const config::Origin& origin) override {
    std::string owner = approvals::origin_text(origin);
    std::string session = params.is_object() && params.contains("session") && params["session"].is_string()
                              ? params["session"].get<std::string>()
                              : std::string();
    if (m == "computer.stop") co_return stop(owner, session);
    if (m == "computer.reset") {
      shots_->forget(owner, session);
      std::lock_guard l(stop_m_);
      auto it = stops_.find({owner, session});
      if (it != stops_.end()) {
        order_.erase(it->second);
        stops_.erase(it);
      }
      co_return json{{"ok", true}};
    }
    if (m == "computer.resolve" || m == "computer.permissions") {
      Gate g = level(cfg, origin, true);
      if (g.kind == Gate::Kind::Refused) co_return base::Error(g.message);
      std::optional<std::string> given;
      if (params.is_object() && params.contains("app_name") && params["app_name"].is_string())
        given = params["app_name"].get<std::string>();
      auto name = app_name(cfg, origin, given);
      if (!name) co_return std::move(name).error();
      if (m == "computer.resolve") {
        std::string app;
        if (params.is_object() && params.contains("app") && params["app"].is_string())
          app = std::string(base::utf8::trim(params["app"].get<std::string>()));
        if (app.empty()) co_return base::Error("`app` is required");
        bool installed = params.is_object() && params.value("installed", json()) == json(true);
        json rq = {{"op", "resolve"}, {"args", {{"app", app}, {"installed", installed}}}};
        co_return co_await request(std::move(rq), *name);
      }
      bool req = params.is_object() && params.value("request", json()) == json(true);
      json rq = {{"op", "permissions"}, {"args", {{"request", req}}}};
      auto res = co_await request(std::move(rq), *name);
      if (!res) co_return res;
      if (res->is_object()) (*res)["app_name"] = name->value_or(brand::get().display_name);
      co_return res;
    }
    co_return base::make_error("unknown method `{}`", m);
  }

  // The app listing says which apps computer use never operates.
  static void mark_blocked(const config::Config& cfg, json& result) {
    if (!result.is_object() || !result.contains("apps") || !result["apps"].is_array()) return;
    for (auto& a : result["apps"])
      if (a.is_object()) a["blocked"] = blocked(cfg, a.value("bundle_id", ""));
  }

  bool is_stopped(const std::string& owner, const std::string& session) {
    std::lock_guard l(stop_m_);
    return stops_.count({owner, session}) > 0;
  }

  // A full set makes room only among the caller's own stops, so no caller can
  // lift another's.
  base::Result<json> stop(const std::string& owner, const std::string& session) {
    std::lock_guard l(stop_m_);
    std::pair<std::string, std::string> key{owner, session};
    if (stops_.count(key)) return json{{"ok", true}};
    if (stops_.size() >= kMaxStoppedPairs) {
      auto oldest = std::find_if(order_.begin(), order_.end(), [&](const auto& p) { return p.first == owner; });
      if (oldest == order_.end())
        return base::make_error("computer.stop: {} conversations are stopped already; reset one first",
                                kMaxStoppedPairs);
      stops_.erase(*oldest);
      order_.erase(oldest);
    }
    order_.push_back(key);
    stops_[key] = std::prev(order_.end());
    return json{{"ok", true}};
  }

  boost::asio::awaitable<base::Result<json>> run(const std::string& tool, json args, const std::string& owner,
                                                 const std::string& session, std::optional<std::string> turn,
                                                 bool images, std::optional<std::string> upload,
                                                 std::optional<std::string> name, bool local) {
    if (tool == "computer_open_app") args["bundle_id"] = args.contains("app") ? args["app"] : json(nullptr);
    std::string op_name = name.value_or(brand::get().display_name);
    json rq = {{"op", "tool"},
               {"tool", tool},
               {"args", std::move(args)},
               {"session", owner + "\x01" + session},
               {"turn", turn ? json(*turn) : json(nullptr)},
               {"operator", op_name}};
    // The listing is the helper's own operation, not a tool run.
    if (tool == "computer_list_apps") rq = {{"op", "list_apps"}};
    auto res = co_await request(std::move(rq), name);
    if (!res) co_return res;
    json result = std::move(*res);
    images::shape_images(result, images);
    if (images) {
      images::ShotKey key;
      key.owner = owner;
      key.session = session;
      key.scope = result.is_object() && result.contains("app") && result["app"].is_object() &&
                          result["app"].value("bundle_id", json()).is_string()
                      ? result["app"]["bundle_id"].get<std::string>()
                      : std::string();
      key.item = result.is_object() && result.contains("window") && result["window"].is_object() &&
                         result["window"].contains("id") && !result["window"]["id"].is_null()
                     ? result["window"]["id"].dump()
                     : std::string();
      co_await images::upload_images(std::move(key), shots_, result, std::move(upload), local);
    }
    co_return result;
  }

  base::Result<std::optional<std::string>> app_name(const config::Config& cfg, const config::Origin& origin,
                                                    const std::optional<std::string>& given) {
    if (auto l = link_app(cfg, origin)) return std::optional<std::string>(*l);
    if (given) return app::validate(*given);
    return std::optional<std::string>();
  }

  boost::asio::awaitable<base::Result<json>> request(json rq, std::optional<std::string> name) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard l(table_m_);
      auto& s = slots_[name.value_or("")];
      if (!s) s = std::make_shared<Slot>();
      slot = s;
    }
    auto permit = co_await slot->lock.lock();
    rq["id"] = counter_.fetch_add(1);
    int deadline = helper_deadline_secs(rq);
    std::string line = rq.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    bool is_tool_op = rq.value("op", "") == "tool";
    auto ex = co_await boost::asio::this_coro::executor;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!slot->helper || exited(*slot->helper)) {
        slot->helper.reset();
        auto h = spawn_helper(ex, name);
        if (!h) co_return std::move(h).error();
        slot->helper = std::move(*h);
      }
      Helper& h = *slot->helper;
      boost::system::error_code ec;
      co_await boost::asio::async_write(*h.in, boost::asio::buffer(line),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) {
        slot->helper.reset();
        if (attempt == 0) continue;
        co_return base::Error("the computer-use helper could not be started");
      }
      auto got = co_await base::async::with_timeout(*clock_, std::chrono::seconds(deadline), read_reply(h));
      if (!got) {
        slot->helper.reset();
        co_return base::make_error("the app did not respond within {}s", deadline);
      }
      if (got->end == ReadEnd::TooLong) {
        slot->helper.reset();
        co_return base::make_error("the computer-use helper's reply is longer than {} bytes", kMaxReplyLine);
      }
      if (got->end == ReadEnd::Eof || !base::utf8::valid(got->line)) {
        slot->helper.reset();
        if (attempt == 0 && !is_tool_op) continue;
        co_return base::Error("the computer-use helper exited");
      }
      json reply;
      try {
        reply = json::parse(got->line);
      } catch (const json::exception& e) {
        co_return base::Error("helper reply", base::Error(e.what()));
      }
      if (mentions_missing_permission(reply)) slot->helper.reset();
      if (reply.is_object() && reply.value("ok", json()) == json(true))
        co_return reply.contains("result") ? reply["result"] : json(nullptr);
      if (reply.is_object() && reply.contains("error") && reply["error"].is_string())
        co_return base::Error(reply["error"].get<std::string>());
      co_return base::Error("computer use failed");
    }
    co_return base::Error("the computer-use helper exited");
  }

 private:
  std::shared_ptr<base::Clock> clock_ = base::Clock::system();
  std::mutex stop_m_;
  std::list<std::pair<std::string, std::string>> order_;
  std::map<std::pair<std::string, std::string>, std::list<std::pair<std::string, std::string>>::iterator> stops_;
  std::shared_ptr<images::ShotTable> shots_ = std::make_shared<images::ShotTable>();
  std::mutex table_m_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
  std::atomic<std::uint64_t> counter_{0};
};

}  // namespace

int helper_deadline_secs(const json& request) {
  // A request may legally wait longer than the base: every step may hold a
  // declared wait and a person wait of its own. Those are added, so a slow
  // but legal request is never cut off with its reply lost.
  int secs = kHelperDeadlineSecs;
  if (request.value("op", "") != "tool" || !request.contains("args") || !request["args"].is_object()) return secs;
  const json& args = request["args"];
  auto steps = args.find("steps");
  if (steps == args.end() || !steps->is_array()) return secs + 7;
  std::size_t n = std::min<std::size_t>(steps->size(), 7);
  for (std::size_t i = 0; i < n; ++i) {
    const json& s = (*steps)[i];
    secs += 7;  // a person wait and its pauses
    if (s.is_object() && s.value("tool", json()) == "computer_wait") {
      std::int64_t ms = 500;
      if (s.contains("args") && s["args"].is_object() && s["args"].contains("ms") && s["args"]["ms"].is_number_integer())
        ms = std::clamp<std::int64_t>(s["args"]["ms"].get<std::int64_t>(), 0, 10000);
      secs += static_cast<int>((ms + 999) / 1000);
    }
  }
  return secs;
}

json definitions() {
  json tgt = target_obj();
  return json::array({
      def("computer_list_apps",
          std::string(kGuide) + " Returns {apps: [{bundle_id, name, pid, windows: [{id, title, focused}], blocked}]}.",
          json::object(), json::array(), false),
      def("computer_get_state",
          "Read an app's window: state_id, the accessibility tree as text (elements numbered [n]; flags like focused, "
          "selected, disabled, checked), and a screenshot (in images). Coordinates elsewhere are pixels of this "
          "screenshot.",
          {{"max_elements", {{"default", 1500}, {"maximum", 5000}, {"minimum", 50}, {"type", "integer"}}}},
          json::array({"app"})),
      def("computer_click",
          "Click an element (by number, preferred) or a point (x, y in screenshot pixels). Buttons are pressed and "
          "rows selected through accessibility, in the background.",
          {{"element", kElement},
           {"x", kNumber},
           {"y", kNumber},
           {"button", {{"default", "left"}, {"enum", {"left", "right", "middle"}}, {"type", "string"}}},
           {"count",
            {{"default", 1}, {"description", "2 for a double click"}, {"maximum", 3}, {"minimum", 1}, {"type", "integer"}}},
           {"foreground", kForeground}},
          json::array({"app"})),
      def("computer_type",
          "Type text into an element (focused first) or into the app's focused element. Inserts at the cursor; select "
          "first (e.g. computer_key cmd+a) to replace.",
          {{"text", {{"type", "string"}}},
           {"element", kElement},
           {"via",
            {{"default", "auto"},
             {"description",
              "keys: send key events instead of inserting through accessibility (for fields that ignored the insert)"},
             {"enum", {"auto", "keys"}},
             {"type", "string"}}},
           {"clear", {{"description", "Select all and clear existing text before typing"}, {"type", "boolean"}}},
           {"submit", {{"description", "Press return after typing"}, {"type", "boolean"}}},
           {"foreground", kForeground}},
          json::array({"app", "text"})),
      def("computer_key",
          "Press keys: a combo like \"cmd+l\", \"shift+tab\", \"return\", \"escape\", \"down\", or several separated by "
          "spaces (\"cmd+a delete\"). Modifiers: cmd, shift, alt, ctrl, fn.",
          {{"keys", {{"type", "string"}}}, {"foreground", kForeground}}, json::array({"app", "keys"})),
      def("computer_scroll", "Scroll at an element or point (default: the middle of the window).",
          {{"direction", {{"enum", {"up", "down", "left", "right"}}, {"type", "string"}}},
           {"amount", {{"default", 3}, {"description", "lines"}, {"maximum", 50}, {"minimum", 1}, {"type", "integer"}}},
           {"element", kElement},
           {"x", kNumber},
           {"y", kNumber},
           {"foreground", kForeground}},
          json::array({"app", "direction"})),
      def("computer_drag",
          "Drag from one element or point to another. Always in the foreground: it moves the real pointer.",
          {{"from", tgt}, {"to", tgt}}, json::array({"app", "from", "to"})),
      def("computer_set_value",
          "Set an element's value directly: text fields, sliders, steppers, pop-ups. Replaces the whole value.",
          {{"element", kElement}, {"value", {{"type", {"string", "number", "boolean"}}}}},
          json::array({"app", "element", "value"})),
      def("computer_action",
          "Perform another accessibility action on an element: AXShowMenu, AXIncrement, AXDecrement, AXConfirm, "
          "AXCancel, AXRaise, AXPick, AXScrollToVisible (the error lists what it supports).",
          {{"element", kElement}, {"action", {{"type", "string"}}}}, json::array({"app", "element", "action"})),
      def("computer_steps",
          "Run several actions on one window in order, each one a step {tool, args} with tool computer_click, "
          "computer_type, computer_key, computer_scroll, computer_set_value, computer_action or computer_wait and "
          "that tool's arguments (without app). Element numbers all come from state_id; steps stop at the first that "
          "fails. Returns the state after them, with `steps` (what each did) and `step_error` when one failed.",
          {{"steps",
            {{"items",
              {{"properties", {{"args", {{"type", "object"}}}, {"tool", {{"type", "string"}}}}},
               {"required", {"tool"}},
               {"type", "object"}}},
             {"maxItems", 7},
             {"minItems", 1},
             {"type", "array"}}}},
          json::array({"app", "steps"})),
      def("computer_open_app",
          "Start or switch to an app (by bundle_id or name, also apps that aren't running) and return its state. The "
          "only tool that brings an app to the front by itself.",
          json::object(), json::array({"app"})),
  });
}

bool blocked(const config::Config& cfg, const std::string& full_id) {
  if (std::string_view base = without_copy_suffix(full_id); base.size() != full_id.size() && blocked(cfg, std::string(base)))
    return true;
  const std::string& id = full_id;
  const auto& b = brand::get();
  // Our own apps, by their identifiers and by the desktop entries named after them.
  for (const auto& own : b.own_bundle_ids)
    if (iequals(own, id) || iequals(own + ".desktop", id)) return true;
  if (any_match(cfg.computer.allowed_blocked_apps, id)) return any_match(cfg.computer.blocked_apps, id);
  for (const char* p : kBuiltInBlocked)
    if (pattern_match(p, id)) return true;
  return any_match(cfg.computer.blocked_apps, id);
}

std::shared_ptr<ComputerTools> make_computer() { return std::make_shared<Computer>(); }

}  // namespace runner::machine::computer
