/*
 * Turns the on-screen windows into a list of running apps, resolves a user's text to one of them
 * or to an installed app, brings an app to the front, and words the captions for tool calls.
 * Matching builds a fresh list on each call, so its answer reflects the windows on screen at that
 * moment. Ids in that list are unique per process, because copies sharing an id get a process id
 * suffix that matching understands. Nothing is kept here between calls; state comes from the
 * desktop object or the caller's table.
 */
#include "runner/computer/apps.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "runner/computer/outline.h"
#include "runner/computer/ui.h"

namespace runner::computer {

using base::ascii::iequals;

using nlohmann::json;

std::vector<AppInfo> list_running_apps() {
  Desktop& d = desktop();
  std::vector<AppInfo> out;
  std::set<std::int32_t> seen;
  std::int32_t self = d.own_pid();
  for (const auto& w : on_screen_windows()) {
    // The first window of a process supplies its entry; a process is marked seen only once its app
    // info was found.
    if (w.owner_pid == self || seen.count(w.owner_pid)) continue;
    auto info = d.app_info_of_pid(w.owner_pid);
    if (!info) continue;
    seen.insert(w.owner_pid);
    AppInfo a;
    a.bundle_id = info->bundle_id;
    a.names = info->names;
    a.pid = w.owner_pid;
    a.name = !w.owner_name.empty() ? w.owner_name : !a.names.empty() ? a.names.front() : a.bundle_id;
    out.push_back(std::move(a));
  }
  // An id names one app: copies of one program (two python apps) each get
  // their process id after the shared one.
  std::map<std::string, int> count;
  // Counting finishes before any id changes: two apps "py" with pids 41 and 52 count 2 under "py",
  // then become "py:41" and "py:52".
  for (const auto& a : out) ++count[a.bundle_id];
  for (auto& a : out)
    if (count[a.bundle_id] > 1) a.bundle_id = copy_id(a.bundle_id, a.pid);
  return out;
}

std::string copy_id(const std::string& id, std::int32_t pid) { return fmt::format("{}:{}", id, pid); }

// Tries the id, then a copy's id, then names. No match is a success holding an empty optional;
// only several name matches are an error.
base::Result<std::optional<AppInfo>> match_running_app(const std::string& text) {
  std::string t(base::utf8::trim(text));
  auto apps = list_running_apps();
  for (const auto& a : apps)
    if (iequals(a.bundle_id, t)) return std::optional<AppInfo>(a);
  // A copy's id stays good while the other copies come and go.
  if (auto colon = t.rfind(':'); colon != std::string::npos && colon + 1 < t.size()) {
    std::string base = t.substr(0, colon);
    std::int32_t pid = 0;
    auto [p, ec] = std::from_chars(t.data() + colon + 1, t.data() + t.size(), pid);
    // The whole tail must be a number, so "py:41x" is not read as pid 41. "py:41" still finds pid
    // 41 when it is the last copy and is listed as plain "py".
    if (ec == std::errc() && p == t.data() + t.size())
      for (const auto& a : apps)
        if (a.pid == pid && (iequals(a.bundle_id, base) || iequals(a.bundle_id, copy_id(base, pid))))
          return std::optional<AppInfo>(a);
  }
  // These point into `apps`, which must stay unchanged while they are used.
  std::vector<const AppInfo*> hits;
  for (const auto& a : apps) {
    bool hit = iequals(a.name, t) || std::any_of(a.names.begin(), a.names.end(), [&](const std::string& n) { return iequals(n, t); });
    if (hit) hits.push_back(&a);
  }
  if (hits.empty()) return std::optional<AppInfo>();
  if (hits.size() == 1) return std::optional<AppInfo>(*hits.front());
  std::string ids;
  for (const auto* h : hits) ids += (ids.empty() ? "" : ", ") + h->bundle_id;
  return base::make_error("`{}` matches several apps ({}); pass the bundle_id", t, ids);
}

std::optional<InstalledApp> find_installed_app(const std::string& text) {
  std::string t(base::utf8::trim(text));
  // The first match in the desktop's order wins; ties are not reported.
  for (const auto& a : desktop().installed_apps())
    if (iequals(a.bundle_id, t) || iequals(a.stem, t) || iequals(a.name, t)) return a;
  return std::nullopt;
}

// Blocks for about half a second at most and returns nothing, so a caller cannot tell a timeout
// from success.
void bring_to_front(const AppInfo& app, ElemId window) {
  Desktop& d = desktop();
  if (d.frontmost_pid() == app.pid) {
    if (window) d.perform(window, "AXRaise");
    return;
  }
  d.activate(app.pid, window);
  auto deadline = d.now() + std::chrono::milliseconds(500);
  while (d.now() < deadline) {
    if (d.frontmost_pid() == app.pid) {
      // Allows another 40 ms after the app is reported frontmost before the caller goes on.
      d.sleep(std::chrono::milliseconds(40));
      return;
    }
    d.sleep(std::chrono::milliseconds(25));
  }
}

std::optional<std::string> target_caption(const StateTable& t, const std::string& session, const AppInfo& app,
                                          const json& args) {
  auto n = uint_member(args, "element");
  if (!n) return std::nullopt;
  auto e = element_at(t, session, app, *n);
  if (!e) return std::nullopt;
  auto a = desktop().attributes(e->element);
  if (!a) return std::nullopt;
  std::optional<std::string> c;
  // The first non-empty one wins, so a field's value shows only when title and description give
  // nothing.
  for (const auto* v : {&a->title, &a->description, &a->value})
    if (*v && !(*v)->empty()) {
      c = **v;
      break;
    }
  if (!c) return std::nullopt;
  // 30 characters stay whole; 31 become 29 plus the ellipsis, again 30.
  if (base::utf8::char_count(*c) > 30) return std::string(base::utf8::truncate_chars(*c, 29)) + "…";
  return c;
}

std::optional<std::string> action_description(const std::string& tool, const std::optional<std::string>& caption,
                                              const json& args) {
  bool zh = ui::is_chinese();
  auto text = [&](const char* k) -> std::optional<std::string> {
    // The checks must come first: indexing a const json object by a missing key is undefined.
    if (args.is_object() && args.contains(k) && args[k].is_string()) return args[k].get<std::string>();
    return std::nullopt;
  };
  std::string cap = caption.value_or("");
  if (tool == "computer_key") {
    auto k = text("keys");
    if (!k) k = text("key");
    return (zh ? "按 " : "Pressing ") + k.value_or("");
  }
  if (tool == "computer_type") {
    auto t = text("text");
    if (!t) return zh ? "输入文字" : "Typing";
    // Shows the typed text, not the caption of the target element.
    return (zh ? "输入" : "Typing ") + quote_caption(shorten_caption(*t), zh);
  }
  if (tool == "computer_click") {
    if (!caption) return zh ? "点击" : "Clicking";
    return (zh ? "点击" : "Clicking ") + quote_caption(cap, zh);
  }
  if (tool == "computer_action") return (zh ? "操作" : "Using ") + quote_caption(cap, zh);
  if (tool == "computer_set_value") return (zh ? "设置" : "Setting ") + quote_caption(cap, zh);
  if (tool == "computer_scroll") return zh ? "滚动" : "Scrolling";
  if (tool == "computer_drag") return zh ? "拖动" : "Dragging";
  if (tool == "computer_wait") return zh ? "等待页面加载" : "Waiting";
  if (tool == "computer_open_app") return zh ? "打开" : "Opening";
  if (tool == "computer_get_state") return zh ? "查看窗口" : "Looking at the window";
  // An unknown tool has no description.
  return std::nullopt;
}

}  // namespace runner::computer
