/*
 * Carries out one computer-control tool call against an app and returns a sentence saying what was
 * done. `run_action` checks the accessibility permission, gathers the call into a `Run` and picks
 * the handler by tool name. In the background, clicking, typing and key presses try accessibility
 * first and fall back to events posted to the app. Foreground input first goes through the wait
 * hook and brings the window to the front. Element numbers and coordinates are resolved against
 * the state table. The events code keeps a flag for losing the front, which is cleared before the
 * handler and read after it.
 */
#include "runner/computer/actions.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "runner/computer/apps.h"
#include "runner/computer/events.h"
#include "runner/computer/keys.h"
#include "runner/computer/outline.h"

namespace runner::computer {

using base::ascii::iequals;

using nlohmann::json;
using ms = std::chrono::milliseconds;

// Zero means success to the callers in this file and has no case here, so call this only after a
// failure: 0 would read "accessibility error 0".
std::string ax_error(int code) {
  switch (code) {
    case kAxApiDisabled: return "permission_missing: accessibility";
    case kAxCannotComplete: return "the app did not respond to accessibility (it may be busy)";
    case kAxInvalidElement: return "stale_state: the element is gone";
    default: return fmt::format("accessibility error {}", code);
  }
}

namespace {

constexpr const char* kGone = "stale_state: the element is gone";

// Mostly references to the arguments of `run_action`, so it must not outlive that call. `args` is
// an object by then, because anything else has been swapped for an empty one. `window` and
// `foreground` are filled in after construction.
struct Run {
  StateTable& t;
  const std::string& session;
  const AppInfo& app;
  const json& args;
  const PersonWait& wait;
  ElemId window = 0;
  bool foreground = false;
  Desktop& d = desktop();

  // A key of the wrong type counts as absent: {"text": 5} ends in "`text` is required".
  std::optional<std::string> text(const char* k) const {
    auto it = args.find(k);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
  }
  // Only a JSON true counts; the string "true" and the number 1 both read as false.
  bool flag(const char* k) const {
    auto it = args.find(k);
    return it != args.end() && it->is_boolean() && it->get<bool>();
  }
  // Turns the desktop's reason for taking no background input into an error, so that a handler
  // stops before it posts events.
  base::Result<void> no_background() const {
    if (auto why = d.no_background_input()) return base::Error(*why);
    return base::ok();
  }
};

// Screen points. `element` stays 0 when the caller gave a bare point, and `click` uses that to
// decide whether it must look up what lies there.
struct Target {
  double x = 0, y = 0;
  ElemId element = 0;
};

// The frame recorded with the state wins; the live element is asked only when none was recorded.
std::optional<Rect> frame_of(ElemId e, const std::optional<Rect>& stored) {
  if (stored) return stored;
  auto a = desktop().attributes(e);
  return a ? a->frame : std::nullopt;
}

base::Result<Target> resolve_target(const StateTable& t, const std::string& session, const AppInfo& app,
                                    const json& args) {
  // A coordinate that is not a number counts as missing. The `contains` test has to come first,
  // because indexing a const json with an absent key is undefined.
  bool has_x = args.contains("x") && args["x"].is_number(), has_y = args.contains("y") && args["y"].is_number();
  if (auto n = uint_member(args, "element")) {
    if (has_x || has_y) return base::Error("pass either `element` or both `x` and `y`");
    BASE_ASSIGN_OR_RETURN(auto e, element_at(t, session, app, *n));
    auto f = frame_of(e.element, e.frame);
    if (!f) return base::make_error("element {} has no position", *n);
    // Aims at the centre: a frame at (100, 50) of size 40 by 20 gives (120, 60).
    return Target{f->x + f->w / 2, f->y + f->h / 2, e.element};
  }
  if (has_x && has_y) {
    BASE_ASSIGN_OR_RETURN(auto p, screen_point(t, session, app, args["x"].get<double>(), args["y"].get<double>()));
    return Target{p.first, p.second, 0};
  }
  return base::Error("pass either `element` or both `x` and `y`");
}

// A text, nothing (fall back to events), or an error.
base::Result<std::optional<std::string>> ax_click(ElemId e, const std::string& button, int count) {
  Desktop& d = desktop();
  std::vector<std::string> names;
  int rc = d.action_names(e, names);
  if (rc == kAxInvalidElement) return base::Error(kGone);
  // Failing to list the actions, other than for a stale element, counts as having none, which
  // leaves the selection below and the event fallback open.
  if (rc != 0) names.clear();
  auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  std::optional<std::string> chosen;
  // The list is in order of preference and the first action the element offers is taken. Double
  // clicks match neither branch, so they end in the empty result and are sent as events.
  if (button == "left" && count == 1 && !names.empty()) {
    for (const char* n : {"AXPress", "AXConfirm", "AXPick", "AXOpen"})
      if (has(n)) {
        chosen = n;
        break;
      }
  } else if (button == "right" && count == 1 && has("AXShowMenu")) {
    chosen = "AXShowMenu";
  }
  if (!chosen && names.empty() && button == "left" && count == 1)
    // GTK 4's menu button is a box around a toggle of its own name: the
    // toggle is what a press presses.
    if (auto a = d.attributes(e); a && a->title)
      for (ElemId k : a->children) {
        auto ka = d.attributes(k);
        std::vector<std::string> kn;
        // The outer title has to be present, since two missing titles would compare equal and an
        // untitled child with AXPress would match. `e` then moves to the child, so that the action
        // below is performed on it.
        if (ka && ka->title == a->title && d.action_names(k, kn) == 0 &&
            std::find(kn.begin(), kn.end(), "AXPress") != kn.end()) {
          e = k;
          chosen = "AXPress";
          break;
        }
      }
  if (chosen) {
    int r = d.perform(e, *chosen);
    if (r == kAxInvalidElement) return base::Error(kGone);
    // A failed action other than on a stale element is not final: a single left click still goes
    // on to try selection.
    if (r == 0) return std::optional<std::string>(fmt::format("performed {} on", *chosen));
  }
  if (button == "left" && count == 1 && d.settable(e, "AXSelected") && d.set(e, "AXSelected", true) == 0) {
    // A zero return does not prove that the selection took, so the app gets 80 ms and the
    // attribute is read back. Only a true there counts as done.
    d.sleep(ms(80));
    auto v = d.get(e, "AXSelected");
    if (v && v->is_boolean() && v->get<bool>()) return std::optional<std::string>("selected");
  }
  // A success holding an empty optional: nothing was done, nothing is broken, and the caller may
  // send events.
  return std::optional<std::string>();
}

// Works on whatever has the focus in the app, so focus must be set beforehand. The range is a
// start and a length: 12 characters give [0, 12]. False means that nothing was selected and the
// caller needs another way.
bool select_all_text(Run& r) {
  ElemId f = r.d.focused_element(r.app.pid);
  if (!f || !r.d.settable(f, "AXSelectedTextRange")) return false;
  auto n = r.d.get(f, "AXNumberOfCharacters");
  if (!n || !n->is_number()) return false;
  return r.d.set(f, "AXSelectedTextRange", json::array({0, *n})) == 0;
}

void post_keys(Run& r, const char* text, bool foreground) {
  // Text that does not parse is dropped in silence, which suits the fixed strings passed here. A
  // space separates combos, so "cmd+a delete" sends two.
  auto combos = keys::parse(text);
  if (!combos) return;
  for (const auto& c : *combos) events::key_events(r.app.pid, c.flags, c.key_code, foreground);
}

// Return after text typed in the background, for real or said not to be:
// where the desktop has no background keys, a text area takes a line break
// through accessibility and a field its own activate action (its Enter).
std::string submit_in_background(Run& r, ElemId target) {
  if (!r.d.no_background_input()) {
    post_keys(r, "return", false);
    return " and pressed return";
  }
  auto a = r.d.attributes(target);
  if (a && a->role == "AXTextArea" && r.d.settable(target, "AXSelectedText") &&
      r.d.set(target, "AXSelectedText", "\n") == 0)
    return " and pressed return (a line break, through accessibility)";
  std::vector<std::string> names;
  if (r.d.action_names(target, names) == 0)
    for (const auto& n : names)
      if (iequals(n, "activate") && r.d.perform(target, n) == 0) return " and pressed return (the field's activate action)";
  // Begins with a semicolon because `type` appends it to its own sentence. The call still
  // succeeds, since the text itself is already in.
  return "; return was NOT pressed: the app takes no key in the background and the field has no activate action. "
         "Press it with computer_key {keys: \"return\", foreground: true}";
}

base::Result<std::string> click(Run& r) {
  std::string button = r.text("button").value_or("left");
  int count = 1;
  // "count" hides "clicks" when both are given, and a usable number from either one overrides
  // "double".
  std::optional<std::int64_t> n = r.args.contains("count") ? uint_member(r.args, "count") : uint_member(r.args, "clicks");
  // Capped while still 64 bits wide, so that the narrowing to int cannot overflow.
  if (n) count = static_cast<int>(std::min<std::int64_t>(*n, 1000));
  else if (r.flag("double")) count = 2;
  // Resolved before the wait, so a bad argument fails without bringing the window forward.
  BASE_ASSIGN_OR_RETURN(Target tg, resolve_target(r.t, r.session, r.app, r.args));
  if (r.foreground) {
    BASE_TRY(r.wait());
    bring_to_front(r.app, r.window);
    BASE_TRY(events::click_events(r.app.pid, button, count, true, tg.x, tg.y));
  } else {
    std::optional<std::string> done;
    if (tg.element) {
      BASE_ASSIGN_OR_RETURN(done, ax_click(tg.element, button, count));
      if (done) return *done;
    } else if (ElemId e = r.d.element_at_point(r.app.pid, tg.x, tg.y)) {
      // The element at the point may be a label inside the control that takes the click, so the
      // search climbs through the parents, trying at most six elements. For a label in a button,
      // the first pass may find nothing and the second perform AXPress. A stale element on the way
      // ends the whole click.
      for (int i = 0; i < 6 && e; ++i) {
        BASE_ASSIGN_OR_RETURN(done, ax_click(e, button, count));
        if (done) {
          auto a = r.d.attributes(e);
          return fmt::format("{} the {} at that point", *done, short_role(a ? a->role : "", std::nullopt));
        }
        e = r.d.parent(e);
      }
    }
    BASE_TRY(r.no_background());
    BASE_TRY(events::click_events(r.app.pid, button, count, false, tg.x, tg.y));
  }
  // A background double click reads "background left click x2 at (120, 60) screen points",
  // followed by the hint to retry in the foreground.
  return fmt::format("{} {} click{} at ({:.0f}, {:.0f}) screen points{}", r.foreground ? "foreground" : "background",
                     button, count >= 2 ? fmt::format(" x{}", count) : "", tg.x, tg.y,
                     r.foreground ? "" : "; if nothing changed, retry with foreground: true");
}

// First tries to put the text in through accessibility, unless `via` is "keys" or the call is in
// the foreground. If that does not succeed, it goes on to focus the element, clear it when asked,
// and type key by key.
base::Result<std::string> type(Run& r) {
  auto text = r.text("text");
  if (!text) return base::Error("`text` is required");
  bool keys_mode = r.text("via") == std::optional<std::string>("keys");
  bool clear = r.flag("clear"), submit = r.flag("submit");
  ElemId el = 0;
  std::optional<Rect> frame;
  if (auto n = uint_member(r.args, "element")) {
    BASE_ASSIGN_OR_RETURN(auto e, element_at(r.t, r.session, r.app, *n));
    el = e.element;
    // Kept for the key path below, where a click at the centre can give focus to an element that
    // does not take it through accessibility.
    frame = frame_of(e.element, e.frame);
  }
  const char* what = clear ? "replaced the text" : "inserted the text at the cursor";
  if (!keys_mode && !r.foreground) {
    ElemId target = el;
    if (el) {
      // Only a stale element stops here. One that refuses focus may still accept its text
      // directly.
      if (r.d.set(el, "AXFocused", true) == kAxInvalidElement) return base::Error(kGone);
    } else {
      target = r.d.focused_element(r.app.pid);
    }
    bool ok = false;
    if (target) {
      if (clear) {
        // Setting AXValue replaces the whole content in one step. Without it, all the text is
        // selected first, so that writing the selection replaces everything.
        if (r.d.settable(target, "AXValue")) ok = r.d.set(target, "AXValue", *text) == 0;
        else if (r.d.settable(target, "AXSelectedText") && select_all_text(r))
          ok = r.d.set(target, "AXSelectedText", *text) == 0;
      } else if (r.d.settable(target, "AXSelectedText")) {
        // Writing the selection puts the text at the cursor when nothing is selected, and replaces
        // the selected part otherwise.
        ok = r.d.set(target, "AXSelectedText", *text) == 0;
      }
    }
    if (ok) {
      if (!submit) return fmt::format("{} (accessibility); if the app ignored it, retry with via: \"keys\"", what);
      r.d.sleep(ms(50));
      return fmt::format("{} (accessibility){}", what, submit_in_background(r, target));
    }
  }
  if (r.foreground) {
    BASE_TRY(r.wait());
    bring_to_front(r.app, r.window);
  } else {
    BASE_TRY(r.no_background());
  }
  if (el) {
    int rc = r.d.set(el, "AXFocused", true);
    if (rc == kAxInvalidElement) return base::Error(kGone);
    bool focused = false;
    if (rc == 0) {
      auto v = r.d.get(el, "AXFocused");
      // A zero return is not taken as proof. Either the element says it is focused or the app
      // names it as its focused element; failing both, the foreground path clicks it.
      focused = (v && v->is_boolean() && v->get<bool>()) || r.d.focused_element(r.app.pid) == el;
    }
    if (!focused && r.foreground && frame) {
      BASE_TRY(events::click_events(r.app.pid, "left", 1, true, frame->x + frame->w / 2, frame->y + frame->h / 2));
      r.d.sleep(ms(30));
    }
  }
  if (clear) {
    // When the text could be selected through accessibility a lone delete is enough; otherwise
    // cmd+a has to do the selecting. Foreground calls use the keys for both.
    if (!r.foreground && select_all_text(r)) post_keys(r, "delete", false);
    else post_keys(r, "cmd+a delete", r.foreground);
    r.d.sleep(ms(20));
  }
  events::type_events(r.app.pid, *text, r.foreground);
  if (submit) {
    r.d.sleep(ms(50));
    post_keys(r, "return", r.foreground);
  }
  return fmt::format("{}typed {} characters as key events{}{}", clear ? "cleared and " : "",
                     base::utf8::char_count(*text), submit ? " and pressed return" : "",
                     r.foreground ? " (foreground)" : "");
}

// Runs a shortcut by pressing the menu item that carries it, so no key event is needed. Returns
// the item's title, or its shortcut character if it has none. An empty result sends `key` on to
// posting the event.
std::optional<std::string> press_menu(Run& r, const keys::Combo& c) {
  ElemId bar = r.d.menu_bar(r.app.pid);
  if (!bar) return std::nullopt;
  // Rebuilds the menu's own modifier mask: shift 1, option 2, control 4. Command is implied, so
  // cmd+shift+s wants 1, and an item with bit 8 set, meaning no command key, is passed over below.
  std::int64_t want = ((c.flags & keys::kShift) ? 1 : 0) | ((c.flags & keys::kOption) ? 2 : 0) |
                      ((c.flags & keys::kControl) ? 4 : 0);
  std::vector<std::pair<ElemId, int>> stack{{bar, 0}};
  int taken = 0;
  while (!stack.empty()) {
    // This count and the depth limit bound the walk, even if the tree is huge or leads back into
    // itself.
    if (++taken > 3000) return std::nullopt;
    auto [e, depth] = stack.back();
    // Taking from the back makes the walk depth-first with the last child first, so of two sibling
    // items with the same shortcut the later one is tried first.
    stack.pop_back();
    if (depth > 6) continue;
    auto ch = r.d.get(e, "AXMenuItemCmdChar");
    if (ch && ch->is_string() && !ch->get<std::string>().empty()) {
      auto m = r.d.get(e, "AXMenuItemCmdModifiers");
      // An item that gives no modifiers is read as 0, which is command alone.
      std::int64_t mods = m && m->is_number_integer() ? m->get<std::int64_t>() : 0;
      std::string s = ch->get<std::string>();
      std::size_t p = 0;
      auto first = base::utf8::decode_at(s, p);
      char32_t f = first.value_or(0);
      // Only ASCII letters are folded to upper case, so a menu's "s" matches a combo's "S". Other
      // characters must match exactly.
      if (f >= U'a' && f <= U'z') f = f - U'a' + U'A';
      if (!(mods & 8) && (mods & 7) == want && c.menu_char && f == *c.menu_char) {
        auto a = r.d.attributes(e);
        bool enabled = !a || a->enabled;
        // A disabled item, or one whose press fails, does not end the search, because another item
        // may carry the same shortcut.
        if (enabled && r.d.perform(e, "AXPress") == 0) return a && a->title ? *a->title : s;
      }
    }
    auto a = r.d.attributes(e);
    if (a)
      for (ElemId k : a->children)
        if (k) stack.push_back({k, depth + 1});
  }
  return std::nullopt;
}

base::Result<std::string> key(Run& r) {
  // A "keys" entry of the wrong type is an error even when a valid "key" stands beside it.
  auto text = r.args.contains("keys") ? r.text("keys") : r.text("key");
  if (!text) return base::Error("`keys` is required, e.g. \"cmd+l\"");
  BASE_ASSIGN_OR_RETURN(auto combos, keys::parse(*text));
  if (r.foreground) {
    // The whole list is checked before anything is sent, so a refused shortcut at the end cannot
    // leave the earlier combos already pressed.
    for (const auto& c : combos)
      if (keys::is_system_shortcut(c))
        return base::make_error(
            "system_shortcut: `{}` includes a shortcut the system acts on (switching apps, the app launcher, "
            "workspaces); use computer_open_app to change apps",
            *text);
    BASE_TRY(r.wait());
    bring_to_front(r.app, r.window);
    for (const auto& c : combos) events::key_events(r.app.pid, c.flags, c.key_code, true);
    return fmt::format("pressed {} (foreground)", *text);
  }
  std::vector<std::string> done;
  for (const auto& c : combos) {
    // The flags must equal command exactly; with shift added this does not match. If the selection
    // fails, the combo goes on to the menu search like any other.
    if (c.flags == keys::kCommand && c.key_code == 0 && select_all_text(r)) {
      done.push_back("select all text");
      continue;
    }
    if ((c.flags & keys::kCommand) && c.menu_char) {
      if (auto t = press_menu(r, c)) {
        done.push_back(*t);
        r.d.sleep(ms(60));
        continue;
      }
    }
    // Asked only when a combo really needs a key event, so a desktop without background keys can
    // still run a list that selection and menus cover completely.
    BASE_TRY(r.no_background());
    events::key_events(r.app.pid, c.flags, c.key_code, false);
  }
  std::string out = fmt::format("pressed {}", *text);
  if (!done.empty()) out += fmt::format(" (done in the background: {})", fmt::join(done, ", "));
  // `done` gains one entry for each combo handled without events. Two combos and one entry mean
  // that one went out as a key event, whose effect is unknown, hence the hint.
  if (done.size() < combos.size())
    out += "; key events went to the app in the background: if nothing changed, retry with foreground: true";
  return out;
}

base::Result<std::string> scroll(Run& r) {
  std::string dir = r.text("direction").value_or("down");
  std::int64_t amount = 3;
  if (r.args.contains("amount") && r.args["amount"].is_number_integer()) amount = r.args["amount"].get<std::int64_t>();
  // An unsigned number also passes the integer test above, where one beyond INT64_MAX would wrap
  // to a negative amount. This second reading caps it instead.
  if (r.args.contains("amount") && r.args["amount"].is_number_unsigned())
    amount = static_cast<std::int64_t>(std::min<std::uint64_t>(r.args["amount"].get<std::uint64_t>(), INT64_MAX));
  double x, y;
  if (r.args.contains("element") || r.args.contains("x")) {
    BASE_ASSIGN_OR_RETURN(Target tg, resolve_target(r.t, r.session, r.app, r.args));
    x = tg.x, y = tg.y;
  } else {
    // With no target given, the scroll lands at the centre of the window as last recorded, so a
    // state with a window frame must exist.
    const State* s = find_state(r.t, r.session, r.app);
    if (!s || !s->window_frame) return base::Error("call computer_get_state first");
    x = s->window_frame->x + s->window_frame->w / 2, y = s->window_frame->y + s->window_frame->h / 2;
  }
  if (r.foreground) {
    BASE_TRY(r.wait());
    bring_to_front(r.app, r.window);
  } else {
    BASE_TRY(r.no_background());
  }
  BASE_TRY(events::scroll_events(r.app.pid, dir, amount, r.foreground, x, y));
  return fmt::format("scrolled {} {}", dir, amount);
}

// Each end is an object of its own, either {"element": 3} or an x and y pair. Errors are wrapped
// in the name of the end, so the caller can tell which one was wrong.
base::Result<std::pair<double, double>> drag_endpoint(Run& r, const char* name) {
  if (!r.args.contains(name)) return base::make_error("`{}` is required", name);
  auto t = resolve_target(r.t, r.session, r.app, r.args[name]);
  if (!t) return base::Error(fmt::format("`{}`", name), std::move(t).error());
  return std::make_pair(t->x, t->y);
}

base::Result<std::string> drag(Run& r) {
  // Both ends are resolved before the wait and before the window moves. The `foreground` flag is
  // not consulted here: a drag is sent to the front window either way.
  BASE_ASSIGN_OR_RETURN(auto from, drag_endpoint(r, "from"));
  BASE_ASSIGN_OR_RETURN(auto to, drag_endpoint(r, "to"));
  BASE_TRY(r.wait());
  bring_to_front(r.app, r.window);
  BASE_TRY(events::drag_events(r.app.pid, from.first, from.second, to.first, to.second));
  return std::string("dragged (foreground: dragging moves the real pointer)");
}

base::Result<std::string> set_value(Run& r) {
  auto n = uint_member(r.args, "element");
  if (!n) return base::Error("`element` is required");
  if (!r.args.contains("value")) return base::Error("`value` is required");
  BASE_ASSIGN_OR_RETURN(auto e, element_at(r.t, r.session, r.app, *n));
  auto cur = r.d.get(e.element, "AXValue");
  // Matters only for string input. A control now holding 0.5 turns "0.8" into a number, while a
  // text field keeps it as text.
  bool is_number = cur && cur->is_number();
  const json& v = r.args["value"];
  json nv;
  if (v.is_boolean()) nv = v.get<bool>() ? 1.0 : 0.0;
  else if (v.is_number()) nv = v.get<double>();
  else if (v.is_string()) {
    std::string s = v.get<std::string>();
    std::string_view tr = base::utf8::trim(s);
    double d = 0;
    auto res = std::from_chars(tr.data(), tr.data() + tr.size(), d);
    // The whole trimmed string has to parse, so "12px" stays text. When it does stay text, it is
    // sent untrimmed.
    if (is_number && !tr.empty() && res.ec == std::errc() && res.ptr == tr.data() + tr.size()) nv = d;
    else nv = s;
  } else {
    return base::Error("`value` must be a string, number or boolean");
  }
  if (!r.d.settable(e.element, "AXValue"))
    return base::make_error("element {}'s value can't be set; click it and use computer_type instead", *n);
  int rc = r.d.set(e.element, "AXValue", nv);
  if (rc != 0) return base::Error(ax_error(rc));
  return std::string("set the value");
}

base::Result<std::string> action(Run& r) {
  auto n = uint_member(r.args, "element");
  if (!n) return base::Error("`element` is required");
  auto act = r.text("action");
  if (!act) return base::Error("`action` is required");
  BASE_ASSIGN_OR_RETURN(auto e, element_at(r.t, r.session, r.app, *n));
  std::vector<std::string> names;
  int rc = r.d.action_names(e.element, names);
  if (rc != 0) return base::Error(ax_error(rc));
  // Toolkits name actions in their own case ("Press", "press"); the listed
  // name is performed, and "Press" also finds the listed "AXPress".
  auto listed = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
    // "press" has 5 letters and "AXPress" 7, so the lengths fit and the rest is compared without
    // case. The length test also guarantees that both substr calls stay in range.
    return iequals(n, *act) || (n.size() == act->size() + 2 && iequals(n.substr(0, 2), "AX") && iequals(n.substr(2), *act));
  });
  if (listed != names.end()) {
    int p = r.d.perform(e.element, *listed);
    if (p != 0) return base::Error(ax_error(p));
    return fmt::format("performed {}", *listed);
  }
  // Lists what the element does offer, so that the caller can choose a valid name for the next
  // call.
  return base::make_error("element {} doesn't support {}; it supports: {}", *n, *act,
                          names.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(names, ", ")));
}

}  // namespace

// The rectangle a tool call is aimed at, for those tools that have a target. A drag gives its
// starting end, and `computer_key` gives nothing.
std::optional<Rect> highlight_rect(const StateTable& t, const std::string& session, const AppInfo& app,
                                   const std::string& tool, const json& args) {
  if (tool == "computer_type" || tool == "computer_click" || tool == "computer_scroll" || tool == "computer_action" ||
      tool == "computer_set_value")
    return target_rect(t, session, app, args);
  if (tool == "computer_drag" && args.is_object() && args.contains("from")) return target_rect(t, session, app, args["from"]);
  return std::nullopt;
}

base::Result<std::string> run_action(StateTable& t, const std::string& session, const AppInfo& app,
                                     const std::string& tool, const json& args, const PersonWait& wait) {
  // The flag lives outside this call, so without the reset an earlier action's loss of the front
  // could be reported against this one.
  events::clear_not_front();
  Desktop& d = desktop();
  if (!d.accessibility_trusted()) return base::Error(kNoAccessibility);
  static const json kEmpty = json::object();
  // `Run` keeps a reference to the arguments, which is why the empty fallback is static: a
  // temporary would be gone before the handler read it.
  Run r{t, session, app, args.is_object() ? args : kEmpty, wait};
  r.foreground = r.flag("foreground");
  // Our own pointer goes through the overlay to the app beneath.
  bool moves_pointer = r.foreground || tool == "computer_drag";
  if (moves_pointer) d.overlay_passes_input(true);
  // A shared_ptr built with a deleter runs it even for a null pointer, so this switches the
  // overlay back on every way out, including the early return for an unknown tool.
  std::shared_ptr<void> restore(nullptr, [&d, moves_pointer](void*) {
    if (moves_pointer) d.overlay_passes_input(false);
  });
  // Without a recorded state `window` stays 0, and that is what `bring_to_front` is given.
  if (const State* s = find_state(t, session, app)) r.window = s->window;
  base::Result<std::string> out = base::Error("");
  if (tool == "computer_click") out = click(r);
  else if (tool == "computer_type") out = type(r);
  else if (tool == "computer_key") out = key(r);
  else if (tool == "computer_scroll") out = scroll(r);
  else if (tool == "computer_drag") out = drag(r);
  else if (tool == "computer_set_value") out = set_value(r);
  else if (tool == "computer_action") out = action(r);
  else return base::make_error("unknown computer tool `{}`", tool);
  // Read after the handler and put ahead of its result, because a text such as "typed 40
  // characters" would be untrue if the input was cut short.
  if (events::take_not_front())
    return base::make_error(
        "not_target: {} was no longer in front, so the rest of the input was not sent; call computer_get_state",
        app.name);
  return out;
}

}  // namespace runner::computer
