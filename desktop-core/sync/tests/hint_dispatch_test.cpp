// Hints into actions: each kind, the shown-conversation rules, hints of the
// wrong shape, and writes of groups and read marks.
#include "desktop-core/sync/hint_dispatch.h"

#include <gtest/gtest.h>

namespace desktop_core::sync {
namespace {

using nlohmann::json;
using Targets = std::vector<SyncTarget>;
using messages::ReadChanged;
using messages::RefreshInbox;
using messages::TouchStream;
using messages::TurnStarted;
using messages::Writing;

// Runs one hint against an empty set and lists the result in the set's own order. Expected lists
// must therefore follow that order, not the order in which targets were added.
Targets targets_of(const json& hint, const std::set<std::string>& shown) {
  TargetSet set;
  hint_targets(set, hint, shown);
  return Targets(set.begin(), set.end());
}

// Checks the whole target list for each hint, so an extra target fails a case just as a missing
// one does. The second number in TouchStream is part of the comparison: a shown session gets 1 for
// turn_done and session_changed, but 0 for group_writing or an unknown kind.
TEST(HintTargets, ByKindAndShownStreams) {
  // The shown set holds the stream ids on display and limits which streams are touched. Inbox
  // refreshes, read changes, started turns and writing marks are expected whether or not their
  // conversation is in it.
  struct Case {
    const char* name;
    json hint;
    std::set<std::string> shown;
    Targets want;
  };
  const std::optional<std::string> w1 = "w1";
  // Some rows guard close calls. Group g1 must touch "thread:g1:r1" but not "thread:g10:r1", so
  // the match has to include the separator after the id. A direct_message for the hidden d9
  // touches every shown direct stream, while a direct_reaction for it touches none. A numeric type
  // still hides a valid kind, and the numeric group id 1 is not turned into text to match
  // "group:1".
  std::vector<Case> cases = {
      {"turn_done, session shown", {{"type", "turn_done"}, {"workspace_id", "w1"}, {"session_id", "s1"}},
       {"session:s1"}, {RefreshInbox{w1}, TouchStream{"session:s1", 1}}},
      {"turn_done, session not shown", {{"type", "turn_done"}, {"workspace_id", "w1"}, {"session_id", "s1"}},
       {"session:s2"}, {RefreshInbox{w1}}},
      {"kind instead of type", {{"kind", "turn_done"}, {"workspace_id", "w1"}, {"session_id", "s1"}},
       {"session:s1"}, {RefreshInbox{w1}, TouchStream{"session:s1", 1}}},
      {"turn_started in a group",
       {{"type", "turn_started"}, {"workspace_id", "w1"}, {"group_id", "g1"}, {"session_id", "s1"}},
       {"group:g1", "thread:g1:r1", "thread:g10:r1", "session:s1"},
       {RefreshInbox{w1}, TouchStream{"group:g1", 0}, TouchStream{"thread:g1:r1", 0}, TurnStarted{"s1"}}},
      {"group_message without workspace", {{"type", "group_message"}, {"group_id", "g1"}, {"thread_root_id", "r1"}},
       {"thread:g1:r1"}, {RefreshInbox{std::nullopt}, TouchStream{"thread:g1:r1", 0}}},
      {"group_reaction", {{"type", "group_reaction"}, {"group_id", "g1"}}, {"group:g1"},
       {TouchStream{"group:g1", 0}}},
      {"direct_message to a hidden direct searches all",
       {{"type", "direct_message"}, {"workspace_id", "w1"}, {"direct_id", "d9"}},
       {"direct:a", "direct:b", "group:g"},
       {RefreshInbox{w1}, TouchStream{"direct:a", 0}, TouchStream{"direct:b", 0}}},
      {"direct_reaction does not search", {{"type", "direct_reaction"}, {"direct_id", "d9"}},
       {"direct:a", "direct:b"}, {}},
      {"direct_message shown", {{"type", "direct_message"}, {"direct_id", "a"}}, {"direct:a", "direct:b"},
       {RefreshInbox{std::nullopt}, TouchStream{"direct:a", 0}}},
      {"read_changed skips the session step",
       {{"type", "read_changed"}, {"workspace_id", "w1"}, {"session_id", "s1"}}, {"session:s1"},
       {ReadChanged{"session:s1"}}},
      {"group_read_changed", {{"type", "group_read_changed"}, {"group_id", "g"}}, {}, {ReadChanged{"group:g"}}},
      {"direct_read_changed without id", {{"type", "direct_read_changed"}}, {}, {}},
      {"group_writing", {{"type", "group_writing"}, {"group_id", "g"}, {"agent_id", "a"}, {"session_id", "s1"}},
       {"session:s1"}, {TouchStream{"session:s1", 0}, Writing{"g", "a"}}},
      {"group_writing without agent keeps the session step",
       {{"type", "group_writing"}, {"group_id", "g"}, {"session_id", "s1"}}, {"session:s1"},
       {TouchStream{"session:s1", 0}}},
      {"session_changed", {{"type", "session_changed"}, {"session_id", "s1"}}, {"session:s1"},
       {RefreshInbox{std::nullopt}, TouchStream{"session:s1", 1}}},
      {"unknown kind still runs the session step", {{"type", "Turn_Done"}, {"session_id", "s1"}}, {"session:s1"},
       {TouchStream{"session:s1", 0}}},
      {"type a number wins over a kind string", {{"type", 3}, {"kind", "turn_done"}, {"session_id", "s1"}},
       {"session:s1"}, {TouchStream{"session:s1", 0}}},
      {"ids of the wrong type count as absent",
       {{"type", "group_message"}, {"workspace_id", 5}, {"group_id", 1}, {"session_id", json::array()}},
       {"group:1"}, {RefreshInbox{std::nullopt}}},
      {"not an object", json::array({"turn_done"}), {"session:s1"}, {}},
      {"a string", json("turn_done"), {}, {}},
      {"null", json(), {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(targets_of(c.hint, c.shown), c.want) << c.name;
}

// The same hint applied five times leaves one refresh and one touch. A refresh without a workspace
// does not absorb those for w1 and w2; all three stay as separate targets.
TEST(HintTargets, RepeatedHintsCollapseAndTheSetIsOrdered) {
  TargetSet set;
  json a = {{"type", "group_message"}, {"workspace_id", "w2"}, {"group_id", "g1"}};
  json b = {{"type", "inbox_changed"}, {"workspace_id", "w1"}};
  json c = {{"type", "inbox_changed"}};
  for (int i = 0; i < 5; ++i) hint_targets(set, a, {"group:g1"});
  hint_targets(set, b, {});
  hint_targets(set, c, {});
  // An empty optional sorts before any value, so the refresh without a workspace comes first
  // although it was added last. For the same reason w1 precedes w2, which was inserted earlier.
  Targets want = {RefreshInbox{std::nullopt}, RefreshInbox{"w1"}, RefreshInbox{"w2"}, TouchStream{"group:g1", 0}};
  EXPECT_EQ(Targets(set.begin(), set.end()), want);
}

// Covers two other entry points: targets derived from the path of a group write, and the finished
// turn read out of a hint.
TEST(HintTargets, WritesAndFinishedTurns) {
  struct Case {
    std::string path;
    Targets want;
  };
  // The group id is the path segment after "groups/", so "g1/read" yields g1 and touches
  // "group:g1" with 1. A path with no id, or with a group that is not shown, still refreshes the
  // inbox.
  std::vector<Case> cases = {
      {"/api/app/groups/g1/read", {RefreshInbox{"w"}, TouchStream{"group:g1", 1}}},
      {"/api/app/groups/g2", {RefreshInbox{"w"}}},  // not shown
      {"/api/app/groups/", {RefreshInbox{"w"}}},
      {"/api/app/groups", {RefreshInbox{"w"}}},
  };
  for (const auto& c : cases) {
    // Targets accumulate in the set, so each case needs a new one.
    TargetSet set;
    group_write_targets(set, c.path, std::string("w"), {"group:g1"});
    EXPECT_EQ(Targets(set.begin(), set.end()), c.want) << c.path;
  }

  struct Done {
    json hint;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The rules here are stricter than for targets. A hint that names its kind under "kind" gives
  // nothing, though the first test expects targets from it, and a workspace id must be present as
  // a string. When both ids are given, the group wins over the session: g and s1 give "group:g".
  std::vector<Done> done = {
      {{{"type", "turn_done"}, {"workspace_id", "w1"}, {"session_id", "s1"}}, std::pair{"w1", "session:s1"}},
      {{{"type", "turn_done"}, {"workspace_id", "w1"}, {"group_id", "g"}, {"session_id", "s1"}},
       std::pair{"w1", "group:g"}},
      {{{"kind", "turn_done"}, {"workspace_id", "w1"}, {"session_id", "s1"}}, std::nullopt},
      {{{"type", "turn_done"}, {"session_id", "s1"}}, std::nullopt},
      {{{"type", "turn_done"}, {"workspace_id", "w1"}}, std::nullopt},
      {{{"type", "turn_done"}, {"workspace_id", 1}, {"session_id", "s1"}}, std::nullopt},
  };
  for (const auto& d : done) {
    auto got = turn_finished_from_hint(d.hint);
    // ASSERT rather than EXPECT, because the block below dereferences d.want once got has a value;
    // a mismatch has to end the test first.
    ASSERT_EQ(got.has_value(), d.want.has_value()) << d.hint.dump();
    if (got) {
      EXPECT_EQ(got->workspace_id, d.want->first);
      EXPECT_EQ(got->conv_stream_id, d.want->second);
    }
  }
}

TEST(HintTargets, TraceDescriptionNamesTheKindAndIdsOnly) {
  struct Case {
    json hint;
    std::string want;
  };
  std::vector<Case> cases = {
      {{{"type", "turn_done"}, {"session_id", "s1"}, {"workspace_id", "w1"}, {"title", "secret"}},
       R"(HintReceived(session_id="s1" type="turn_done" workspace_id="w1"))"},
      {{{"_id", 1}, {"id", "x"}, {"types", "y"}, {"grid", "z"}, {"a_id", nullptr}, {"b_id", 2.5}},
       "HintReceived(_id=1 a_id=null b_id=2.5)"},
      {{{"kind", "turn_done"}}, "HintReceived()"},
      {json::array({1}), "HintReceived()"},
      {json("turn_done"), "HintReceived()"},
      {json(), "HintReceived()"},
  };
  for (const auto& c : cases) EXPECT_EQ(bus::hint_description(c.hint), c.want) << c.hint.dump();
}

}  // namespace
}  // namespace desktop_core::sync
