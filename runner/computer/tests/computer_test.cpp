// The helper's logic against the scripted desktop, in process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "runner/computer/helper.h"
#include "runner/computer/keys.h"
#include "runner/computer/outline.h"
#include "runner/computer/tests/fake_desktop.h"
#include "runner/computer/ui.h"
#include "testing/support/support.h"

namespace runner::computer {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Each row pairs a key string with either the chords it must give, in order, or the exact error
// text. Spaces separate chords and plus signs join modifiers to a key, so `cmd+a delete` gives two
// chords, the second with no flags. The `down` rows show that the arrow carries the fn flag
// unasked.
TEST(Keys, CombinationsAndTheirErrors) {
  struct Case {
    const char* text;
    // Flags first, then key code; left empty in the rows that expect an error.
    std::vector<std::pair<std::uint64_t, std::uint16_t>> want;
    // Null means the text must parse.
    const char* error;
  } cases[] = {
      {"cmd+a delete", {{keys::kCommand, 0}, {0, 51}}, nullptr},
      {"down", {{keys::kSecondaryFn, 125}}, nullptr},
      {"shift+down", {{keys::kSecondaryFn | keys::kShift, 125}}, nullptr},
      {"fn+f1", {{keys::kSecondaryFn, 122}}, nullptr},
      {"shift+tab", {{keys::kShift, 48}}, nullptr},
      {"CMD+L", {{keys::kCommand, 37}}, nullptr},
      {"cmd+", {}, "missing key in `cmd+`"},
      {"+", {}, "missing key in `+`"},
      {"hyper+a", {}, "unknown modifier `hyper` in `hyper+a` (cmd, shift, ctrl, alt, fn)"},
      {"cmd+hello", {}, "unknown key `hello`; use computer_type for text"},
      {"  \t", {}, "`keys` is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = keys::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // This has to stop the test on a mismatch, because the loop below indexes the result by the
    // length of `want`.
    ASSERT_EQ(r->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*r)[i].flags, c.want[i].first);
      EXPECT_EQ((*r)[i].key_code, c.want[i].second);
    }
  }
  auto z = keys::parse("cmd+z");
  ASSERT_TRUE(z);
  // The menu character is upper case although the text had a small z.
  EXPECT_EQ((*z)[0].menu_char, U'Z');
  EXPECT_TRUE(keys::is_system_shortcut((*keys::parse("cmd+tab"))[0]));
  EXPECT_TRUE(keys::is_system_shortcut((*keys::parse("ctrl+left"))[0]));
  EXPECT_FALSE(keys::is_system_shortcut((*keys::parse("cmd+a"))[0]));
}

TEST(Outline, QuotedTextsCannotForgeLabels) {
  // A title ending in a backslash would otherwise escape the closing quote.
  EXPECT_EQ(quote_text("evil\\"), "evil\\\\");
  // The backslash and the quote are escaped separately, so the quote stays escaped and `[3]`
  // remains inside the quoted text instead of reading as an element number.
  EXPECT_EQ(quote_text("a\\\" [3]"), "a\\\\\\\" [3]");
  // An inner line break becomes a backslash and an n, which keeps each element on one line; the
  // trailing carriage return is trimmed.
  EXPECT_EQ(quote_text("two\nlines\r"), "two\\nlines");
  EXPECT_EQ(quote_text("  say \"hi\"  "), "say \\\"hi\\\"");
  std::string long_title(250, 'x');
  // 250 characters are over the limit, so 200 stay and the ellipsis marks the cut.
  EXPECT_EQ(quote_text(long_title), std::string(200, 'x') + "…");
  // A cut never leaves half of an escape before the closing quote.
  std::string slashes(199, 'x');
  // Three backslashes after 199 x's become six once escaped, so a plain cut at 200 would keep just
  // one of them, and that one would escape the closing quote.
  slashes += "\\\\\\";
  std::string cut = quote_text(slashes);
  std::size_t end = cut.rfind("…"), run = 0;
  while (run < end && cut[end - 1 - run] == '\\') ++run;
  // `run` counts the backslashes directly before the ellipsis; an even count means that every one
  // has its partner.
  EXPECT_EQ(run % 2, 0u) << cut;
  // Three line breaks in a row shrink to two, and the carriage returns disappear.
  EXPECT_EQ(compact_multiline("a\r\n\r\n\r\nb"), "a\\n\\nb");
  std::string big(1000, 'y');
  // Long values keep both ends: of 1000 characters the first 120 and the last 260 remain.
  EXPECT_EQ(compact_multiline(big), std::string(120, 'y') + " … " + std::string(260, 'y'));
  // The subrole names the element when there is one, which is how a password field is told from a
  // plain text field.
  EXPECT_EQ(short_role("AXTextField", std::string("AXSecureTextField")), "securetextfield");
  EXPECT_EQ(short_role("AXButton", std::nullopt), "button");
}

// The base script that most tests copy and change. Process 101 owns window 11, which is element 1,
// 800 points wide but captured at 1600 pixels. Only element 4 has a `pid`, so it is the only one
// the fake's hit test can find for that process.
json tree_script() {
  return json::parse(R"({
    "apps": [{"pid": 101, "bundle_id": "com.example.notes", "names": ["Notes"], "front": false}],
    "windows": [{"owner_pid": 101, "number": 11, "owner_name": "Notes", "bounds": [0, 0, 800, 600]}],
    "ax_windows": {"101": [1]},
    "focused_element": {"101": 5},
    "captures": {"11": [1600, 1200]},
    "elements": {
      "1": {"role": "AXWindow", "title": "Doc", "frame": [0, 0, 800, 600], "children": [2, 3, 8, 9], "window_number": 11},
      "2": {"role": "AXGroup", "frame": [0, 0, 800, 600], "children": [4, 5]},
      "3": {"role": "AXButton", "title": "Off", "frame": [900, 900, 10, 10], "children": [10]},
      "4": {"role": "AXButton", "title": "Save", "description": "Save", "frame": [10, 10, 60, 20],
            "actions": ["AXPress"], "pid": 101, "parent": 2},
      "5": {"role": "AXTextField", "value": "", "placeholder": "Search", "focused": true,
            "frame": [100, 10, 200, 20], "settable": ["AXSelectedText", "AXValue"]},
      "8": {"role": "AXCheckBox", "title": "Wrap", "value": 1, "frame": [10, 40, 20, 20]},
      "9": {"role": "AXStaticText", "value": "Hello", "frame": [0, 0, 0, 0], "children": [11]},
      "10": {"role": "AXButton", "title": "Hidden child"},
      "11": {"role": "AXTextField", "subrole": "AXSecureTextField", "value": "secret", "frame": [10, 70, 90, 20]}
    }})");
}

// Each test gets a new fixture and so an empty state table, which is why state ids start at s1 in
// every test.
class Helper : public ::testing::Test {
 protected:
  void SetUp() override { use(tree_script()); }
  // Replaces the whole desktop, so the journal starts empty again, while `t_` keeps the states
  // already taken. `fake_` points to the same object the helper is given, so a test can read the
  // journal and the changed script afterwards.
  void use(json script) {
    fake_ = *FakeDesktop::from_json(std::move(script));
    set_desktop(fake_);
  }
  // Sends one tool request the way a client would. A refusal comes back as a failed result, but
  // some answers, such as a stale state, are successful results with an `error` field, so tests
  // must check the right one.
  base::Result<json> tool(const std::string& name, json args, const std::string& session = "s") {
    // `args` must be a JSON object; an `app` given by the test is kept, otherwise Notes is used.
    args["app"] = args.value("app", "com.example.notes");
    return handle_request(t_, {{"op", "tool"}, {"tool", name}, {"args", args}, {"session", session}});
  }
  StateTable t_;
  std::shared_ptr<FakeDesktop> fake_;
};

// An outline of the window alone says why, so nobody takes it for an empty
// window: nothing on the accessibility bus, or nothing shown inside it.
TEST_F(Helper, AnOutlineOfTheWindowAloneSaysWhy) {
  // The children replace those of the window element. In the second row element 3 lies at 900,900,
  // outside the 800 by 600 window, and element 6 has no size; the child of element 3 isn't
  // counted, hence 2.
  struct Case {
    std::vector<int> children;
    const char* reason;
  } cases[] = {
      {{}, "(the window lists no elements on the accessibility bus; use the screenshot and x/y coordinates)\n"},
      {{3, 6},
       "(none of the window's 2 elements is shown inside its bounds; use the screenshot and x/y coordinates)\n"},
  };
  for (const auto& c : cases) {
    // A fresh script for every row, so that one row's children don't carry over to the next.
    json script = tree_script();
    script["elements"]["1"]["children"] = c.children;
    script["elements"]["6"] = {{"role", "AXGroup"}, {"frame", {10, 10, 0, 0}}};
    use(script);
    auto r = tool("computer_get_state", {{"screenshot", false}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["tree"].get<std::string>(), std::string("window \"Doc\" [1]\n") + c.reason);
  }
}

// The numbers in brackets are places in the outline, not script ids: script element 4 is [2] and
// element 11 is [5]. The button's description equals its title and is not repeated, and the value
// of the secure field never appears.
TEST_F(Helper, OutlineLinesAndNumbers) {
  auto r = tool("computer_get_state", json::object());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["state_id"], "s1");
  // The off-window button and its child are left out; the group adds no line
  // and no indent; the zero-sized static text passes its child through.
  EXPECT_EQ((*r)["tree"].get<std::string>(),
            "window \"Doc\" [1]\n"
            "  button \"Save\" [2]\n"
            "  textfield value=\"\" placeholder=\"Search\" focused [3]\n"
            "  checkbox \"Wrap\" checked [4]\n"
            "  securetextfield [5]\n");
  // The window's own line counts too.
  EXPECT_EQ((*r)["elements"], 5);
  EXPECT_EQ((*r)["window"]["id"], 11);
  // 1600 px wide for an 800-point window, shrunk to 1280.
  EXPECT_EQ((*r)["screenshot"]["width"], 1280);
  // The height shrinks by the same factor: 1200 * 1280 / 1600 = 960.
  EXPECT_EQ((*r)["screenshot"]["height"], 960);
  // Screenshot pixels per point, 1280 / 800, the factor between a place in the picture and a place
  // in the window.
  EXPECT_EQ((*r)["screenshot"]["scale"], 1.6);
  EXPECT_EQ((*r)["images"][0]["mime_type"], "image/jpeg");
  // Each call takes a new state, even when nothing on the desktop has changed.
  auto again = tool("computer_get_state", {{"screenshot", false}});
  EXPECT_EQ((*again)["state_id"], "s2");
  EXPECT_FALSE(again->contains("images"));
}

TEST_F(Helper, StaleStateIsAnsweredWithTheCurrentOne) {
  ASSERT_TRUE(tool("computer_get_state", json::object()));
  // Only s1 exists, so s9 can't match. The answer is a successful result that already carries the
  // fresh state s2, so the caller can retry without asking for it.
  auto r = tool("computer_click", {{"element", 2}, {"state_id", "s9"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"], "stale_state");
  EXPECT_EQ((*r)["state_id"], "s2");
  EXPECT_TRUE(fake_->journal().empty()) << "nothing may be done on a stale state";
  // The same click goes through once it names s2; without `return_state` the answer holds nothing
  // but `done`.
  auto ok = tool("computer_click", {{"element", 2}, {"state_id", "s2"}, {"return_state", false}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, json({{"done", "performed AXPress on"}}));
  // No `state_id` is given, so the number is looked up in the latest state. That is still s2,
  // because the click before took no new one.
  auto gone = tool("computer_click", {{"element", 42}});
  ASSERT_TRUE(gone);
  EXPECT_THAT((*gone)["message"].get<std::string>(), HasSubstr("element 42 is not in state s2"));
}

TEST_F(Helper, StepsStopAtTheFirstFailure) {
  ASSERT_TRUE(tool("computer_get_state", json::object()));
  // Element 3 is the text field and takes the text; element 2 is the button, which offers only
  // AXPress, so the second step fails and the wait is never reached.
  json steps = json::array({{{"tool", "computer_type"}, {"args", {{"element", 3}, {"text", "hi"}}}},
                            {{"tool", "computer_action"}, {"args", {{"element", 2}, {"action", "AXShowMenu"}}}},
                            {{"tool", "computer_wait"}, {"args", {{"ms", 20000}}}}});
  auto r = tool("computer_steps", {{"steps", steps}});
  ASSERT_TRUE(r) << r.error().message();
  // Only the finished step is listed; the failure is reported apart from it, with steps counted
  // from 1.
  EXPECT_EQ((*r)["steps"].size(), 1u);
  EXPECT_EQ((*r)["step_error"], "step 2 (computer_action): element 2 doesn't support AXShowMenu; it supports: AXPress");
  // An unknown tool fails the whole request, unlike a step that fails while running, which still
  // gives a result.
  auto bad = tool("computer_steps", {{"steps", json::array({{{"tool", "computer_drag"}}})}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("step 1: `tool` must be one of computer_click"));
  // Eight entries are one too many. They are bare numbers, yet the error is about the count, so
  // the count is checked before the entries.
  auto many = tool("computer_steps", {{"steps", json::array({1, 2, 3, 4, 5, 6, 7, 8})}});
  EXPECT_EQ(many.error().message(), "`steps` takes 1 to 7 actions");
  auto wait = tool("computer_steps", {{"steps", json::array({{{"tool", "computer_wait"}, {"args", {{"ms", 20000}}}}})}});
  ASSERT_TRUE(wait);
  // The 20000 ms asked for are cut to 10000.
  EXPECT_EQ((*wait)["steps"][0], "waited 10000ms");
}

TEST_F(Helper, ForegroundWaitsForThePerson) {
  json s = tree_script();
  // The fake reports this same idle time however long the helper waits, so the wait can only run
  // out.
  s["idle"] = 0.1;  // the person keeps typing
  use(s);
  ASSERT_TRUE(tool("computer_get_state", json::object()));
  auto before = fake_->slept();
  auto r = tool("computer_key", {{"keys", "return"}, {"foreground", true}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("person_active:"));
  // Measured on the fake's clock, which moves only through sleep(), so the limits don't depend on
  // the speed of the machine.
  EXPECT_GE(fake_->slept() - before, std::chrono::seconds(6));
  EXPECT_LT(fake_->slept() - before, std::chrono::milliseconds(6600));
  // The person is still active here, but the answer names the shortcut: that check comes before
  // the wait.
  auto sc = tool("computer_key", {{"keys", "cmd+tab"}, {"foreground", true}});
  EXPECT_THAT(sc.error().message(), HasSubstr("system_shortcut:"));
}

TEST_F(Helper, UnknownOpsAndApps) {
  EXPECT_EQ(handle_request(t_, json::object()).error().message(), "unknown op ``");
  // A request that isn't an object is answered like one without an `op`.
  EXPECT_EQ(handle_request(t_, 42).error().message(), "unknown op ``");
  auto r = tool("computer_get_state", {{"app", "Nope"}});
  EXPECT_THAT(r.error().message(), HasSubstr("`Nope` is not running with a window"));
  // Names match without regard to case or surrounding spaces.
  auto byname = tool("computer_get_state", {{"app", "  notes "}});
  EXPECT_TRUE(byname);
  auto apps = handle_request(t_, {{"op", "list_apps"}});
  ASSERT_TRUE(apps);
  EXPECT_EQ((*apps)["apps"][0]["windows"][0]["id"], 11);
}

TEST_F(Helper, AnAppThatNeverShowsAWindowIsGivenTenSeconds) {
  auto before = fake_->slept();
  // The fake accepts any bundle id but adds no window for it, so the helper waits out its whole
  // limit.
  auto r = handle_request(t_, {{"op", "tool"}, {"tool", "computer_open_app"}, {"args", {{"bundle_id", "com.example.slow"}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "com.example.slow started but shows no window yet; call computer_list_apps again shortly");
  EXPECT_GT(fake_->slept() - before, std::chrono::seconds(10));
  EXPECT_LT(fake_->slept() - before, std::chrono::milliseconds(10500));
  // Notes already has a window in the script; the id matches in any case, and the answer uses the
  // app's name.
  auto opened = handle_request(t_, {{"op", "tool"}, {"tool", "computer_open_app"}, {"args", {{"bundle_id", "COM.EXAMPLE.NOTES"}}}});
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ((*opened)["done"], "opened Notes");
}

// Where no key reaches an app in the background, `submit` is sent another
// way or said not to be, and nothing is posted for it.
TEST_F(Helper, BackgroundSubmitIsSentOrSaidNotSent) {
  json s = tree_script();
  // The text is the reason the desktop gives; its presence alone turns background keys off.
  s["no_background_input"] = "no background keys here";
  s["elements"]["6"] = {{"role", "AXTextArea"}, {"value", ""}, {"frame", {10, 100, 300, 200}},
                        {"settable", {"AXSelectedText"}}};
  // This field offers an `activate` action, which can stand in for the return key; element 5 has
  // no action at all.
  s["elements"]["7"] = {{"role", "AXTextField"}, {"value", ""}, {"frame", {10, 320, 300, 20}},
                        {"settable", {"AXSelectedText"}}, {"actions", {"activate"}}};
  // The added elements must hang under the group, or the outline would not reach them and they
  // would get no number.
  s["elements"]["2"]["children"] = {4, 5, 6, 7};
  // One row for each way out: a text area takes a line break, a field with an action is activated,
  // and a field with neither is reported as not submitted.
  struct Case {
    int element;
    const char* done;
    const char* value;
  } cases[] = {
      {6, "inserted the text at the cursor (accessibility) and pressed return (a line break, through accessibility)",
       "hi\n"},
      {7, "inserted the text at the cursor (accessibility) and pressed return (the field's activate action)", "hi"},
      {5, "inserted the text at the cursor (accessibility); return was NOT pressed", "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    use(s);
    auto st = tool("computer_get_state", {{"screenshot", false}});
    ASSERT_TRUE(st);
    // The tool takes outline numbers, so the script id is searched for in the stored state; index
    // 1 is element 2. Zero means the element is not in the outline.
    std::int64_t n = 0;
    for (std::size_t i = 0; i < t_.states.begin()->second.elems.size(); ++i)
      if (t_.states.begin()->second.elems[i].element == static_cast<ElemId>(c.element)) n = static_cast<std::int64_t>(i) + 1;
    ASSERT_GT(n, 0) << (*st)["tree"];
    auto r = tool("computer_type", {{"element", n}, {"text", "hi"}, {"submit", true}, {"return_state", false}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT((*r)["done"].get<std::string>(), HasSubstr(c.done));
    // Read back from the fake's script, where inserted text is appended to the value.
    EXPECT_EQ(fake_->script()["elements"][std::to_string(c.element)]["value"], c.value);
    for (const auto& j : fake_->journal()) EXPECT_FALSE(j.contains("event")) << "a key was posted: " << j.dump();
  }
}

// Our own foreground pointer goes through the overlay to the app, and the
// overlay takes the person's input again after.
TEST_F(Helper, ForegroundInputPassesThroughTheOverlay) {
  json s = tree_script();
  s["apps"][0]["front"] = true;
  use(s);
  ASSERT_TRUE(tool("computer_get_state", json::object()));
  auto r = tool("computer_click", {{"element", 2}, {"foreground", true}, {"return_state", false}});
  ASSERT_TRUE(r) << r.error().message();
  // Events in a row count as one entry, so the check doesn't depend on how many a click posts. An
  // event after the overlay is back would add a fourth entry and fail.
  std::vector<std::string> order;
  for (const auto& j : fake_->journal()) {
    if (j.contains("overlay_passes_input")) order.push_back(j["overlay_passes_input"] ? "through" : "back");
    else if (j.contains("event") && (order.empty() || order.back() != "event")) order.push_back("event");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"through", "event", "back"}));
}

// The Stop records of one process: loaded once from the runner home.
class StopRecords : public Helper {
 protected:
  // The home directory must be set before the first test of the suite runs, since the records are
  // loaded just once; the tests therefore share one file and one table.
  static void SetUpTestSuite() {
    dir_ = new corvane_testing::TempDir("computer-stops");
    env_ = new corvane_testing::ScopedEnv("TAVIK_HOME", dir_->path().string());
  }
  static void TearDownTestSuite() {
    // The reverse of the order they were made in, so the variable never names a directory already
    // removed.
    delete env_;
    delete dir_;
  }
  // busy() tells the status display whose work is running; the press that follows is recorded
  // under that session and turn.
  void press(const std::string& session, const std::optional<std::string>& turn) {
    ui::attach();
    ui::busy("agent", "Notes", session, turn, std::nullopt);
    fake_->press_stop();
  }
  // A missing or broken file gives a discarded value instead of an exception, and contains() is
  // false on it.
  json file() {
    std::ifstream f(dir_->path() / "computer-stops.json");
    return json::parse(f, nullptr, false);
  }
  static corvane_testing::TempDir* dir_;
  static corvane_testing::ScopedEnv* env_;
};
corvane_testing::TempDir* StopRecords::dir_ = nullptr;
corvane_testing::ScopedEnv* StopRecords::env_ = nullptr;

TEST_F(StopRecords, TurnsAndAgeDecide) {
  press("S", std::string("T"));
  EXPECT_TRUE(file().contains("S"));
  EXPECT_TRUE(ui::stop_recorded("S", std::string("T")));
  EXPECT_TRUE(ui::stop_recorded("S", std::nullopt)) << "no turn to compare: young records hold";
  // Past the age limit that applies when turns can't be compared.
  fake_->sleep(std::chrono::seconds(601));
  EXPECT_TRUE(ui::stop_recorded("S", std::string("T"))) << "known turns have no age limit";
  // Asking is not a pure read: a record that no longer holds is also deleted from the file.
  EXPECT_FALSE(ui::stop_recorded("S", std::string("U")));
  EXPECT_FALSE(file().contains("S")) << "a record of another turn is removed";

  press("N", std::nullopt);
  // The record has no turn, so age decides even when the question names one.
  EXPECT_TRUE(ui::stop_recorded("N", std::string("any")));
  fake_->sleep(std::chrono::seconds(599));
  EXPECT_TRUE(ui::stop_recorded("N", std::nullopt));
  // 599 + 2 = 601 seconds: the record held at 599 and has now expired.
  fake_->sleep(std::chrono::seconds(2));
  EXPECT_FALSE(ui::stop_recorded("N", std::nullopt));
  EXPECT_FALSE(file().contains("N"));

  // A stopped session's tool runs are refused before the app is looked up.
  press("X", std::nullopt);
  auto r = handle_request(t_, {{"op", "tool"}, {"tool", "computer_click"}, {"session", "X"}, {"args", {{"app", "Nope"}}}});
  EXPECT_THAT(r.error().message(), HasSubstr("stopped_by_user:"));
}

TEST_F(StopRecords, AFullTableStartsOver) {
  std::size_t kept = file().is_object() ? file().size() : 0;  // left by the test before
  // Every name is new, so each press adds one record. With one record left over the loop starts at
  // 1 and adds 1024; run alone, it starts at 0 and adds 1025.
  for (std::size_t i = kept; i < 1025; ++i) press("many" + std::to_string(i), std::nullopt);
  EXPECT_EQ(file().size(), 1025u);
  // With 1025 records in the table the next press drops them all before adding its own.
  press("last", std::nullopt);
  EXPECT_EQ(file().size(), 1u);
  EXPECT_TRUE(file().contains("last"));
}

}  // namespace
}  // namespace runner::computer
