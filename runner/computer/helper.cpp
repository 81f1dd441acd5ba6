/*
 * Serves JSON requests from an input stream one at a time: a reader thread queues the lines,
 * `serve` parses each, `handle_request` picks the operation, and the reply goes out with the
 * request's id. A tool request finds its app, compares the caller's `state_id` with the stored
 * state, acts, and normally reads a new state back for the reply. `serve` owns the StateTable for
 * its whole run, so what one request records is there for the next. The operations reach the
 * screen through one global desktop, which must be set before requests can be served.
 */
#include "runner/computer/helper.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json/depth.h"
#include "base/utf8.h"
#include "runner/computer/actions.h"
#include "runner/computer/apps.h"
#include "runner/computer/outline.h"
#include "runner/computer/ui.h"
#include "runner/computer/wait.h"

#include "runner/computer/x11_desktop.h"
#include "base/json/member.h"

namespace runner::computer {

using base::ascii::iequals;

using nlohmann::json;
using ms = std::chrono::milliseconds;

namespace {

// Null until `set_desktop` is given a desktop. `handle_request` turns requests away while it is
// null, which is what lets `desktop()` dereference it unchecked.
std::shared_ptr<Desktop> g_desktop;

using base::json::member;
// A missing member and one of the wrong type look the same to the caller: `"app": 5` is reported
// as a missing `app`.
std::optional<std::string> text_of(const json& j, const char* k) {
  auto m = member(j, k);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}
// Three outcomes, so callers can tell an explicit false from an absent flag by comparing with a
// filled optional. The string "true" counts as absent.
std::optional<bool> bool_of(const json& j, const char* k) {
  auto m = member(j, k);
  if (m && m->is_boolean()) return m->get<bool>();
  return std::nullopt;
}

// Opening an app, reading the state and `computer_steps` itself are not in the list, so a batch
// cannot nest.
constexpr const char* kStepTools[] = {"computer_click",     "computer_type",   "computer_key", "computer_scroll",
                                      "computer_set_value", "computer_action", "computer_wait"};

// The decoded fields of one request. The defaults stand until `tool_op` overwrites them from
// `args`; the table is a reference, so it must stay the first member for `Req r{t}` to bind it.
struct Req {
  StateTable& t;
  std::string session;
  std::optional<std::string> turn;
  std::string op_name;
  json args;
  bool screenshot = true;
  unsigned max_elements = 1500;
  std::optional<std::uint32_t> window;
  // Asks anew on each call, so a Stop pressed halfway through a batch or a wait is noticed.
  bool stopped() const { return ui::stop_recorded(session, turn); }
};

// A stale state is a successful result with an `error` member inside: the reply says ok and
// carries the new state, so the caller can choose again without another request.
base::Result<json> fresh_with(Req& r, const AppInfo& app, const std::string& message) {
  BASE_ASSIGN_OR_RETURN(json s, get_state(r.t, r.session, app, r.window, r.screenshot, r.max_elements));
  s["error"] = "stale_state";
  s["message"] = message;
  return s;
}

// A request without a `state_id` is not stale, as there is nothing to compare. The pid is compared
// too, because a restarted app no longer has the elements that were stored.
bool is_stale(Req& r, const AppInfo& app) {
  auto sid = text_of(r.args, "state_id");
  if (!sid) return false;
  const State* s = find_state(r.t, r.session, app);
  return !s || s->state_id != *sid || s->pid != app.pid;
}

base::Result<json> open_app(Req& r) {
  Desktop& d = desktop();
  auto bid = text_of(r.args, "bundle_id");
  if (!bid) return base::Error("missing bundle_id");
  // The app's copies before: a copy started now is told by its new pid
  // (beside another its id is "id:pid"); a single-instance app opens its
  // window in the copy that runs.
  auto of_app = [&](const AppInfo& a) { return iequals(a.bundle_id, *bid) || iequals(a.bundle_id, copy_id(*bid, a.pid)); };
  // Must be collected before the launch. A new copy counted here would be taken for an old one and
  // passed over for the first second.
  std::set<std::int32_t> before;
  for (const auto& a : list_running_apps())
    if (of_app(a)) before.insert(a.pid);
  BASE_TRY(d.open_app(*bid));
  // Both waits below measure from this one moment, so together they share the 10 seconds.
  auto start = d.now();
  constexpr auto kBound = std::chrono::seconds(10);
  std::optional<AppInfo> app;
  for (;;) {
    // For the first second only a pid outside `before` is accepted. With 100 already running, a
    // new 205 is taken as soon as it is listed; if none appears, 100 is taken once the second has
    // passed.
    bool settled = d.now() - start > std::chrono::seconds(1);
    for (auto& a : list_running_apps())
      if (of_app(a) && (!before.count(a.pid) || settled)) app = a;
    if (app) {
      d.sleep(ms(300));
      break;
    }
    // Tested after the lookup, so an app that shows up on the last pass is still accepted.
    if (d.now() - start > kBound)
      return base::make_error("{} started but shows no window yet; call computer_list_apps again shortly", *bid);
    d.sleep(ms(200));
  }
  // A toolkit puts its tree on the bus a while after its window shows:
  // waited for within the same bound (past it, the state says the app is
  // still starting).
  while (!outline_ready(d, app->pid) && d.now() - start < kBound) d.sleep(ms(200));
  ui::busy(r.op_name, app->name, r.session, r.turn, action_description("computer_open_app", std::nullopt, r.args));
  // No window is asked for here, even if the request names one.
  BASE_ASSIGN_OR_RETURN(json s, get_state(r.t, r.session, *app, std::nullopt, r.screenshot, r.max_elements));
  s["done"] = fmt::format("opened {}", app->name);
  return s;
}

// Checks the whole list, then runs the steps in order until one fails or Stop is pressed. Such an
// end is still a successful result: `steps` holds the texts of the finished steps and `step_error`
// tells where it ended.
base::Result<json> steps(Req& r, const AppInfo& app) {
  Desktop& d = desktop();
  const json* st = member(r.args, "steps");
  if (!st || !st->is_array() || st->empty() || st->size() > 7) return base::Error("`steps` takes 1 to 7 actions");
  // Checked before anything runs, so a malformed step 5 leaves steps 1 to 4 undone. The run loop
  // relies on this when it dereferences `tool`.
  for (std::size_t i = 0; i < st->size(); ++i) {
    auto tool = text_of((*st)[i], "tool");
    bool ok = tool && std::find(std::begin(kStepTools), std::end(kStepTools), *tool) != std::end(kStepTools);
    if (!ok)
      return base::make_error("step {}: `tool` must be one of {}", i + 1, fmt::join(std::begin(kStepTools), std::end(kStepTools), ", "));
    const json* a = member((*st)[i], "args");
    if (a && !a->is_object() && !a->is_null()) return base::make_error("step {}: `args` must be an object", i + 1);
  }
  // Looks at the `state_id` of the batch, once, before the first step; one inside a step's own
  // `args` is not compared here.
  if (is_stale(r, app))
    return fresh_with(r, app, "The state changed since that state_id; no step was run. Here is the current state: choose again.");
  json texts = json::array();
  std::optional<std::string> step_error;
  std::size_t total = st->size();
  PersonWait wait = [&r] { return wait_for_person([&r] { return r.stopped(); }); };
  for (std::size_t i = 0; i < total && !step_error; ++i) {
    std::size_t num = i + 1;
    if (r.stopped()) {
      step_error = fmt::format("step {}: stopped_by_user: the person pressed Stop on their screen", num);
      break;
    }
    if (i > 0) d.sleep(ms(100));
    std::string tool = *text_of((*st)[i], "tool");
    const json* a = member((*st)[i], "args");
    json args = a && a->is_object() ? *a : json::object();
    // A step's own `foreground` wins; the batch's value only fills in where the step has none.
    if (!args.contains("foreground"))
      if (auto fg = bool_of(r.args, "foreground")) args["foreground"] = *fg;
    // Overwrites an `app` given in the step, so the batch stays with the app that was matched and
    // checked.
    args["app"] = app.bundle_id;
    auto label = [&](const std::optional<std::string>& desc) -> std::optional<std::string> {
      if (!desc) return std::nullopt;
      return fmt::format("{}/{} {}", num, total, *desc);
    };
    if (tool == "computer_wait") {
      // `uint_member` rejects negative numbers and strings, so those also wait the default 500 ms.
      std::int64_t wms = uint_member(args, "ms").value_or(500);
      wms = std::min<std::int64_t>(wms, 10000);
      ui::busy(r.op_name, app.name, r.session, r.turn, label(action_description(tool, std::nullopt, args)));
      // Sleeps in slices of at most 100 ms to notice Stop in between: 250 ms runs as 100, 100 and
      // 50.
      for (std::int64_t left = wms; left > 0;) {
        if (r.stopped()) {
          step_error = fmt::format("step {}: stopped_by_user: the person pressed Stop on their screen", num);
          break;
        }
        std::int64_t slice = std::min<std::int64_t>(left, 100);
        d.sleep(ms(slice));
        left -= slice;
      }
      // The break above leaves only the slice loop; this one leaves the step loop, before the wait
      // is reported as done.
      if (step_error) break;
      texts.push_back(fmt::format("waited {}ms", wms));
      continue;
    }
    auto cap = target_caption(r.t, r.session, app, args);
    ui::busy(r.op_name, app.name, r.session, r.turn, label(action_description(tool, cap, args)));
    auto rect = highlight_rect(r.t, r.session, app, tool, args);
    if (rect) {
      ui::show_highlight(*rect);
      d.sleep(ms(i == 0 ? 200 : 100));
    }
    auto done = run_action(r.t, r.session, app, tool, args, wait);
    // Hidden before the result is looked at, so a failed action does not leave its highlight on
    // the screen.
    if (rect) ui::hide_highlight();
    if (!done) {
      step_error = fmt::format("step {} ({}): {:#}", num, tool, done.error());
      break;
    }
    texts.push_back(*done);
  }
  // Reached after a failed or stopped step too, since the steps before it may have changed the
  // app.
  d.sleep(ms(350));
  BASE_ASSIGN_OR_RETURN(json s, get_state(r.t, r.session, app, r.window, r.screenshot, r.max_elements));
  s["steps"] = std::move(texts);
  if (step_error) s["step_error"] = *step_error;
  return s;
}

// Handles the tools that act on an app. `computer_open_app` branches off before `app` is required,
// because its target need not be running yet.
base::Result<json> tool_op(Req& r, const json& request) {
  if (r.stopped()) return base::Error("stopped_by_user: the person pressed Stop on their screen; do not use it again in this turn");
  std::string tool = text_of(request, "tool").value_or("");
  if (auto b = bool_of(r.args, "screenshot")) r.screenshot = *b;
  // Capped before the cast, so a huge number cannot wrap round to a small one.
  if (auto m = uint_member(r.args, "max_elements")) r.max_elements = static_cast<unsigned>(std::min<std::int64_t>(*m, 100000));
  if (auto w = uint_member(r.args, "window")) r.window = static_cast<std::uint32_t>(*w & 0xFFFFFFFF);
  if (tool == "computer_open_app") return open_app(r);
  auto app_text = text_of(r.args, "app");
  if (!app_text) return base::Error("`app` is required (a bundle_id or name from computer_list_apps)");
  // Three outcomes: an error is passed on, an empty result means no match, and otherwise there is
  // an app to work with.
  BASE_ASSIGN_OR_RETURN(auto found, match_running_app(*app_text));
  if (!found)
    return base::make_error("`{}` is not running with a window; see computer_list_apps, or start it with computer_open_app",
                            *app_text);
  const AppInfo& app = *found;
  auto cap = target_caption(r.t, r.session, app, r.args);
  ui::busy(r.op_name, app.name, r.session, r.turn, action_description(tool, cap, r.args));
  // Reading the state needs no current `state_id`, and `steps` makes its own check after
  // validating its list, so both come before the check below.
  if (tool == "computer_get_state") return get_state(r.t, r.session, app, r.window, r.screenshot, r.max_elements);
  if (tool == "computer_steps") return steps(r, app);
  if (is_stale(r, app))
    return fresh_with(r, app, "The state changed since that state_id; nothing was done. Here is the current state: choose again.");
  Desktop& d = desktop();
  auto rect = highlight_rect(r.t, r.session, app, tool, r.args);
  if (rect) {
    ui::show_highlight(*rect);
    d.sleep(ms(200));
  }
  PersonWait wait = [&r] { return wait_for_person([&r] { return r.stopped(); }); };
  auto done = run_action(r.t, r.session, app, tool, r.args, wait);
  if (rect) ui::hide_highlight();
  if (!done) {
    // Tests for the prefix that `element_at` puts on a number outside the stored state. Such a
    // failure is answered with the current state, other errors as they are.
    if (done.error().message().rfind("stale_state", 0) == 0)
      return fresh_with(r, app, fmt::format("{}; nothing was done. Here is the current state: choose again.", done.error().message()));
    return std::move(done).error();
  }
  // Only an explicit false skips the new state; an absent or non-boolean `return_state` still gets
  // one.
  if (bool_of(r.args, "return_state") == std::optional<bool>(false)) return json{{"done", *done}};
  d.sleep(ms(350));
  BASE_ASSIGN_OR_RETURN(json s, get_state(r.t, r.session, app, r.window, r.screenshot, r.max_elements));
  s["done"] = *done;
  return s;
}

base::Result<json> list_apps_op() {
  Desktop& d = desktop();
  if (!d.accessibility_trusted()) return base::Error(kNoAccessibility);
  // Read once, so the apps below are compared with the same set of windows.
  auto on_screen = on_screen_windows();
  json apps = json::array();
  for (const auto& a : list_running_apps()) {
    ElemId fw = d.focused_window(a.pid);
    std::optional<std::uint32_t> focused = fw ? d.window_number(fw) : std::nullopt;
    if (focused && *focused == 0) focused.reset();
    json windows = ax_window_entries(d.ax_windows(a.pid), on_screen, focused);
    // Fallback when no accessibility window matches one on screen. These entries have empty titles
    // and are never marked focused.
    if (windows.empty()) windows = cg_window_entries(on_screen, a.pid);
    apps.push_back({{"bundle_id", a.bundle_id}, {"name", a.name}, {"pid", a.pid}, {"windows", std::move(windows)}});
  }
  return json{{"apps", std::move(apps)}};
}

// Looks among running apps first and among installed ones only when `installed` is true; `running`
// in the result tells which search matched.
base::Result<json> resolve_op(const json& args) {
  auto app = text_of(args, "app");
  if (!app) return base::Error("`app` is required");
  BASE_ASSIGN_OR_RETURN(auto found, match_running_app(*app));
  if (found) return json{{"bundle_id", found->bundle_id}, {"name", found->name}, {"running", true}};
  if (bool_of(args, "installed") == std::optional<bool>(true)) {
    auto inst = find_installed_app(*app);
    if (!inst) return base::make_error("no app `{}` found in the XDG application folders, by desktop id or by name", *app);
    return json{{"bundle_id", inst->bundle_id}, {"name", inst->name}, {"running", false}};
  }
  return base::make_error("`{}` is not running with a window; see computer_list_apps, or start it with computer_open_app", *app);
}

json permissions_op(const json& args) {
  Desktop& d = desktop();
  bool ax, cap;
  // Only an explicit `request` may ask for permission, and screen capture is requested only once
  // accessibility is granted and capture is not yet allowed.
  if (bool_of(args, "request") == std::optional<bool>(true)) {
    ax = d.request_accessibility();
    cap = d.screen_capture_allowed();
    if (ax && !cap) cap = d.request_screen_capture();
  } else {
    ax = d.accessibility_trusted();
    cap = d.screen_capture_allowed();
  }
  // Measured each time: a bus or an app can come and go.
  std::optional<std::string> why = ax ? d.accessibility_denied() : std::optional<std::string>("not granted");
  json out{{"accessibility", why ? "denied" : "granted"}, {"screen_recording", cap ? "granted" : "denied"}};
  if (why) out["accessibility_reason"] = *why;
  return out;
}

// Without indentation the reply stays on one line, as line feeds inside strings are escaped.
// Invalid UTF-8 is replaced, where the library's default would throw.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

Desktop& desktop() { return *g_desktop; }
void set_desktop(std::shared_ptr<Desktop> d) { g_desktop = std::move(d); }

base::Result<json> handle_request(StateTable& t, const json& request) {
  if (!g_desktop) {
    std::string why = x11_unavailable();
    return base::Error(why.empty() ? std::string("computer use needs an X11 desktop, and the display could not be opened "
                                                 "when the helper started")
                                   : why);
  }
  std::string op = text_of(request, "op").value_or("");
  const json* a = member(request, "args");
  Req r{t};
  // Missing or non-object `args` become an empty object, so the operations can report the field
  // they need.
  r.args = a ? *a : json::object();
  if (!r.args.is_object()) r.args = json::object();
  r.session = text_of(request, "session").value_or("");
  r.turn = text_of(request, "turn");
  r.op_name = text_of(request, "operator").value_or("tavik");
  if (op == "tool") return tool_op(r, request);
  if (op == "list_apps") return list_apps_op();
  if (op == "resolve") return resolve_op(r.args);
  if (op == "permissions") return permissions_op(r.args);
  return base::make_error("unknown op `{}`", op);
}

namespace helper {

void serve(std::FILE* in, std::FILE* out) {
  // `m` guards both `lines` and `closed`. Held by shared pointer because the detached reader can
  // outlive `serve`, still blocked in a read.
  struct Channel {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> lines;
    bool closed = false;
  };
  auto ch = std::make_shared<Channel>();
  std::thread reader([ch, in] {
    std::string line;
    bool overlong = false;
    for (;;) {
      // Blocks without a time limit, which is why reading has its own thread: the serving loop can
      // then still end when idle.
      int c = std::fgetc(in);
      if (c == EOF) {
        if (!line.empty() && !overlong) {
          std::lock_guard l(ch->m);
          ch->lines.push_back(std::move(line));
        }
        break;
      }
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        {
          std::lock_guard l(ch->m);
          // An overlong line is answered as a bad request, never held whole.
          ch->lines.push_back(overlong ? std::string("\x01") : std::move(line));
        }
        ch->cv.notify_one();
        // The string may have been moved from, or still hold an overlong line's first part; either
        // way the next line must start empty.
        line.clear();
        overlong = false;
        continue;
      }
      // A line of exactly `kMaxRequestLine` bytes fits. From the next byte on, input is dropped up
      // to the line feed.
      if (line.size() >= kMaxRequestLine) {
        overlong = true;
        continue;
      }
      line.push_back(static_cast<char>(c));
    }
    std::lock_guard l(ch->m);
    ch->closed = true;
    ch->cv.notify_one();
  });
  reader.detach();

  StateTable table;
  for (;;) {
    std::string line;
    {
      std::unique_lock l(ch->m);
      bool got = ch->cv.wait_for(l, std::chrono::seconds(kIdleEndSecs), [&] { return !ch->lines.empty() || ch->closed; });
      // Ends on the idle limit, or on end of input once the queue is empty; lines queued before
      // the end are still answered.
      if (!got || ch->lines.empty()) break;
      line = std::move(ch->lines.front());
      ch->lines.pop_front();
    }
    if (base::utf8::is_blank(line)) continue;
    json request;
    std::string bad;
    // The reader's mark for an overlong line. No JSON text can start with this byte, so a valid
    // request is never mistaken for it.
    if (line == "\x01") {
      bad = "bad request: the line is too long";
    } else if (!base::json::nesting_within(line, base::json::max_nesting)) {
      // Copying or destroying a deeper value recurses past the stack.
      bad = fmt::format("bad request: nested deeper than {} levels", base::json::max_nesting);
    } else {
      try {
        request = json::parse(line);
      } catch (const json::exception& e) {
        bad = fmt::format("bad request: {}", e.what());
      }
    }
    if (!bad.empty()) {
      std::string reply = dump(json{{"error", bad}, {"id", nullptr}, {"ok", false}}) + "\n";
      std::fwrite(reply.data(), 1, reply.size(), out);
      std::fflush(out);
      continue;
    }
    json id = request.is_object() && request.contains("id") ? request["id"] : json(nullptr);
    auto res = handle_request(table, request);
    json reply = res ? json{{"id", id}, {"ok", true}, {"result", std::move(*res)}}
                     : json{{"error", fmt::format("{:#}", res.error())}, {"id", id}, {"ok", false}};
    std::string text = dump(reply) + "\n";
    // Flushed for each reply, since the other side waits for it and a piped stdout is otherwise
    // held in a buffer. A failed write ends the loop.
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) break;
  }
}

}  // namespace helper


int helper_main() {
  std::shared_ptr<Desktop> d;
  if (stand_in_desktop_chosen()) {
    auto made = stand_in_desktop().make();
    if (!made) {
      std::fputs(fmt::format("tavik __computer: {:#}\n", made.error()).c_str(), stderr);
      return 1;
    }
    d = *made;
  }
  // This can yield no desktop. Serving starts all the same, and each request is then answered with
  // the reason.
  if (!d) d = make_x11_desktop();
  set_desktop(d);
  if (d) ui::attach();
  helper::serve(stdin, stdout);
  // `_Exit` flushes no streams and runs no destructors, so output is flushed first. Static objects
  // are left alone while the reader thread may still be running.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace runner::computer
