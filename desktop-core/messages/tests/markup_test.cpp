// Markup removal for local search: the line rules, fences and the inline rules.
#include "desktop-core/messages/search_text.h"

#include <gtest/gtest.h>

namespace desktop_core::messages::search_text {
namespace {

// Outside fences, blank lines vanish and each line that is kept ends in a newline, even if the
// input's last line had none. Inside a fence, blank lines and markup are kept as they are.
TEST(StripMarkup, LineAndInlineRules) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  // Order matters in the last case: the link is recognised first, with "a `b" as its text, so the
  // backtick after "d" cannot pair with the one inside. Both are then lone backticks and are
  // dropped, which gives "a b d". In "```a`b`" the later backticks rule out a fence, so the line
  // follows the inline rules: the unmatched run of three goes and the span yields "b".
  std::vector<Case> cases = {
      {"heading", "## Title here", "Title here\n"},
      {"quote and heading sign glued to a word", "> quoted\n#word", "quoted\nword\n"},
      {"table keeps its bars, its separator row goes", "| a | b |\n|---|:-:|\n| 1 | 2 |", "| a | b |\n| 1 | 2 |\n"},
      {"rules and setext underlines", "***\n- - -\n===\ntext", "text\n"},
      {"emphasis: asterisks go, underscores stay", "**bold** and _it_", "bold and _it_\n"},
      {"strike pairs go, a lone tilde stays", "~~gone~~ ~5", "gone ~5\n"},
      {"code span keeps asterisks", "a `*x*` b", "a *x* b\n"},
      {"a double-backtick span may hold one", "``a ` b``", "a ` b\n"},
      {"a lone backtick is dropped and the rest converted", "a ` *b*", "a  b\n"},
      {"link and image keep their text", "[the *site*](http://x) ![pic](p.png)", "the site pic\n"},
      {"a link without a closing parenthesis stays as written", "[a](b c", "[a](b c\n"},
      {"brackets not forming a link", "[a] (b) ! [", "[a] (b) ! [\n"},
      {"escapes", "\\*lit\\* \\q \\", "*lit* \\q \\\n"},
      {"an escaped backtick opens no span", "\\`a`", "`a\n"},
      {"CRLF lines and no extra line for a final LF", "a\r\nb\r\n", "a\nb\n"},
      {"only blank lines", "\n  \n\t\n", ""},
      {"a heading that becomes empty still ends its line", "#", "\n"},
      {"fence with a language: code kept as it is", "```cpp\n  int *p;\n\n```\nafter", "  int *p;\n\nafter\n"},
      {"four backticks are not closed by three", "````\n```\nx\n````\ny", "```\nx\ny\n"},
      {"a closing line with info text does not close", "~~~\na\n~~~ no\n~~~\nb", "a\n~~~ no\nb\n"},
      {"backticks then text with a backtick is no fence", "```a`b`", "ab\n"},
      {"an unclosed fence lasts to the end", "```\n*x*", "*x*\n"},
      {"a span found only beyond the link text is not used", "[a `b](c) d`", "a b d\n"},
  };
  for (auto& c : cases) EXPECT_EQ(strip_markup(c.in), c.out) << c.what;
}

// Pieces are trimmed before the emptiness check, so one made only of spaces adds no blank line.
// The name is returned only when some text is left, otherwise both halves of the pair are empty.
TEST(JoinLines, TrimsDropsEmptyAndKeepsTheNameOnlyWithText) {
  auto [text, name] = join_lines({"  word  ", "   ", "next\n"}, "Ada");
  EXPECT_EQ(text, "word\nnext");
  EXPECT_EQ(name, "Ada");
  auto [none, dropped] = join_lines({" ", ""}, "Ada");
  EXPECT_EQ(none, "");
  EXPECT_EQ(dropped, "");
}

}  // namespace
}  // namespace desktop_core::messages::search_text
