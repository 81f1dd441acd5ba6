/*
 * Checks how words are turned into allow, allow-for-session and deny decisions, and back into
 * words. Two readers are compared over one table: parse_decision takes the whole set of synonyms,
 * parse_decision_word only the words the program itself prints.
 */
#include "runner/config/decision.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using runner::config::Decision;

TEST(DecisionWords, EveryWordOfTheSetAndOnlyThePrintedOnesExactly) {
  // A nullopt decision marks a word that both readers refuse. Matching is exact, so a capital
  // letter as in "Allow" or a trailing space as in "allow " is enough for a refusal.
  struct Case {
    const char* word;
    std::optional<Decision> decision;
    bool printed;  // one of the words events and held tool calls carry
  } cases[] = {
      {"yes", Decision::Allow, false},          {"allow", Decision::Allow, true},
      {"accept", Decision::Allow, false},       {"allow_once", Decision::Allow, false},
      {"always", Decision::AllowSession, false}, {"allow_always", Decision::AllowSession, false},
      {"allow_session", Decision::AllowSession, true}, {"no", Decision::Deny, false},
      {"deny", Decision::Deny, true},           {"reject", Decision::Deny, false},
      {"decline", Decision::Deny, false},       {"Allow", std::nullopt, false},
      {"", std::nullopt, false},                {"allow ", std::nullopt, false},
      {"maybe", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(runner::config::parse_decision(c.word), c.decision);
    // For "yes" the wide reader gives Allow while this one gives nothing, because "yes" is not a
    // printed word.
    EXPECT_EQ(runner::config::parse_decision_word(c.word), c.printed ? c.decision : std::nullopt);
    // Rows marked as printed have a decision, so the dereference is valid, and writing that
    // decision has to give back the same word.
    if (c.printed) {
      EXPECT_EQ(runner::config::decision_word(*c.decision), c.word);
    }
  }
}

TEST(DecisionWords, OfferedOptions) {
  EXPECT_EQ(runner::config::decision_options(), (std::vector<std::string>{"allow", "allow_session", "deny"}));
  // False withdraws only the session-wide choice; allow and deny are offered either way, in the
  // same order.
  EXPECT_EQ(runner::config::decision_options(false), (std::vector<std::string>{"allow", "deny"}));
}

}  // namespace
