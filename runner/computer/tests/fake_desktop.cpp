/*
 * Plays a desktop from a JSON script: questions about windows, elements and apps are answered from
 * `s_`, and accepted changes are written back there, so later reads see them. What the helper does
 * to the desktop is mostly recorded in `journal_`, and posted input or performed actions have no
 * further effect on the script. Time is simulated: sleep() returns at once and adds to `slept_`,
 * from which both clocks are worked out. The object comes from from_json() or from_file(), which
 * put the script in place before anything else is called. An element id or pid of 0 stands for
 * none.
 */
#include "runner/computer/tests/fake_desktop.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/files/read_file.h"

namespace runner::computer {

using nlohmann::json;

namespace {

// Takes exactly four numbers, x, y, width and height; another shape counts as no rectangle.
std::optional<Rect> rect_of(const json& j) {
  if (!j.is_array() || j.size() != 4) return std::nullopt;
  return Rect{j[0].get<double>(), j[1].get<double>(), j[2].get<double>(), j[3].get<double>()};
}

// A value of another type reads as absent instead of throwing.
std::optional<std::string> str(const json& j, const char* k) {
  auto it = j.find(k);
  if (it != j.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// The tables are keyed by the pid as text, since JSON keys are strings: with {"101": 5}, pid 101
// gives 5 and any other gives 0.
ElemId id_in(const json& s, const char* table, std::int32_t pid) {
  auto it = s.find(table);
  if (it == s.end()) return 0;
  auto k = it->find(std::to_string(pid));
  return k != it->end() && k->is_number() ? k->get<ElemId>() : 0;
}

}  // namespace

// Only the outermost type is checked here; a wrongly typed entry shows up as a JSON exception from
// the method that reads it.
base::Result<std::shared_ptr<FakeDesktop>> FakeDesktop::from_json(json script) {
  if (!script.is_object()) return base::Error("the fake desktop script is not an object");
  auto d = std::make_shared<FakeDesktop>();
  d->s_ = std::move(script);
  return d;
}

base::Result<std::shared_ptr<FakeDesktop>> FakeDesktop::from_file(const std::string& path) {
  std::ifstream f(path);
  if (!f) return base::make_error("cannot read {}", path);
  std::stringstream ss;
  ss << f.rdbuf();
  // Parse errors are turned into a failed result, so callers have a single way to check for
  // failure.
  try {
    return from_json(json::parse(ss.str()));
  } catch (const json::exception& e) {
    return base::make_error("fake desktop script: {}", e.what());
  }
}

// The pointer leads into `s_` itself, so writing through it changes the script. An element marked
// `gone` is treated as if it had been destroyed, though its entry stays.
json* FakeDesktop::elem(ElemId e) {
  auto it = s_["elements"].find(std::to_string(e));
  if (it == s_["elements"].end() || it->value("gone", false)) return nullptr;
  return &*it;
}

void FakeDesktop::note(json entry) {
  journal_.push_back(entry);
  // With a `journal` path in the script each entry is also appended to that file as one line. The
  // file is closed every time, so the entries survive the sudden exit in perform().
  if (auto p = str(s_, "journal")) {
    std::ofstream f(*p, std::ios::app);
    f << entry.dump() << "\n";
  }
}

std::vector<json> FakeDesktop::journal() const { return journal_; }

// Both permissions are granted unless the script says otherwise.
bool FakeDesktop::accessibility_trusted() { return s_.value("trusted", true); }
bool FakeDesktop::screen_capture_allowed() { return s_.value("capture_allowed", true); }

std::vector<ElemId> FakeDesktop::ax_windows(std::int32_t pid) {
  std::vector<ElemId> out;
  auto it = s_["ax_windows"].find(std::to_string(pid));
  if (it != s_["ax_windows"].end())
    for (auto& v : *it) out.push_back(v.get<ElemId>());
  return out;
}
ElemId FakeDesktop::focused_window(std::int32_t pid) { return id_in(s_, "focused_window", pid); }
ElemId FakeDesktop::focused_element(std::int32_t pid) { return id_in(s_, "focused_element", pid); }
ElemId FakeDesktop::menu_bar(std::int32_t pid) { return id_in(s_, "menu_bar", pid); }

std::optional<std::uint32_t> FakeDesktop::window_number(ElemId e) {
  json* j = elem(e);
  if (!j || !j->contains("window_number")) return std::nullopt;
  return (*j)["window_number"].get<std::uint32_t>();
}

std::optional<Attrs> FakeDesktop::attributes(ElemId e) {
  json* j = elem(e);
  if (!j) return std::nullopt;
  Attrs a;
  a.role = j->value("role", "");
  a.subrole = str(*j, "subrole");
  a.title = str(*j, "title");
  a.description = str(*j, "description");
  a.placeholder = str(*j, "placeholder");
  // Numbers are turned into text and flagged, so a checkbox value of 1 becomes "1" with
  // `value_is_number` set. Booleans and null leave the value unset.
  if (j->contains("value")) {
    const json& v = (*j)["value"];
    if (v.is_string()) a.value = v.get<std::string>();
    else if (v.is_number_integer()) a.value = std::to_string(v.get<std::int64_t>()), a.value_is_number = true;
    else if (v.is_number()) a.value = json(v.get<double>()).dump(), a.value_is_number = true;
  }
  a.enabled = j->value("enabled", true);
  a.focused = j->value("focused", false);
  a.selected = j->value("selected", false);
  if (j->contains("frame")) a.frame = rect_of((*j)["frame"]);
  if (j->contains("children"))
    for (auto& c : (*j)["children"]) a.children.push_back(c.get<ElemId>());
  return a;
}

ElemId FakeDesktop::parent(ElemId e) {
  json* j = elem(e);
  return j ? j->value("parent", ElemId{0}) : 0;
}

// Selected and focused always have an answer for a live element, false by default. Other names,
// and AXValue when the element has no `value`, are looked up in its `attrs`.
std::optional<json> FakeDesktop::get(ElemId e, const std::string& attr) {
  json* j = elem(e);
  if (!j) return std::nullopt;
  if (attr == "AXValue" && j->contains("value")) return (*j)["value"];
  if (attr == "AXSelected") return json(j->value("selected", false));
  if (attr == "AXFocused") return json(j->value("focused", false));
  if (j->contains("attrs") && (*j)["attrs"].contains(attr)) return (*j)["attrs"][attr];
  return std::nullopt;
}

// Nothing can be set unless the element lists it.
bool FakeDesktop::settable(ElemId e, const std::string& attr) {
  json* j = elem(e);
  if (!j || !j->contains("settable")) return false;
  for (auto& a : (*j)["settable"])
    if (a == attr) return true;
  return false;
}

int FakeDesktop::set(ElemId e, const std::string& attr, const json& value) {
  json* j = elem(e);
  if (!j) return kAxInvalidElement;
  // Focus needs no `settable` entry and leaves no journal entry; the `focused_element` table and
  // the flags of other elements stay as they are.
  if (attr == "AXFocused") {
    (*j)["focused"] = value;
    return 0;
  }
  // Refused before note(), so the journal holds only the changes that were made.
  if (!settable(e, attr)) return kAxFailure;
  note({{"set", attr}, {"element", e}, {"value", value}});
  // Selected text is appended, as if the cursor stood at the end: "hi" and then a line break leave
  // "hi\n". Names without a case of their own go to `attrs`, where get() finds them.
  if (attr == "AXValue") (*j)["value"] = value;
  else if (attr == "AXSelected") (*j)["selected"] = value;
  else if (attr == "AXSelectedText") (*j)["value"] = (*j).value("value", std::string()) + value.get<std::string>();
  else (*j)["attrs"][attr] = value;
  return 0;
}

// Names are added to `out` without clearing it first.
int FakeDesktop::action_names(ElemId e, std::vector<std::string>& out) {
  json* j = elem(e);
  if (!j) return kAxInvalidElement;
  if (j->contains("actions"))
    for (auto& a : (*j)["actions"]) out.push_back(a.get<std::string>());
  return 0;
}

int FakeDesktop::perform(ElemId e, const std::string& action) {
  // Ends the process on the spot, without cleanup and before the action is noted, to play a helper
  // that dies in the middle of one.
  if (auto t = str(s_, "exit_on_action"); t && *t == action) ::_exit(9);
  json* j = elem(e);
  if (!j) return kAxInvalidElement;
  // The action is not compared with the element's `actions`; a caller that cares must ask
  // action_names() first.
  note({{"perform", action}, {"element", e}});
  return 0;
}

// Where frames overlap, the last match wins, and keys are visited in text order, so "10" comes
// before "4". Right and bottom edges are outside: a frame at x 10 with width 60 covers 10 up to,
// but not including, 70.
ElemId FakeDesktop::element_at_point(std::int32_t pid, double x, double y) {
  ElemId best = 0;
  for (auto& [k, v] : s_["elements"].items()) {
    if (v.value("pid", 0) != pid || !v.contains("frame")) continue;
    auto r = rect_of(v["frame"]);
    if (r && x >= r->x && x < r->x + r->w && y >= r->y && y < r->y + r->h) best = std::stoull(k);
  }
  return best;
}

// Windows are returned in script order, with defaults for what an entry leaves out; missing bounds
// become an empty rectangle.
std::vector<WindowInfo> FakeDesktop::on_screen_windows() {
  std::vector<WindowInfo> out;
  for (auto& w : s_["windows"]) {
    WindowInfo i;
    i.owner_name = w.value("owner_name", "");
    i.number = w.value("number", 0u);
    i.owner_pid = w.value("owner_pid", 0);
    i.layer = w.value("layer", 0);
    i.alpha = w.value("alpha", 1.0);
    i.bounds = rect_of(w["bounds"]).value_or(Rect{});
    i.name = w.value("name", "");
    out.push_back(i);
  }
  return out;
}

std::optional<BundleInfo> FakeDesktop::app_info_of_pid(std::int32_t pid) {
  for (auto& a : s_["apps"])
    if (a.value("pid", 0) == pid) {
      BundleInfo b;
      b.bundle_id = a.value("bundle_id", "");
      if (a.contains("names"))
        for (auto& n : a["names"]) b.names.push_back(n.get<std::string>());
      return b;
    }
  return std::nullopt;
}

std::vector<InstalledApp> FakeDesktop::installed_apps() {
  std::vector<InstalledApp> out;
  if (s_.contains("installed"))
    for (auto& a : s_["installed"]) out.push_back({a.value("bundle_id", ""), a.value("name", ""), a.value("stem", "")});
  return out;
}

// Succeeds for any id, but no app or window appears: one that should be found afterwards must
// already be in the script.
base::Result<void> FakeDesktop::open_app(const std::string& bundle_id) {
  note({{"open", bundle_id}});
  return base::ok();
}

std::int32_t FakeDesktop::frontmost_pid() {
  for (auto& a : s_["apps"])
    if (a.value("front", false)) return a.value("pid", 0);
  return 0;
}

void FakeDesktop::activate(std::int32_t pid, ElemId window) {
  // Noted before the refusal below, so a test can see that the attempt was made even when the app
  // stays behind.
  note({{"activate", pid}});
  if (s_.value("refuse_front", false)) return;
  // Clears the flag on all other apps, so a pid that the script doesn't list leaves none in front.
  for (auto& a : s_["apps"]) a["front"] = a.value("pid", 0) == pid;
}

base::Result<Shot> FakeDesktop::capture(std::uint32_t window) {
  auto it = s_["captures"].find(std::to_string(window));
  if (it == s_["captures"].end()) return base::Error("no picture of that window");
  Pixels p;
  p.width = (*it)[0].get<int>();
  p.height = (*it)[1].get<int>();
  // An optional third number shifts the red and blue values, so two captures of the same size can
  // differ.
  int seed = it->size() > 2 ? (*it)[2].get<int>() : 0;
  // Three bytes a pixel; the cast comes first so that the product is computed in the wider type.
  p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      auto* px = &p.rgb[(static_cast<std::size_t>(y) * p.width + x) * 3];
      // The cast keeps the low eight bits, so the pattern repeats every 256 pixels: x = 300 with
      // seed 0 gives 44.
      px[0] = static_cast<std::uint8_t>(x + seed);
      px[1] = static_cast<std::uint8_t>(y);
      px[2] = static_cast<std::uint8_t>((x ^ y) + seed);
    }
  return Shot{std::move(p), std::nullopt, {}};
}

// Records the event and nothing more: a posted key changes no value in the script. The `event` key
// marks these entries, and of the text only its length is kept.
void FakeDesktop::post(const Event& ev, std::int32_t pid, bool foreground) {
  json e = {{"event", static_cast<int>(ev.kind)}, {"pid", pid}, {"foreground", foreground}, {"x", ev.x}, {"y", ev.y},
            {"button", ev.button}, {"click_state", ev.click_state}, {"key_code", ev.key_code}, {"flags", ev.flags},
            {"units", ev.text.size()}};
  note(e);
}

std::optional<std::string> FakeDesktop::no_background_input() { return str(s_, "no_background_input"); }

// Fixed by the script and not moved by sleep(), so the person stays equally idle or active through
// a wait.
double FakeDesktop::idle_seconds() { return s_.value("idle", 10.0); }

// Only the text is kept, in the script and not in the journal.
void FakeDesktop::show_status(const std::string& text, const std::string& button) {
  std::lock_guard l(m_);
  s_["status"] = text;
}
void FakeDesktop::hide_status() {
  std::lock_guard l(m_);
  s_["status"] = nullptr;
}
void FakeDesktop::show_highlight(const Rect& r) { note({{"highlight", {r.x, r.y, r.w, r.h}}}); }
void FakeDesktop::hide_highlight() {}

// Starts well above zero, so subtracting a timeout from it stays positive.
std::chrono::steady_clock::time_point FakeDesktop::now() {
  return std::chrono::steady_clock::time_point(std::chrono::hours(1000)) + slept_;
}
void FakeDesktop::sleep(std::chrono::milliseconds d) { slept_ += d; }
// Moves together with now(), but in whole seconds: 1500 ms of sleep adds 1.
std::uint64_t FakeDesktop::unix_seconds() {
  return s_.value("unix", std::uint64_t{1'800'000'000}) +
         static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(slept_).count());
}

}  // namespace runner::computer
