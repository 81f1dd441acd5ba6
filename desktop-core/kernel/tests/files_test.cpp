/*
 * Pins down how the state files and the command arguments are read and written. The file tests
 * send JSON text through `verdict`, which gives either the pretty text written back or the exact
 * error with its position, so defaults, optional members, key order and messages are checked
 * together. The last test covers the readers that take an already parsed value and answer
 * `std::nullopt` instead of an error.
 */
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "desktop-core/kernel/model/files.h"

namespace desktop_core {
namespace {

using nlohmann::json;

// Reads `text` as T: "ok:" and the pretty text written back, or the error.
template <class T>
std::string verdict(std::string_view text) {
  // The text is read, written, read again and compared with the first value, so a member that is
  // lost in writing shows up as "does not read back" even where the first reading was right.
  auto r = base::json::read_text<T>(text);
  if (!r) return r.error().message();
  std::string back = base::json::to_pretty(*r);
  auto again = base::json::read_text<T>(back);
  if (!again || !(*again == *r)) return "does not read back: " + back;
  return "ok:" + back;
}

// A struct may be given as an object or as an array of its members in order. In array form
// trailing optional members may be missing: eight elements are enough for an identity of nine, as
// the last is `invite_relation`, but seven lack the required `expires_at`. Errors point at the
// last character read: column 86 is the end of `1.0`, column 76 the closing quote of the second
// `name`. A null optional such as `email` is left out when written, but `active_account_key` is
// written as null.
TEST(StateFiles, AccountsIndex) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"accounts":[]})", "ok:{\n  \"active_account_key\": null,\n  \"accounts\": []\n}"},
      {"[null,[]]", "ok:{\n  \"active_account_key\": null,\n  \"accounts\": []\n}"},
      {R"({"active_account_key":"k"})", "missing field `accounts` at line 1 column 26"},
      {"[null]", "invalid length 1, expected struct AccountsIndexFile with 2 elements at line 1 column 6"},
      {R"({"accounts":[["k","o","u","n",null,null,null,5]],"theme":"dark"})",
       "ok:{\n  \"active_account_key\": null,\n  \"accounts\": [\n    {\n      \"account_key\": \"k\",\n      \"origin\": "
       "\"o\",\n      \"user_id\": \"u\",\n      \"name\": \"n\",\n      \"expires_at\": 5\n    }\n  ]\n}"},
      {R"({"accounts":[["k","o","u","n",null,null,null]]})",
       "invalid length 7, expected struct ShellIdentity with 9 elements at line 1 column 45"},
      {R"({"accounts":[{"account_key":"k","origin":"o","user_id":"u","name":"n","expires_at":-1,"email":null,"invite_relation":[]}]})",
       "ok:{\n  \"active_account_key\": null,\n  \"accounts\": [\n    {\n      \"account_key\": \"k\",\n      \"origin\": "
       "\"o\",\n      \"user_id\": \"u\",\n      \"name\": \"n\",\n      \"expires_at\": -1,\n      \"invite_relation\": {}\n    }\n  ]\n}"},
      {R"({"accounts":[{"account_key":"k","origin":"o","user_id":"u","name":"n","expires_at":1.0}]})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 86"},
      {R"({"accounts":[{"account_key":"k","origin":"o","user_id":"u","name":"n","name":"n","expires_at":1}]})",
       "duplicate field `name` at line 1 column 76"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(verdict<AccountsIndexFile>(c.text), c.want);
  }
}

TEST(StateFiles, HostPreferencesAndPoll) {
  // The key "o|b" comes twice and the later value replaces the earlier, hence `off` true; unlike a
  // repeated struct field, a repeated map key is no error. The output is sorted by key, so "o|a"
  // comes first. `["c1"]` fills the first member and the rest take their defaults.
  EXPECT_EQ(verdict<HostPreferencesStore>(R"({"workspaces":{"o|b":{},"o|a":["c1"],"o|b":{"off":true}}})"),
            "ok:{\n  \"workspaces\": {\n    \"o|a\": {\n      \"computer_id\": \"c1\",\n      \"confirmed\": false,\n"
            "      \"off\": false,\n      \"computer_use_enabled\": false\n    },\n    \"o|b\": {\n      \"computer_id\": "
            "null,\n      \"confirmed\": false,\n      \"off\": true,\n      \"computer_use_enabled\": false\n    }\n  }\n}");
  EXPECT_EQ(verdict<HostPreferencesStore>("{}"), "missing field `workspaces` at line 1 column 2");
  // An empty object is accepted as a preference, as above, but an empty array is not: the array
  // form needs at least its first element.
  EXPECT_EQ(verdict<HostPreferencesStore>(R"({"workspaces":{"k":[]}})"),
            "invalid length 0, expected struct LocalComputerPref with 4 elements at line 1 column 21");
  // Null does not count as absent: a missing `off` becomes false, a null one is refused.
  EXPECT_EQ(verdict<HostPreferencesStore>(R"({"workspaces":{"k":{"off":null}}})"),
            "invalid type: null, expected a boolean at line 1 column 30");

  auto poll = base::json::read_text<PollResponse>(R"({"client_id":"c","calls":[{"id":"1","tool":"t"},["2","u",5]],"x":1})");
  ASSERT_TRUE(poll);
  ASSERT_EQ(poll->calls.size(), 2u);
  // A call without `args` reads as JSON null and is kept. In array form the arguments are the
  // third element. The unknown member `x` is ignored.
  EXPECT_TRUE(poll->calls[0].args.is_null());
  EXPECT_EQ(poll->calls[1].args, json(5));
  EXPECT_FALSE(base::json::read_text<PollResponse>(R"({"calls":[]})"));
  EXPECT_FALSE(base::json::read_text<PollResponse>(R"({"client_id":"c","calls":null})"));
  EXPECT_FALSE(base::json::read_text<PollResponse>(R"({"client_id":"c","calls":[{"id":1,"tool":"t"}]})"));
}

TEST(StateFiles, StartUpRecords) {
  EXPECT_EQ(verdict<LastRun>(R"({"version":"1.2","build":7})"), "ok:{\n  \"version\": \"1.2\",\n  \"build\": 7\n}");
  EXPECT_EQ(verdict<LastRun>(R"({"version":"1.2","build":-1})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 27");
  EXPECT_EQ(verdict<AppearancePrefs>("{}"), "ok:{\n  \"locale\": \"system\",\n  \"theme\": \"system\"\n}");
  // A theme may also come as an object with one key and a null value; it is written back as the
  // plain word.
  EXPECT_EQ(verdict<AppearancePrefs>(R"({"theme":{"light":null}})"),
            "ok:{\n  \"locale\": \"system\",\n  \"theme\": \"light\"\n}");
  EXPECT_EQ(verdict<AppearancePrefs>(R"({"theme":"Dark"})"),
            "unknown variant `Dark`, expected one of `light`, `dark`, `system` at line 1 column 15");
  EXPECT_EQ(verdict<AppearancePrefs>(R"({"locale":null})"),
            "invalid type: null, expected a string at line 1 column 14");

  const char* marker = R"({"version":2,"completed":false,"pending_offline_origins":["https://a"],"auth_inherited":true,
    "local_computer_imported":false,"host_checked":false,"legacy_webkit_cleaned":false,"misc_settings_imported":false,
    "imported_window_state":null,"updated_at":1700000000})";
  auto m = base::json::read_text<MigrationMarkerV2>(marker);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->imported_window_state);
  // The trailing underscore matters: `local_computer_imported` and `misc_settings_imported` are in
  // the text but end at "imported", so only a member that starts with "imported_" could match. A
  // null window state is therefore not written at all.
  EXPECT_EQ(base::json::to_pretty(*m).find("imported_"), std::string::npos);
  m->imported_window_state = json{{"w", 800}};
  EXPECT_EQ(*base::json::read_text<MigrationMarkerV2>(base::json::to_pretty(*m)), *m);
  // The array holds ten elements, yet the error says 12: the count is the position at which a
  // required element was missing, after the eleventh and twelfth were allowed to be absent.
  EXPECT_EQ(verdict<MigrationMarkerV2>(R"([2,false,[],false,false,false,false,false,null,null])"),
            "invalid length 12, expected struct MigrationMarkerV2 with 13 elements at line 1 column 52");
  EXPECT_EQ(base::json::to_pretty(*m).find("not_done"), std::string::npos);  // only a step that failed is named

  auto legacy = base::json::read_text<LegacyLocalComputerFile>(R"({"workspaces":{"a":{"computer_id":"c","off":true},"b":[null]}})");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->workspaces.at("a").computer_id, "c");
  EXPECT_FALSE(legacy->workspaces.at("b").off);
  EXPECT_FALSE(base::json::read_text<LegacyComputerEntry>("[]"));
}

TEST(ArgumentReaders, StringListsInviteRelationsAndThemes) {
  json list = json::array({"a", "", "a"});
  EXPECT_EQ(read_string_list(&list), (std::vector<std::string>{"a", "", "a"}));
  json mixed = json::array({"a", 1});
  // One element that is not a string refuses the whole list; the strings before it are not
  // returned.
  EXPECT_EQ(read_string_list(&mixed), std::nullopt);
  EXPECT_EQ(read_string_list(nullptr), std::nullopt);

  json code_only{{"invited_by_code", "C"}};
  EXPECT_EQ(read_invite_relation(&code_only), (InviteRelation{"C", std::nullopt}));
  json empty = json::object();
  EXPECT_EQ(read_invite_relation(&empty), InviteRelation{});
  // With nlohmann json, a braced list of pairs that each start with a string becomes an object, so
  // the first value is an object whose only fault is the fractional `can_bind_until`. A null is
  // refused, while the empty object above gives an empty relation.
  for (json bad : {json{{"invited_by_code", "C"}, {"can_bind_until", 1.5}}, json(nullptr), json("C"),
                   json::array({"C", 1, 2})})
    EXPECT_EQ(read_invite_relation(&bad), std::nullopt) << bad.dump();

  // The words use parentheses because braces around a single value can make a one-element array.
  // The double braces of `obj` make the object form `{"light": null}`, which the file reader
  // accepts as well.
  json dark("dark"), cap("Dark"), obj{{"light", nullptr}}, num(3);
  EXPECT_EQ(read_theme_mode(&dark), ThemeMode::kDark);
  EXPECT_EQ(read_theme_mode(&obj), ThemeMode::kLight);
  EXPECT_EQ(read_theme_mode(&cap), std::nullopt);
  EXPECT_EQ(read_theme_mode(&num), std::nullopt);
}

}  // namespace
}  // namespace desktop_core
