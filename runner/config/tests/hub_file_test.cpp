/*
 * Checks the hub's stored state, a token and the paired machines, as text and as hub.json on disk.
 * Golden files fix the written bytes, and a table fixes which forms are read and the exact error
 * with its line and column. Loading never reports a hard failure: it gives an empty state, and a
 * file that exists but cannot be read is renamed first, so the next save cannot overwrite it.
 * Because such an empty state has an empty token, the last test makes sure that it matches nobody.
 */
#include "runner/config/hub_file.h"

#include <gtest/gtest.h>

#include "runner/config/tests/test_util.h"

using namespace config_test;
using runner::config::MachineRecord;
using runner::config::Persisted;

namespace {

// A state with the awkward values in it: the largest 64-bit time, an empty host name, and
// machine-b added before machine-a, so the golden text also fixes the order of the records.
Persisted full_state() {
  Persisted p;
  p.token = "hub-secret";
  p.machines["machine-b"] = {"60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752",
                             "build-box.local", UINT64_MAX};
  p.machines["machine-a"] = {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "",
                             1700000000000};
  return p;
}

}  // namespace

TEST(HubFileGolden, EmptyAndFullStatesByteForByte) {
  Persisted empty;
  empty.token = "hub-secret";
  EXPECT_EQ(empty.to_text(), golden("hub_empty.json"));
  EXPECT_EQ(full_state().to_text(), golden("hub_full.json"));

  // The golden text is read as well as written, so a change made to writer and reader alike still
  // fails against the stored bytes.
  auto back = Persisted::from_text(golden("hub_full.json"));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, full_state());
  auto back_empty = Persisted::from_text(golden("hub_empty.json"));
  ASSERT_TRUE(back_empty.ok());
  EXPECT_EQ(*back_empty, empty);
}

TEST(HubFileRead, Forms) {
  // Objects and arrays are both accepted, unknown members are skipped, and machines may be left
  // out. Columns count from 1 and point at the last character read: with two token members the
  // error is at column 22, the closing quote of the second key.
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  } cases[] = {
      {R"({"token": "t"})", ""},
      {R"({"token": "t", "other": {"x": [1, {"y": null}]}})", ""},
      {R"(["t"])", ""},
      {R"(  ["t", {"m": ["d", "h", 5]}]  )", ""},
      {R"({"token": "t", "machines": {"m": {"token_sha256": "d", "paired_at": 1}}})", ""},
      {"{}", "missing field `token` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct Persisted with 2 elements at line 1 column 2"},
      {R"(["t", {}, 1])", "trailing characters at line 1 column 11"},
      {R"({"token": "a", "token": "b"})", "duplicate field `token` at line 1 column 22"},
      {R"({"token": null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"token": "t", "machines": []})",
       "invalid type: sequence, expected a map at line 1 column 27"},
      {R"({"token": "t", "machines": {"m": "x"}})",
       "invalid type: string \"x\", expected struct MachineRecord at line 1 column 36"},
      {R"({"token": "t", "machines": {"m": {"token_sha256": "d"}}})",
       "missing field `paired_at` at line 1 column 54"},
      {R"({"token": "t", "machines": {"m": ["d", "h"]}})",
       "invalid length 2, expected struct MachineRecord with 3 elements at line 1 column 43"},
      {R"({"token": "t", "machines": {"m": ["d", "h", 1, 2]}})",
       "trailing characters at line 1 column 48"},
      {R"({"token": "t", "machines": {"m": {"token_sha256": "d", "paired_at": -1}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 70"},
      {R"({"token": "t", "machines": {"m": {"token_sha256": "d", "paired_at": 1.0}}})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 71"},
      {"\"t\"", "invalid type: string \"t\", expected struct Persisted at line 1 column 3"},
      {R"({"token": "t"} x)", "trailing characters at line 1 column 16"},
  };
  for (const auto& c : cases) {
    auto r = Persisted::from_text(c.text);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.error) << c.text;
  }
  // Repeated machine ids are not an error, unlike a repeated `token` field: the record read last
  // replaces the earlier one.
  auto later = Persisted::from_text(
      R"({"token": "t", "machines": {"m": ["a", "", 1], "m": ["b", "h", 2]}})");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->machines.at("m").token_sha256, "b");
  // The host name is the one member of a record that may be missing, and it then reads as empty.
  EXPECT_EQ(Persisted::from_text(R"({"token":"t","machines":{"m":{"token_sha256":"d","paired_at":3}}})")
                ->machines.at("m").hostname,
            "");
}

TEST(HubFileLoad, MissingFileIsTheEmptyStateAndNothingIsMoved) {
  TempDir dir;
  auto loaded = runner::config::load_hub_file(dir.path / "hub.json");
  // A missing file also counts as not read. Only the empty `set_aside` tells it apart from a file
  // that was there but unreadable.
  EXPECT_FALSE(loaded.read_ok);
  EXPECT_TRUE(loaded.state.token.empty());
  EXPECT_TRUE(loaded.set_aside.empty());
  EXPECT_TRUE(entries(dir.path).empty());
}

TEST(HubFileLoad, UnreadableFileIsKeptAsideNotOverwritten) {
  // Three ways to be unreadable: a machine record without its required members, a byte that is not
  // valid UTF-8, and a file of zero length.
  for (std::string bad : {std::string("{\"token\": \"t\", \"machines\": {\"m\": {}}}"),
                          std::string("{\"token\": \"caf\xe9\"}"), std::string("")}) {
    TempDir dir;
    fs::path file = dir.path / "hub.json";
    spit(file, bad);
    auto loaded = runner::config::load_hub_file(file);
    EXPECT_FALSE(loaded.read_ok);
    EXPECT_TRUE(loaded.state.token.empty());
    ASSERT_FALSE(loaded.set_aside.empty()) << bad;
    // Only the fixed beginning of the new name is compared; what follows the dash is left open.
    EXPECT_EQ(loaded.set_aside.filename().string().rfind("hub.json.bad-", 0), 0u);
    EXPECT_EQ(slurp(loaded.set_aside), bad);
    // The file was moved and not copied, so its old name is free again.
    EXPECT_FALSE(fs::exists(file));
    // The hub's next save no longer destroys the old content.
    Persisted fresh;
    fresh.token = "new";
    ASSERT_TRUE(runner::config::save_hub_file(file, fresh).ok());
    EXPECT_EQ(slurp(loaded.set_aside), bad);
    // The new file is created owner-only, since it holds the token.
    EXPECT_EQ(mode_of(file), 0600u);
  }
}

TEST(HubFileLoad, SavedStateReadsBack) {
  TempDir dir;
  fs::path file = dir.path / "hub.json";
  ASSERT_TRUE(runner::config::save_hub_file(file, full_state()).ok());
  auto loaded = runner::config::load_hub_file(file);
  ASSERT_TRUE(loaded.read_ok);
  EXPECT_EQ(loaded.state, full_state());
}

TEST(HubToken, EmptyNeverAuthenticates) {
  Persisted p;
  // Comparing the two strings alone would let an empty candidate match an empty stored token,
  // which is what a hub has after loading a missing or unreadable file.
  EXPECT_FALSE(p.token_matches(""));
  EXPECT_FALSE(p.token_matches("x"));
  p.token = "secret";
  EXPECT_TRUE(p.token_matches("secret"));
  EXPECT_FALSE(p.token_matches(""));
  // A difference in the last character and an extra character at the end are both refused, so the
  // whole token counts and not just a prefix.
  EXPECT_FALSE(p.token_matches("secreT"));
  EXPECT_FALSE(p.token_matches("secret2"));
}
