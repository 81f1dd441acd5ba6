#include "runner/config/cache_files.h"

#include <gtest/gtest.h>

#include "runner/config/tests/test_util.h"

using namespace config_test;
using namespace runner::config;

TEST(ModelsCache, ReadsEntriesOrNothing) {
  auto cache = parse_models_cache(R"({
    "claude": {"bin_path": "/bin/claude", "bin_size": 10, "bin_mtime_ms": null,
               "fetched_at": 5, "models": [{"id": "opus"}, "x", 1], "extra": true},
    "codex": ["/bin/codex", null, null, null, 7, []],
    "codex": ["/bin/codex2", 1, 2, "h", 8, []]
  })");
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache["claude"].bin_size, 10u);
  EXPECT_FALSE(cache["claude"].bin_mtime_ms);
  EXPECT_FALSE(cache["claude"].config_hash);
  EXPECT_EQ(cache["claude"].models.size(), 3u);
  EXPECT_EQ(cache["codex"].bin_path, "/bin/codex2");  // a repeated id keeps the later entry
  EXPECT_EQ(cache["codex"].config_hash, "h");

  const char* empties[] = {
      "",
      "  \n",
      "[]",
      R"({"a": {"bin_path": "/b", "models": []}})",                             // no fetched_at
      R"({"a": {"bin_path": "/b", "fetched_at": 1, "models": []}, "b": {"bin_path": "/c"}})",
      R"({"a": {"bin_path": "/b", "fetched_at": 1, "models": null}})",
      R"({"a": {"bin_path": "/b", "fetched_at": -1, "models": []}})",
      R"({"a": ["/b"]})",
      R"({"a": ["/b", null, null, null, 1, [], 7]})",
      R"({"a": "x"})",
      R"({"a": {"bin_path": "/b", "bin_path": "/c", "fetched_at": 1, "models": []}})",
      R"({} x)",
  };
  for (const char* text : empties) EXPECT_TRUE(parse_models_cache(text).empty()) << text;
  EXPECT_EQ(parse_models_cache(R"({"a": {"bin_path": "/b", "fetched_at": 1, "models": []}})")
                .at("a")
                .models.size(),
            0u);
}

TEST(ComputerStops, ReadsEntriesOrNothing) {
  auto stops = parse_computer_stops(R"({"s1": {"at": 100}, "s2": {"turn": null, "at": 5},
                                        "s3": ["t9", 7], "s4": {"turn": "t1", "at": 1, "x": [1]}})");
  ASSERT_EQ(stops.size(), 4u);
  EXPECT_FALSE(stops["s1"].turn);
  EXPECT_EQ(stops["s1"].at, 100u);
  EXPECT_FALSE(stops["s2"].turn);
  EXPECT_EQ(stops["s3"].turn, "t9");
  EXPECT_EQ(stops["s4"].turn, "t1");

  const char* empties[] = {
      "", "[]", R"({"s": {"turn": "t"}})", R"({"s": [7]})", R"({"s": []})", R"({"s": ["t", 1, 2]})",
      R"({"s": {"at": 1.5}})", R"({"s": {"at": 1}} [)", "{\"s\": {\"turn\": \"\xff\", \"at\": 1}}",
  };
  for (const char* text : empties) EXPECT_TRUE(parse_computer_stops(text).empty()) << text;
}

TEST(CacheFiles, MissingOrUnreadableFilesAreEmpty) {
  TempDir dir;
  EXPECT_TRUE(read_models_cache(dir.path / "models-cache.json").empty());
  EXPECT_TRUE(read_computer_stops(dir.path / "computer-stops.json").empty());
  spit(dir.path / "models-cache.json", "{\"a\": {\"bin_path\": \"\xe9\", \"fetched_at\": 1, \"models\": []}}");
  EXPECT_TRUE(read_models_cache(dir.path / "models-cache.json").empty());
  spit(dir.path / "computer-stops.json", R"({"s": {"at": 3}})");
  EXPECT_EQ(read_computer_stops(dir.path / "computer-stops.json").at("s").at, 3u);
  fs::create_directory(dir.path / "dir.json");
  EXPECT_TRUE(read_models_cache(dir.path / "dir.json").empty());
}
