/*
 * Writes a tree of accessibility elements as indented, numbered text, and turns such numbers back
 * into elements and rectangles for later actions. `walk_element` adds to the text and to the
 * element list together, so number n is entry n - 1; `element_at` reads a stored state by the same
 * rule. The other functions pick the windows worth listing, build their JSON entries and shorten
 * texts for the outline and for captions.
 */
#include "runner/computer/outline.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/utf8.h"

namespace runner::computer {

using nlohmann::json;

namespace {

// Roles that get a line even without a label; an element of another role needs a label to be
// listed.
constexpr std::string_view kAlwaysListed[] = {
    "AXButton",      "AXSlider",      "AXWindow",       "AXDialog",        "AXDrawer",        "AXSheet",
    "AXTable",       "AXRow",         "AXTab",          "AXTabGroup",      "AXLink",          "AXList",
    "AXMenu",        "AXMenuItem",    "AXMenuButton",   "AXMenuBarItem",   "AXCheckBox",      "AXRadioButton",
    "AXPopUpButton", "AXComboBox",    "AXTextField",    "AXTextArea",      "AXDateField",     "AXColorWell",
    "AXIncrementor", "AXStepper",     "AXToolbar",      "AXOutline",       "AXWebArea",       "AXPopover",
    "AXHeading",     "AXSegmentedControl", "AXDisclosureTriangle"};

bool always_listed(std::string_view role) {
  return std::find(std::begin(kAlwaysListed), std::end(kAlwaysListed), role) != std::end(kAlwaysListed);
}

// One piece of output that is never split when texts are cut short.
struct Unit {
  std::string out;
  // What the piece counts for against the limit in `compact_multiline`: an escaped quote counts 2,
  // a plain character 1 however many bytes it takes.
  std::size_t weight;
};

std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = base::utf8::decode_at(s, i);
    if (!c) {
      // An invalid byte becomes the replacement character, and the index moves on by one so that
      // the loop ends.
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(*c);
    }
  }
  return out;
}

std::string utf8_of(char32_t c) {
  std::string s;
  base::utf8::append(s, c);
  return s;
}

// Backslashes are escaped before quotes, so no text can end in a lone
// backslash that turns the closing quote into part of the text.
Unit escaped(char32_t c) {
  if (c == '\\') return {"\\\\", 2};
  if (c == '"') return {"\\\"", 2};
  return {utf8_of(c), 1};
}

std::string join(const std::vector<Unit>& units) {
  std::string s;
  for (const auto& u : units) s += u.out;
  return s;
}

bool has_text(const std::optional<std::string>& s) { return s && !base::utf8::is_blank(*s); }

}  // namespace

// Only the listed subroles replace the role: a text field with the secure subrole becomes
// "securetextfield", while one with another subrole stays "textfield".
std::string short_role(std::string_view role, const std::optional<std::string>& subrole) {
  static constexpr std::string_view kSub[] = {"AXTabButton",      "AXZoomButton",       "AXSearchField",
                                              "AXCloseButton",    "AXMinimizeButton",   "AXSecureTextField",
                                              "AXFullScreenButton"};
  std::string r(role);
  if (subrole && std::find(std::begin(kSub), std::end(kSub), *subrole) != std::end(kSub)) r = *subrole;
  if (r.rfind("AX", 0) == 0) r.erase(0, 2);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// Holds up to 200 counted characters and adds "…" when more follow. Trimming stops at a line feed,
// so line feeds at the ends are kept.
std::string quote_text(std::string_view text) {
  // Line feeds become "\n" (weight 2, as the two characters they are shown as),
  // carriage returns go, white space at the ends is trimmed.
  std::vector<char32_t> cs;
  for (char32_t c : chars_of(text))
    if (c != '\r') cs.push_back(c);
  std::size_t b = 0, e = cs.size();
  while (b < e && cs[b] != '\n' && base::utf8::is_white_space(cs[b])) ++b;
  while (e > b && cs[e - 1] != '\n' && base::utf8::is_white_space(cs[e - 1])) --e;
  std::vector<Unit> units;
  std::size_t weight = 0;
  bool cut = false;
  for (std::size_t i = b; i < e; ++i) {
    Unit u = cs[i] == '\n' ? Unit{"\\n", 2} : escaped(cs[i]);
    std::size_t w = (cs[i] == '\n') ? 2 : 1;
    // A line feed that does not fit whole is left out: after 199 characters it would make 201, so
    // the text is cut there.
    if (weight + w > 200) {
      cut = true;
      break;
    }
    weight += w;
    units.push_back(std::move(u));
  }
  std::string s = join(units);
  if (cut) s += "…";
  return s;
}

// Puts several lines on one, with a visible \n between them. A run of blank lines shrinks to one:
// a, three blank lines and b come out as a\n\nb.
std::string compact_multiline(std::string_view text) {
  std::string t;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') continue;
    t += text[i];
  }
  std::vector<std::string_view> lines;
  std::size_t s = 0;
  for (std::size_t i = 0; i <= t.size(); ++i)
    if (i == t.size() || t[i] == '\n') {
      lines.push_back(std::string_view(t).substr(s, i - s));
      s = i + 1;
    }
  std::vector<Unit> units;
  bool any = false, gap = false;
  for (auto line : lines) {
    if (base::utf8::is_blank(line)) {
      // Only noted here and written with the next line that has text, so blank lines at the start
      // and end vanish.
      if (any) gap = true;
      continue;
    }
    if (any) {
      units.push_back({"\\n", 2});
      if (gap) units.push_back({"\\n", 2});
    }
    gap = false;
    any = true;
    for (char32_t c : chars_of(base::utf8::trim_end(line))) units.push_back(escaped(c));
  }
  std::size_t total = 0;
  for (const auto& u : units) total += u.weight;
  // Up to 400 stays whole. Beyond that the first 120 and the last 260 are kept: of 500 plain
  // letters, the 120 in the middle go.
  if (total <= 400) return join(units);
  std::string head, tail;
  std::size_t w = 0, i = 0;
  for (; i < units.size() && w + units[i].weight <= 120; ++i) {
    w += units[i].weight;
    head += units[i].out;
  }
  std::size_t j = units.size(), tw = 0;
  // Stopping at `i` keeps the tail from repeating pieces already in the head.
  while (j > i && tw + units[j - 1].weight <= 260) {
    --j;
    tw += units[j].weight;
  }
  for (std::size_t k = j; k < units.size(); ++k) tail += units[k].out;
  return head + " … " + tail;
}

// Visits an element before its children. `depth` counts every level of the tree and `indent` only
// listed ancestors, so a button in an unlisted group is indented as if the group were not there.
void walk_element(Desktop& d, OutlineWalk& w, ElemId e, int depth, int indent) {
  if (w.visited >= kMaxVisited || depth > kMaxDepth) {
    w.truncated = true;
    return;
  }
  ++w.visited;
  auto a = d.attributes(e);
  // An element that cannot be read is left out with everything below it, and the outline is not
  // marked as truncated.
  if (!a) return;
  bool pass_through = false;
  if (a->frame) {
    const Rect& f = *a->frame;
    if (f.w > 0 && f.h > 0) {
      if (w.window_frame) {
        const Rect& r = *w.window_frame;
        // Frames that merely touch do not overlap. An element wholly outside the window is dropped
        // together with its children.
        bool overlap = f.x + f.w > r.x && r.x + r.w > f.x && f.y + f.h > r.y && r.y + r.h > f.y;
        if (!overlap) return;
      }
    } else {
      // An element without area gets no line, but its children are still walked at the same
      // indent.
      pass_through = true;
    }
  }
  bool is_static = a->role == "AXStaticText";
  std::optional<std::string> title = has_text(a->title) ? a->title : std::nullopt;
  std::optional<std::string> desc = has_text(a->description) ? a->description : std::nullopt;
  std::optional<std::string> placeholder = has_text(a->placeholder) ? a->placeholder : std::nullopt;
  std::optional<std::string> label;
  if (is_static) {
    if (has_text(a->value)) label = a->value;
  } else {
    label = title ? title : desc;
  }
  bool listed = !pass_through && (always_listed(a->role) || label);
  if (listed) {
    // Checked before a line is built, so lines are never cut; the last one may carry the text past
    // `kMaxOutlineBytes`.
    if (w.elems.size() >= w.limit || w.text.size() >= kMaxOutlineBytes) {
      w.truncated = true;
      return;
    }
    std::string line(static_cast<std::size_t>(indent) * 2, ' ');
    line += short_role(a->role, a->subrole);
    if (label && !is_static) line += " \"" + quote_text(*label) + "\"";
    // The value of a secure text field is kept out of the outline.
    bool secure = a->subrole && *a->subrole == "AXSecureTextField";
    if (a->value && !secure) {
      const std::string& v = *a->value;
      if (a->role == "AXCheckBox" || a->role == "AXRadioButton") {
        if (v == "1") line += " checked";
      } else if (is_static) {
        if (label) line += " \"" + quote_text(v) + "\"";
      } else if (label && v == *label) {
      } else if (v.empty()) {
        // An empty value is worth showing only where text can be typed; for other roles it is left
        // out.
        if (a->role == "AXTextField" || a->role == "AXTextArea" || a->role == "AXComboBox") line += " value=\"\"";
      } else {
        line += " value=\"" + (a->role == "AXTextArea" ? compact_multiline(v) : quote_text(v)) + "\"";
      }
    }
    if (placeholder && a->value && a->value->empty()) line += " placeholder=\"" + quote_text(*placeholder) + "\"";
    if (title && desc && *title != *desc && !is_static) line += " desc=\"" + quote_text(*desc) + "\"";
    if (!a->enabled) line += " disabled";
    if (a->focused && w.focused != 0 && w.focused == e) line += " focused";
    if (a->selected) line += " selected";
    // The number is taken before the element is added below, so the first one is [1] at index 0.
    // The two steps must stay together.
    line += fmt::format(" [{}]\n", w.elems.size() + 1);
    w.text += line;
    w.elems.push_back({a->frame, e});
  }
  for (ElemId c : a->children) {
    if (c == 0) continue;
    walk_element(d, w, c, depth + 1, listed ? indent + 1 : indent);
    // `truncated` alone does not end the loop: one branch that is too deep sets it while its
    // siblings may still fit. Only a full list or text stops here.
    if (w.truncated && (w.elems.size() >= w.limit || w.text.size() >= kMaxOutlineBytes)) break;
  }
}

// Takes whole numbers from 0 up. Negative and fractional ones, 3.0 included, give nothing, and
// values beyond the signed range are clamped to its maximum.
std::optional<std::int64_t> uint_member(const json& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  return std::nullopt;
}

base::Result<ElemRef> element_at(const StateTable& t, const std::string& session, const AppInfo& app,
                                 std::int64_t number) {
  const State* s = find_state(t, session, app);
  if (!s) return base::Error("no state for this app yet; call computer_get_state first");
  // Numbers start at 1, so 0 is refused too. `tool_op` looks for the "stale_state" prefix to
  // answer with a new state, so the wording must keep it.
  if (number <= 0 || static_cast<std::uint64_t>(number) > s->elems.size())
    return base::make_error("stale_state: element {} is not in state {}", number, s->state_id);
  const Elem& e = s->elems[static_cast<std::size_t>(number - 1)];
  return ElemRef{e.element, e.frame};
}

// `element` takes precedence over a point: with a number that is not in the state the result is
// empty, even if `x` and `y` are given.
std::optional<Rect> target_rect(const StateTable& t, const std::string& session, const AppInfo& app,
                                const json& args) {
  if (auto n = uint_member(args, "element")) {
    auto e = element_at(t, session, app, *n);
    if (!e) return std::nullopt;
    if (e->frame) return e->frame;
    // No frame was stored with the element, so the desktop is asked for the present one.
    auto a = desktop().attributes(e->element);
    if (a && a->frame) return a->frame;
    return std::nullopt;
  }
  if (args.is_object() && args.contains("x") && args.contains("y") && args["x"].is_number() &&
      args["y"].is_number()) {
    auto p = screen_point(t, session, app, args["x"].get<double>(), args["y"].get<double>());
    if (!p) return std::nullopt;
    // A square of 28 centred on the point: (100, 50) gives x 86 to 114 and y 36 to 64.
    return Rect{p->first - 14, p->second - 14, 28, 28};
  }
  return std::nullopt;
}

std::vector<WindowInfo> on_screen_windows() {
  std::vector<WindowInfo> out;
  for (auto& w : desktop().on_screen_windows()) {
    // Keeps visible windows on layer 0 that measure at least 40 each way; a strip of 39 by 500 is
    // dropped.
    if (w.layer != 0 || !(w.alpha > 0) || w.bounds.w < 40 || w.bounds.h < 40) continue;
    out.push_back(std::move(w));
  }
  return out;
}

// Lists only windows that have a number and are also on screen. A window whose title cannot be
// read stays in, with an empty title.
json ax_window_entries(const std::vector<ElemId>& windows, const std::vector<WindowInfo>& on_screen,
                       std::optional<std::uint32_t> focused) {
  json out = json::array();
  for (ElemId w : windows) {
    auto n = desktop().window_number(w);
    if (!n || *n == 0) continue;
    bool seen = std::any_of(on_screen.begin(), on_screen.end(), [&](const WindowInfo& i) { return i.number == *n; });
    if (!seen) continue;
    auto a = desktop().attributes(w);
    out.push_back({{"focused", focused && *focused == *n},
                   {"id", *n},
                   {"title", a && a->title ? *a->title : std::string()}});
  }
  return out;
}

json cg_window_entries(const std::vector<WindowInfo>& on_screen, std::int32_t pid) {
  json out = json::array();
  for (const auto& w : on_screen)
    if (w.owner_pid == pid) out.push_back({{"focused", false}, {"id", w.number}, {"title", ""}});
  return out;
}

// The ellipsis counts towards the 20: a text of 21 characters keeps 19 and gets "…".
std::string shorten_caption(std::string_view text) {
  if (base::utf8::char_count(text) <= 20) return std::string(text);
  return std::string(base::utf8::truncate_chars(text, 19)) + "…";
}

std::string quote_caption(std::string_view text, bool chinese) {
  return chinese ? fmt::format("「{}」", text) : fmt::format("“{}”", text);
}

}  // namespace runner::computer
