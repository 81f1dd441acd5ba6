/*
 * Checks the command-line parser and its two value readers, mostly through tables of input and
 * expected result. The parse helper puts a program name in front, so a case lists only what
 * follows it, and expect_defaults holds the full set of untouched values. Failure messages print
 * the input, which tells the rows of a table apart.
 */
#include "updater/overlay_config.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

using updater::OverlayConfig;
using updater::parse_overlay_config;

OverlayConfig parse(std::vector<std::string> args) {
  args.insert(args.begin(), "corvane-updater");
  return parse_overlay_config(args);
}

void expect_defaults(const OverlayConfig& c) {
  OverlayConfig d;
  // Compared with a fresh struct because this default comes from the build; the other fields are
  // held against literals, so a changed default shows up here.
  EXPECT_EQ(c.bundleId, d.bundleId);
  EXPECT_EQ(c.oldPid, 0);
  EXPECT_EQ(c.appPath, "");  // the desktop entry of the bundle identifier
  EXPECT_EQ(c.title, "Updating Corvane");
  EXPECT_EQ(c.body, "Verifying signature and installing update. Usually takes 20\u201350 seconds.");
  EXPECT_EQ(c.stalledBody, "Installation finished or took longer than expected. Click below to open Corvane.");
  EXPECT_EQ(c.reopenLabel, "Open Corvane");
  EXPECT_EQ(c.closeLabel, "Hide");
  EXPECT_FALSE(c.previewSeconds.has_value());
  EXPECT_EQ(c.stallSeconds, 15.0);
  EXPECT_EQ(c.installerGoneStallSeconds, 3.0);
}

TEST(OverlayConfig, TooFewArgumentsKeepEveryDefault) {
  expect_defaults(parse_overlay_config(std::vector<std::string>{}));
  expect_defaults(parse({}));
  // A lone key makes two arguments with the program name, below the three the parser needs before
  // it reads a pair.
  expect_defaults(parse({"--title"}));
  expect_defaults(parse({"--old-pid"}));
}

TEST(OverlayConfig, EveryOptionFillsItsField) {
  // The values differ from one another and from the defaults, so a key that fills the wrong field
  // is noticed.
  auto c = parse({"--bundle-id", "b.id", "--old-pid", "42", "--app-path", "/opt/X/x", "--title", "T", "--body", "B",
                  "--stalled-body", "S", "--reopen-label", "R", "--close-label", "C", "--preview-seconds", "2.5",
                  "--stall-seconds", "4", "--installer-gone-stall-seconds", "0.5"});
  EXPECT_EQ(c.bundleId, "b.id");
  EXPECT_EQ(c.oldPid, 42);
  EXPECT_EQ(c.appPath, "/opt/X/x");
  EXPECT_EQ(c.title, "T");
  EXPECT_EQ(c.body, "B");
  EXPECT_EQ(c.stalledBody, "S");
  EXPECT_EQ(c.reopenLabel, "R");
  EXPECT_EQ(c.closeLabel, "C");
  EXPECT_EQ(c.previewSeconds, 2.5);
  EXPECT_EQ(c.stallSeconds, 4.0);
  EXPECT_EQ(c.installerGoneStallSeconds, 0.5);
}

TEST(OverlayConfig, PairsRepeatsUnknownKeysAndATrailingKey) {
  struct Case {
    std::vector<std::string> args;
    std::string title;
  } cases[] = {
      {{"--title", "A", "--title", "B"}, "B"},
      {{"--unknown", "x", "--title", "T"}, "T"},
      // The unknown key takes "--title" as its value; "T" then is a key without one.
      {{"--unknown", "--title", "T"}, "Updating Corvane"},
      {{"--title", "T", "--title"}, "T"},
      {{"--Title", "T"}, "Updating Corvane"},
      {{"--title=T", "x"}, "Updating Corvane"},
      {{"--title", ""}, ""},
  };
  // The title alone shows how the list was cut into pairs: in the "--title=T" row the whole text
  // is one unknown key and "x" its value.
  for (const auto& c : cases) EXPECT_EQ(parse(c.args).title, c.title) << testing::PrintToString(c.args);
}

TEST(OverlayConfig, OldPidValues) {
  // The row with a null byte splits its literal, as "\02" would be read as a single octal escape,
  // and gives the length 3 so that the string does not end at the null. The long row of zeros
  // shows that the value, not the number of digits, sets the limit.
  struct Case {
    std::string text;
    int32_t pid;
  } cases[] = {
      {"42", 42},          {"+42", 42},          {"-7", -7},          {"0", 0},
      {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
      // Values that do not read leave 0: the old app counts as gone from the start.
      {"abc", 0},          {"", 0},              {"99999999999", 0},  {"2147483648", 0},
      {"-2147483649", 0},  {"+", 0},             {"-", 0},            {" 42", 0},
      {"42 ", 0},          {"4 2", 0},           {"0x10", 0},         {"1e3", 0},
      {"++1", 0},          {"12a", 0},           {"\xd9\xa3", 0},     {std::string("4\0" "2", 3), 0},
      {"000000000000000000000042", 42},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater::parse_pid(c.text), c.pid) << '"' << c.text << '"';
    // The same text goes through the whole parser as well, which stores negative pids unchanged;
    // it is the watch that treats those below 1 as gone.
    EXPECT_EQ(parse({"--old-pid", c.text}).oldPid, c.pid) << '"' << c.text << '"';
  }
  // A repeated option that does not read resets the earlier value.
  EXPECT_EQ(parse({"--old-pid", "42", "--old-pid", "x"}).oldPid, 0);
}

TEST(OverlayConfig, PreviewSecondsValues) {
  // The reader accepts whatever strtod takes in full, so "0x1p2" is 1 times 2 squared, or 4. A
  // negative number reads here too; only the two stall options turn it away. "2,5" fails because
  // the C locale's reading stops at the comma.
  struct Case {
    std::string text;
    std::optional<double> seconds;
  } cases[] = {
      {"2.5", 2.5},    {"3", 3.0},     {"-1", -1.0},   {"1e1", 10.0},  {".5", 0.5},   {"0x1p2", 4.0},
      {" 3", std::nullopt},  {"\t3", std::nullopt}, {"x", std::nullopt},   {"", std::nullopt},
      {"3 ", std::nullopt},  {"3s", std::nullopt},  {"2,5", std::nullopt}, {std::string("3\0" "9", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::parse_seconds(c.text), c.seconds) << '"' << c.text << '"';
  // What the C library reads, it reads: infinity and NaN are numbers to it.
  ASSERT_TRUE(updater::parse_seconds("inf"));
  // The assertion before it ends the test if the value is missing, so the optional is not
  // dereferenced empty.
  EXPECT_TRUE(std::isinf(*updater::parse_seconds("inf")));
  ASSERT_TRUE(updater::parse_seconds("nan"));
  // NaN equals nothing, itself included, so a row of the table above could not check it.
  EXPECT_TRUE(std::isnan(*updater::parse_seconds("nan")));
  // The preview field takes the reader's result as it is, so a bad repeat clears the earlier 2.
  EXPECT_FALSE(parse({"--preview-seconds", "2", "--preview-seconds", "x"}).previewSeconds);
  // A stall wait that does not read, or is negative or not a number, keeps its default.
  for (const char* bad : {"x", "-1", "nan"}) {
    // "x" is refused because it gives no number, "-1" and "nan" because they fail the test for
    // zero or more.
    EXPECT_EQ(parse({"--stall-seconds", bad}).stallSeconds, 15.0) << bad;
    EXPECT_EQ(parse({"--installer-gone-stall-seconds", bad}).installerGoneStallSeconds, 3.0) << bad;
  }
}

}  // namespace
