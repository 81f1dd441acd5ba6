/*
 * Checks how message markup becomes plain search text and how pieces of text are joined under a
 * name. A table of inputs goes through strip_markup, covering block marks, inline marks, fences
 * and line ends, and each non-empty result in it ends in a line feed even if the input had none.
 * join_lines is then checked for trimming and for empty input. The last test times strip_markup on
 * very long single lines. The calls share no state, so cases can be added or reordered freely.
 */
#include "desktop-core/messages/search_text.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace desktop_core::messages::search_text {
namespace {

struct Case {
  const char* name;
  const char* in;
  const char* out;
};

TEST(StripMarkup, LinesBlocksAndInlineMarks) {
  // Blank lines vanish outside a fence but are kept inside one, as the fenced code case shows. A
  // fence closes on a run of the same mark at least as long as its opener with nothing after it,
  // so three ticks inside a four-tick fence are content.
  const Case cases[] = {
      {"heading", "## Title here", "Title here\n"},
      {"heading glued to its word", "#tag", "tag\n"},
      {"quote", "> quoted text", "quoted text\n"},
      {"mixed leading marks", " > ## both", "both\n"},
      {"table keeps pipes, separator goes", "| a | b |\n|---|:-:|\n| 1 | 2 |", "| a | b |\n| 1 | 2 |\n"},
      {"rules and setext lines", "***\n- - -\n===\ntext", "text\n"},
      {"star emphasis goes, underscores stay", "**bold** and _it_", "bold and _it_\n"},
      {"strike-through pairs go, a lone tilde stays", "~~gone~~ ~x", "gone ~x\n"},
      {"code span keeps its content", "run `a*b` now", "run a*b now\n"},
      {"double ticks hold a single tick", "``a`b``", "a`b\n"},
      {"a lone tick is dropped", "it`s *fine*", "its fine\n"},
      {"a longer run does not close a shorter one", "`a``b", "ab\n"},
      {"link keeps its text", "see [the docs](https://x.y/z) ok", "see the docs ok\n"},
      {"image keeps its text", "![alt *t*](img.png)", "alt t\n"},
      {"link without closing paren stays as written", "[a](b", "[a](b\n"},
      {"bracket not followed by paren", "[a] (b)", "[a] (b)\n"},
      {"escaped star is literal", "\\*not\\* gone", "*not* gone\n"},
      {"backslash before a letter stays", "a\\b \\", "a\\b \\\n"},
      {"escaped tick does not open a span", "\\`x` y", "`x y\n"},
      {"fenced code comes out unchanged", "```js\n  let *a* = 1;\n\n```\nafter", "  let *a* = 1;\n\nafter\n"},
      {"four-tick fence is not closed by three", "````\n```\nx\n````\ny", "```\nx\ny\n"},
      {"fence close needs no info text", "```\na\n``` js\nb\n```", "a\n``` js\nb\n"},
      {"tilde fence", "~~~\n*a*\n~~~", "*a*\n"},
      {"tick fence line with a later tick is text", "```a`b", "ab\n"},
      {"unclosed fence lasts to the end", "```\n# kept", "# kept\n"},
      {"CRLF lines", "a\r\nb\r\n", "a\nb\n"},
      {"only blank lines", "\n  \n\t\n", ""},
      {"unicode white space before a heading", "\u3000# x", "x\n"},
      {"multibyte text untouched", "caf\u00e9 *\u00fcber*", "caf\u00e9 \u00fcber\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_markup(c.in), c.out) << c.name;
}

TEST(StripMarkup, JoinDropsEmptyPiecesAndTheNameWithNoText) {
  // The piece " \n " is empty once trimmed, so it adds no line. The name survives as long as one
  // piece has text.
  auto a = join_lines({"  word  ", "", " \n "}, "Ada");
  EXPECT_EQ(a.first, "word");
  EXPECT_EQ(a.second, "Ada");
  auto b = join_lines({" ", ""}, "Ada");
  EXPECT_EQ(b.first, "");
  EXPECT_EQ(b.second, "");
  auto c = join_lines({"one\n", "two"}, "");
  EXPECT_EQ(c.first, "one\ntwo");
}

// Lines of unmatched openers must not make the pass quadratic: 10,000 runs of
// distinct lengths' worth of openers in one line finish quickly.
TEST(StripMarkup, UnmatchedOpenersInOneLineStayLinear) {
  std::string ticks;
  for (int i = 0; i < 10000; ++i) ticks += (i % 2 ? "`a" : "``b");
  ticks += "```c";  // closes nothing
  std::string brackets(200000, '[');
  std::string links;
  for (int i = 0; i < 20000; ++i) links += "[x](";
  for (const std::string* s : {&ticks, &brackets, &links}) {
    auto start = std::chrono::steady_clock::now();
    std::string out = strip_markup(*s);
    auto took = std::chrono::steady_clock::now() - start;
    // Rescanning the rest of the line at each of the 200,000 brackets would take about 20 billion
    // steps; the loose bound catches that without failing on a slow machine.
    EXPECT_LT(took, std::chrono::seconds(5)) << "quadratic in the text";
    EXPECT_FALSE(out.empty());
  }
}

}  // namespace
}  // namespace desktop_core::messages::search_text
