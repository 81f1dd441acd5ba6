// The built executable in its helper mode, against the scripted desktop,
// driven through its standard input and output.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/computer/tests/helper_pipe.h"
#include "testing/support/support.h"

namespace {

using nlohmann::json;
using runner::computer::testing::HelperPipe;
using namespace std::chrono_literals;

// The ids tie the parts together: pid 101 owns window 11 and is the "ax_windows" key, and element
// 1 points back to window 11. Element 1 lists no children, which is what yields the note in the
// tree checked below.
const char* kScript = R"({
  "apps": [{"pid": 101, "bundle_id": "com.example.notes", "names": ["Notes"]}],
  "windows": [{"owner_pid": 101, "number": 11, "owner_name": "Notes", "bounds": [0, 0, 800, 600]}],
  "ax_windows": {"101": [1]},
  "elements": {"1": {"role": "AXWindow", "title": "Doc", "frame": [0, 0, 800, 600], "window_number": 11}}
})";

// A line nested 200,000 deep is answered with an error, not a crash.
TEST(HelperProcess, ALineNestedTooDeepIsRefused) {
  corvane_testing::TempDir dir{"computer-helper"};
  std::ofstream(dir.path() / "desk.json") << kScript;
  HelperPipe h({{"TAVIK_COMPUTER_FAKE", (dir.path() / "desk.json").string()},
                {"TAVIK_HOME", (dir.path() / "home").string()}});
  ASSERT_TRUE(h.started());
  // The brackets form the "id" value, so the request is well formed apart from its depth. `send`
  // counts a short write as a failure, so the helper must take in all 400,000 or so bytes.
  ASSERT_TRUE(h.send("{\"op\":\"list_apps\",\"id\":" + std::string(200000, '[') + std::string(200000, ']') + "}\n"));
  // A second request on the same pipe shows that the helper drops the bad line whole and goes on
  // serving.
  ASSERT_TRUE(h.send("{\"op\":\"list_apps\",\"id\":2}\n"));
  auto bad = h.next(20s);
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["ok"], false);
  EXPECT_EQ((*bad)["error"], "bad request: nested deeper than 127 levels");
  auto good = h.next(20s);
  ASSERT_TRUE(good) << "the helper ended";
  EXPECT_EQ((*good)["id"], 2);
}

TEST(HelperProcess, AnswersEveryLineInOrderAndEndsWithItsInput) {
  corvane_testing::TempDir dir{"computer-helper"};
  std::ofstream(dir.path() / "desk.json") << kScript;
  HelperPipe h({{"TAVIK_COMPUTER_FAKE", (dir.path() / "desk.json").string()},
                {"TAVIK_HOME", (dir.path() / "home").string()}});
  ASSERT_TRUE(h.started());
  // CR LF, blank lines, a bad line, a value that is no object, and requests
  // still queued when the input closes.
  ASSERT_TRUE(h.send("{\"op\":\"list_apps\",\"id\":1}\r\n"));
  // Blank lines get no reply: seven sends, one of them only blank lines, give the six replies
  // counted below.
  ASSERT_TRUE(h.send("\n   \r\n"));
  ASSERT_TRUE(h.send("{not json\n"));
  ASSERT_TRUE(h.send("42\n"));
  ASSERT_TRUE(h.send("{\"op\":\"resolve\",\"args\":{\"app\":\"notes\"},\"id\":\"b\"}\n"));
  ASSERT_TRUE(h.send(
      "{\"op\":\"tool\",\"tool\":\"computer_get_state\",\"args\":{\"app\":\"com.example.notes\",\"screenshot\":false},"
      "\"id\":3}\n"));
  ASSERT_TRUE(h.send("{\"op\":\"permissions\"}"));  // last line without its line end
  // This has to come before the reading loop: end of input completes the last request and lets the
  // helper finish.
  h.close_input();
  std::vector<json> r;
  while (auto line = h.next(20s)) r.push_back(*line);
  // `next` returns nothing both at a timeout and at end of output; only `eof` tells them apart.
  ASSERT_TRUE(h.eof()) << "the helper did not close its output";
  EXPECT_TRUE(h.rest().empty()) << "a reply without its line end";
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0]["id"], 1);
  EXPECT_EQ(r[0]["result"]["apps"][0]["bundle_id"], "com.example.notes");
  // A line that cannot be parsed has no id to echo, so the reply carries null.
  EXPECT_EQ(r[1]["id"], nullptr);
  EXPECT_EQ(r[1]["ok"], false);
  EXPECT_THAT(r[1]["error"].get<std::string>(), ::testing::StartsWith("bad request: "));
  // 42 is valid JSON, so it gets past the parser and fails on its op, which reads as empty.
  EXPECT_EQ(r[2], (json{{"error", "unknown op ``"}, {"id", nullptr}, {"ok", false}}));
  EXPECT_EQ(r[3]["id"], "b");
  EXPECT_EQ(r[3]["result"], (json{{"bundle_id", "com.example.notes"}, {"name", "Notes"}, {"running", true}}));
  EXPECT_EQ(r[4]["id"], 3);
  EXPECT_EQ(r[4]["result"]["tree"],
            "window \"Doc\" [1]\n(the window lists no elements on the accessibility bus; use the screenshot and x/y "
            "coordinates)\n");
  EXPECT_EQ(r[5]["result"], (json{{"accessibility", "granted"}, {"screen_recording", "granted"}}));
  // `exit_code` gives -1 when the child has no exit code, so 0 also rules out death by a signal.
  EXPECT_EQ(h.exit_code(), 0);
}

}  // namespace
