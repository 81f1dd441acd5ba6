#include "runner/config/shared_helpers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using namespace runner::config;
using Args = std::vector<std::string>;

TEST(SharedHelpers, GitFlagTests) {
  struct Case {
    Args args;
    bool branch, tag, remote;
  } cases[] = {
      {{}, true, true, true},
      {{"--show-current"}, true, false, false},
      {{"--list", "main"}, false, false, false},
      {{"-V"}, false, false, false},
      {{"-av"}, false, false, false},
      {{"-l", "--list"}, false, true, false},
      {{"-l", "x"}, false, false, false},
      {{"-v", "--verbose"}, false, false, true},
      {{"-vv"}, true, false, false},
      {{"--verb"}, false, false, false},
      {{" -v"}, false, false, false},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(git_branch_args_are_listing(c.args), c.branch) << label;
    EXPECT_EQ(args_have_list_flag(c.args), c.tag) << label;
    EXPECT_EQ(args_have_verbose_flag(c.args), c.remote) << label;
  }
}

TEST(SharedHelpers, ListAndPrefixTests) {
  Args actions{"AXPress", "AXShowMenu"};
  EXPECT_TRUE(list_contains_text(actions, "AXPress"));
  EXPECT_FALSE(list_contains_text(actions, "axpress"));
  EXPECT_FALSE(list_contains_text(Args{}, ""));

  EXPECT_TRUE(starts_with_any_prefix(Args{"rate limit"}, "rate limit"));
  EXPECT_TRUE(starts_with_any_prefix(Args{"x", "rate"}, "rate limit exceeded"));
  EXPECT_FALSE(starts_with_any_prefix(Args{"rate limit!"}, "rate limit"));
  EXPECT_TRUE(starts_with_any_prefix(Args{""}, "anything"));
  EXPECT_FALSE(starts_with_any_prefix(Args{}, "anything"));
}

TEST(SharedHelpers, SystemShortcuts) {
  constexpr uint64_t kShift = 0x20000;
  struct Case {
    uint64_t flags;
    uint16_t key;
    bool system;
  } cases[] = {
      {kFlagCommand, 0x30, true},                       // Cmd+Tab
      {kFlagCommand | kShift, 0x31, true},              // Shift+Cmd+Space
      {kFlagControl, 0x7B, true},                       // Ctrl+Left
      {kFlagControl, 0x7E, true},                       // Ctrl+Up
      {kFlagCommand | kFlagOption, 0x35, true},         // Force Quit
      {kFlagOption, 0x35, false},                       // Option+Escape
      {kFlagCommand, 0x7B, false},                      // Cmd+Left
      {kFlagControl, 0x31, true},                       // Ctrl+Space
      {kFlagCommand, 0x00, false},                      // Cmd+A
      {0, 0x30, false},
  };
  for (const auto& c : cases) {
    KeyChord k{c.flags, c.key};
    EXPECT_EQ(keys_have_system_shortcut({&k, 1}), c.system) << std::hex << c.flags << " " << c.key;
  }
  std::vector<KeyChord> mixed{{0, 0x00}, {kFlagCommand, 0x30}};
  EXPECT_TRUE(keys_have_system_shortcut(mixed));
  EXPECT_FALSE(keys_have_system_shortcut({}));
}

TEST(SharedHelpers, FirstCharsNeverSplitsACharacter) {
  EXPECT_EQ(first_chars("a\u00e9b", 2), "a\u00e9");  // three bytes
  EXPECT_EQ(first_chars("a\U0001F600b", 2), "a\U0001F600");
  EXPECT_EQ(first_chars("a\U0001F600b", 1), "a");
  EXPECT_EQ(first_chars("short", 10), "short");
  EXPECT_EQ(first_chars("text", 0), "");
}

TEST(SharedHelpers, CollectTextParts) {
  auto parts = nlohmann::json::parse(R"([{"text":"Hello, "},{"type":"image"},{"text":"world"},
                                         {"text":5},"text",{"text":null}])");
  EXPECT_EQ(collect_text_parts(&parts), "Hello, world");
  auto empty = nlohmann::json::array();
  EXPECT_EQ(collect_text_parts(&empty), "");
  EXPECT_EQ(collect_text_parts(nullptr), "");
}
