// The terminal text helpers and the small readers of daemon replies.
#include "runner/cli/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runner/cli/follow.h"

namespace {

using namespace runner::cli;
using nlohmann::json;

// A descriptor that reads `text` and then the end of input.
int pipe_with(const std::string& text) {
  // The text is written in full before anything reads it, so it must fit the pipe's buffer or the
  // write would block. Closing the write end afterwards is what gives the reader its end of input.
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  EXPECT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  // The caller owns the read end and closes it.
  return p[0];
}

// Only a lone "-", a single empty word or no words at all lead to the descriptor; two dashes are
// ordinary words and join to "- -". Where the input is "unused", a mistaken read would show up in
// the result. Input comes back untrimmed, its last newline included.
TEST(PromptText, WordsOrStandardInput) {
  struct Case {
    std::vector<std::string> words;
    std::string input, want;
  } cases[] = {
      {{"rename", "the", "file"}, "unused", "rename the file"},
      {{"-"}, "line one\nline two\n", "line one\nline two\n"},
      {{}, "  untrimmed \n", "  untrimmed \n"},
      {{"-", "-"}, "unused", "- -"},
      {{""}, "from stdin", "from stdin"},
  };
  for (const auto& c : cases) {
    int fd = pipe_with(c.input);
    auto r = prompt_text(c.words, fd);
    ::close(fd);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(PromptText, InputThatIsNotUtf8IsAnError) {
  // The bytes 0xff and 0xfe occur nowhere in UTF-8, so the valid "ok " before them must not be
  // returned as a partial prompt.
  int fd = pipe_with("ok \xff\xfe");
  auto r = prompt_text({}, fd);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stream did not contain valid UTF-8");
}

TEST(Ago, UnitBoundaries) {
  // Larger than the greatest age below (259,200,005 ms), so `now - c.age` cannot wrap.
  const std::uint64_t now = 10'000'000'000;
  struct Case {
    std::uint64_t age;
    const char* want;
  } cases[] = {{0, "0s ago"},           {59'999, "59s ago"},   {60'000, "1m ago"},
               {3'599'999, "59m ago"},  {3'600'000, "1h ago"}, {86'399'999, "23h ago"},
               {86'400'000, "1d ago"},  {3 * 86'400'000ull + 5, "3d ago"}};
  for (const auto& c : cases) EXPECT_EQ(ago_at(now - c.age, now), c.want) << c.age;
  // A time 5 s ahead of now counts as age zero; a plain unsigned subtraction would wrap to a huge
  // age.
  EXPECT_EQ(ago_at(now + 5'000, now), "0s ago");
}

// A `command` that is not a string is passed over for `path`. With no known member the whole input
// is dumped compactly, keys sorted. 100 characters stay whole; 101 become 100 and an ellipsis.
TEST(Summarize, PicksTheFirstTextMember) {
  std::string long_cmd(150, 'x');
  struct Case {
    json input;
    std::string want;
  } cases[] = {
      {{{"path", "/p"}, {"command", "ls -l"}}, "ls -l"},
      {{{"command", json::array({"ls"})}, {"path", "/p"}}, "/p"},
      {{{"other", 1}, {"a", "b"}}, R"({"a":"b","other":1})"},
      {json::array({1, 2}), "[1,2]"},
      {{{"command", long_cmd}}, std::string(100, 'x') + "…"},
      {{{"command", "one\ntwo"}}, "one two"},
      {{{"description", std::string(100, 'e')}}, std::string(100, 'e')},
      {{{"query", std::string(101, 'q')}}, std::string(100, 'q') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize(c.input), c.want) << c.input.dump();
  // Characters, not bytes, are counted.
  std::string wide;
  // Each "é" takes two bytes, so a cut at 100 bytes would keep only 50 of them.
  for (int i = 0; i < 101; ++i) wide += "é";
  std::string want;
  for (int i = 0; i < 100; ++i) want += "é";
  EXPECT_EQ(summarize(json{{"command", wide}}), want + "…");
}

TEST(Dim, PlainWhenStandardErrorIsNotATerminal) {
  // Under ctest standard error is a pipe or a file.
  if (::isatty(2)) GTEST_SKIP() << "standard error is a terminal";
  EXPECT_EQ(dim("quiet"), "quiet");
}

TEST(BusyCount, OnlyNonNegativeIntegers) {
  EXPECT_EQ(busy_count(json{{"busy", 3}}), 3u);
  // Zero is a real count, distinct from no count.
  EXPECT_EQ(busy_count(json{{"busy", 0}}), 0u);
  for (const json& bad : {json{{"busy", -1}}, json{{"busy", 2.5}}, json{{"busy", "3"}}, json{{"idle", 1}},
                          json::array({1})})
    EXPECT_EQ(busy_count(bad), std::nullopt) << bad.dump();
  EXPECT_EQ(busy_count(std::nullopt), std::nullopt);
}

TEST(CwdContext, NamesTheDirectoryAsGiven) {
  auto r = resolve_cwd(std::filesystem::path("/no/such/dir/../x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cwd /no/such/dir/../x");
  ASSERT_NE(r.error().cause(), nullptr);
  auto ok = cwd_context(std::filesystem::path("/tmp"), "/elsewhere");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "/tmp");
  auto resolved = resolve_cwd(std::filesystem::path("/tmp/."));
  ASSERT_TRUE(resolved) << resolved.error();
  // Compared with the canonical path because /tmp may itself be a symbolic link.
  EXPECT_EQ(*resolved, std::filesystem::canonical("/tmp"));
}

// Surrounding blanks are dropped but case counts, and whatever is not recognised, an empty line
// included, denies.
TEST(ApprovalAnswer, WordsAreMatchedExactly) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {{"a", "allow"},          {"y", "allow"},         {"yes", "allow"},   {"allow", "allow"},
               {"  s  ", "allow_session"}, {"always", "allow_session"}, {"session", "allow_session"},
               {"Y", "deny"},           {"deny", "deny"},       {"", "deny"},       {"a b", "deny"},
               {"YES", "deny"}};
  for (const auto& c : cases) EXPECT_EQ(approval_decision(c.line), c.want) << c.line;
}

TEST(ExitFor, ComparesTheOutcomeExactly) {
  // Runs in the test process itself, so an exit here would end the whole test program; the death
  // tests below run in child processes.
  exit_for("completed");  // returns
  // 130 is 128 + 2, the shell's status for a command ended by SIGINT.
  EXPECT_EXIT(exit_for("aborted"), ::testing::ExitedWithCode(130), "");
  EXPECT_EXIT(exit_for("Completed"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(exit_for("failed"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(exit_for(""), ::testing::ExitedWithCode(1), "");
}

}  // namespace
