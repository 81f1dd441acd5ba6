/*
 * Checks how the parameters of the create, turn and configure calls are read from JSON that is
 * already parsed. Each type has a from_value that gives either the filled struct or an error text,
 * and the exact wording is compared. A turn contains a full set of create parameters, so its
 * reader handles its own members and then hands the same object to the create part. Unknown
 * members are ignored throughout, which is what lets both parts share one object.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runner/config/session_params.h"

using nlohmann::json;
using namespace runner::config;

namespace {

// Gives the error text, or an empty string when the value reads, so good and bad rows can share a
// table. The text has to be valid JSON, because json::parse throws otherwise.
template <class T>
std::string read_error(const std::string& params) {
  auto r = T::from_value(json::parse(params));
  return r.ok() ? "" : r.error().message();
}

}  // namespace

TEST(CreateParamsRead, ObjectAndArrayForms) {
  auto only_agent = CreateParams::from_value(json::parse(R"({"agent": "claude", "origin": "x"})"));
  ASSERT_TRUE(only_agent.ok());
  CreateParams want;
  want.agent = "claude";
  // Comparing with a struct that has only the agent set shows that every other member kept its
  // default and that the unknown ones left no trace.
  EXPECT_EQ(*only_agent, want);
  EXPECT_FALSE(only_agent->origin);  // never read from JSON

  // In the array form the position decides: agent is first, model third and access sixth. Nulls
  // skip optional members, and an array that stops early leaves the rest at their defaults.
  auto arr = CreateParams::from_value(json::parse(R"(["codex", null, "m", null, null, "ask"])"));
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->agent, "codex");
  EXPECT_EQ(arr->model, "m");
  EXPECT_EQ(arr->access, "ask");

  auto full = CreateParams::from_value(json::parse(R"({"agent": "a", "cwd": "/w", "warm": true,
      "history": false, "extra_args": ["-v"], "ephemeral": true, "app_name": "App",
      "visibility": "bogus", "instructions": "hi"})"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->cwd, "/w");
  EXPECT_TRUE(full->warm && full->ephemeral);
  EXPECT_EQ(full->history, false);
  EXPECT_EQ(full->visibility, "bogus");  // words are the session manager's to check
}

TEST(CreateParamsRead, Errors) {
  // An empty error means that the row reads. Null is accepted for `history` and `cwd`, but not for
  // `warm` or `extra_args`, which may only be left out. The messages carry no line or column,
  // since the text is gone by the time the value is read.
  struct Case {
    const char* params;
    const char* error;
  } cases[] = {
      {"{}", "missing field `agent`"},
      {"null", "invalid type: null, expected struct CreateParams"},
      {R"("a\"b")", R"(invalid type: string "a\"b", expected struct CreateParams)"},
      {"[]", "invalid length 0, expected struct CreateParams with 15 elements"},
      {R"(["a",null,null,null,null,null,null,null,false,null,null,[],null,false,null,1])",
       "invalid length 16, expected fewer elements in array"},
      {R"([null])", "invalid type: null, expected a string"},
      {R"({"agent": "a", "warm": null})", "invalid type: null, expected a boolean"},
      {R"({"agent": "a", "warm": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"agent": "a", "warm": "true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"agent": "a", "history": null})", ""},
      {R"({"agent": "a", "extra_args": null})", "invalid type: null, expected a sequence"},
      {R"({"agent": "a", "extra_args": "-v"})", R"(invalid type: string "-v", expected a sequence)"},
      {R"({"agent": "a", "extra_args": ["-v", 2]})", "invalid type: integer `2`, expected a string"},
      {R"({"agent": "a", "cwd": 5})", "invalid type: integer `5`, expected path string"},
      {R"({"agent": "a", "cwd": null})", ""},
      // Several faults: the first in key order is reported.
      {R"({"agent": 1, "access": 2})", "invalid type: integer `2`, expected a string"},
  };
  // The parsed object holds its members sorted by key and not as written. In the last row `access`
  // therefore comes before `agent`, and its 2 is the fault that gets reported.
  for (const auto& c : cases) EXPECT_EQ(read_error<CreateParams>(c.params), c.error) << c.params;
}

TEST(TurnParamsRead, OwnMembersFirstThenTheCreatePart) {
  // Members of both parts are mixed in one object: `agent` and `name` belong to the create part,
  // the others that are checked belong to the turn, and `session_id` to neither.
  auto turn = TurnParams::from_value(json::parse(R"({"agent": "claude", "text": "hi",
      "mkdir": true, "mkdir_subdirs": ["a"], "mode": "steer", "turn_id": "t1", "name": "n",
      "fresh_prefix": "F:", "session_id": "ignored"})"));
  ASSERT_TRUE(turn.ok()) << turn.error().message();
  EXPECT_EQ(turn->create.agent, "claude");
  EXPECT_EQ(turn->create.name, "n");
  EXPECT_EQ(turn->text, "hi");
  EXPECT_TRUE(turn->mkdir);
  EXPECT_EQ(turn->mkdir_subdirs, std::vector<std::string>{"a"});
  EXPECT_EQ(turn->mode, "steer");
  EXPECT_EQ(turn->fresh_prefix, "F:");
  // A prefix that is not given stays unset, which differs from one given as an empty string.
  EXPECT_FALSE(turn->reused_prefix);

  // Turns have no array form, although the create parameters do. The order of the two parts shows
  // in the errors: with `agent` set to 1 and no text, the missing `text` is reported and the wrong
  // agent type is not reached.
  struct Case {
    const char* params;
    const char* error;
  } cases[] = {
      {"null", "invalid type: null, expected struct TurnParams"},
      {R"(["claude", "hi"])", "invalid type: sequence, expected struct TurnParams"},
      {R"({"text": "hi"})", "missing field `agent`"},
      {"{}", "missing field `text`"},
      {R"({"agent": 1})", "missing field `text`"},
      // `warm` sorts before `text`, yet the own member's fault comes first.
      {R"({"agent": "a", "warm": 1, "text": 2})", "invalid type: integer `2`, expected a string"},
      {R"({"agent": "a", "text": "x", "mkdir": null})", "invalid type: null, expected a boolean"},
      {R"({"agent": "a", "text": "x", "warm": 1})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<TurnParams>(c.params), c.error) << c.params;
}

TEST(ConfigureParamsRead, Forms) {
  // Nothing is required here, so an empty array is a valid request that changes nothing.
  auto none = ConfigureParams::from_value(json::array());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, ConfigureParams{});
  auto model = ConfigureParams::from_value(json::parse(R"(["m"])"));
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(model->model, "m");
  EXPECT_FALSE(model->name);
  // A null `access` reads the same as one left out, so null cannot be used to clear a setting.
  auto obj = ConfigureParams::from_value(
      json::parse(R"({"session_id": "s", "name": "n", "access": null})"));
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(obj->name, "n");
  EXPECT_FALSE(obj->access);
  // Five elements are already too many, even though each of them is a valid string.
  EXPECT_EQ(read_error<ConfigureParams>(R"(["a","b","c","d","e"])"),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(read_error<ConfigureParams>(R"({"model": 5})"),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_error<ConfigureParams>("true"),
            "invalid type: boolean `true`, expected struct ConfigureParams");
}

// The tag of a hub origin is its URL, unchanged, and the second argument does not show in it. A
// session record stores the same kind of text in its `origin`, with "local" as the default.
TEST(OriginTag, LocalOrHubUrl) {
  EXPECT_EQ(Origin::local().tag(), "local");
  EXPECT_EQ(Origin::hub("https://h", true).tag(), "https://h");
  EXPECT_FALSE(Origin::hub("https://h", true).is_local());
}
