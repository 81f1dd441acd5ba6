// The long-message preview, how mentions survive it, and the media form of file URLs.
#include "desktop-core/messages/preview.h"

#include <gtest/gtest.h>

namespace desktop_core::messages {
namespace {

// The text opens with an ellipsis (three UTF-8 bytes) and a blank line, so it is joined straight
// onto the cut text with no separator. The tests expect it after short and empty text as well, not
// just after text that was cut.
const std::string kNotice =
    "\xE2\x80\xA6\n\n[The message above is a preview only. The full message is in the attached file message.md. "
    "Read that file before responding.]";

// Offset and length count UTF-16 units of the message text, and the length includes the "@", so
// "@Ada" has length 4.
MentionEntity mention(std::string kind, std::string id, std::string name, uint64_t offset, uint64_t length) {
  MentionEntity m;
  m.kind = std::move(kind);
  m.id = std::move(id);
  m.name = std::move(name);
  m.offset = offset;
  m.length = length;
  return m;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PreviewNotice, KeepsTheFirst200CharactersOfTheTrimmedText) {
  struct Case {
    std::string text, kept;
  };
  // Trimming comes before counting: the line feeds and spaces around the 150 letters are gone
  // before the limit of 200 applies.
  std::vector<Case> cases = {
      {"\n\n  " + std::string(150, 'a') + " \n", std::string(150, 'a')},
      {std::string(300, 'b'), std::string(200, 'b')},
      // Characters, not bytes: 250 two-byte letters keep 200 of them.
      {repeat("\xC3\xA9", 250), repeat("\xC3\xA9", 200)},
      // Unicode white space (no-break space, ideographic space) is trimmed too.
      {"\xC2\xA0\xE3\x80\x80word\xC2\xA0", "word"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(preview_notice(c.text), c.kept + kNotice) << c.text.substr(0, 20);
}

// UTF-16 units of UTF-8 text.
uint64_t u16(std::string_view s) {
  uint64_t n = 0;
  // Continuation bytes (10xxxxxx) are skipped, so each character counts once at its lead byte. A
  // lead byte of 0xF0 or more starts a four-byte character, which is a surrogate pair in UTF-16
  // and counts as two.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  return n;
}

TEST(PreviewWithMentions, MentionsInsideTheCutMoveAndOthersAreNamedOnceAtTheEnd) {
  // Two leading line feeds, and an emoji (two UTF-16 units) before Ada's mention.
  std::string text = "\n\nhi \xF0\x9F\x98\x80 @Ada look " + std::string(300, 'x') + " @Bo @Bo";
  // Ada starts at 2 line feeds + 3 for "hi " + 2 for the emoji + 1 space = 8, and Bo at 8 + 4 + 6
  // + 300 + 1 = 319.
  const uint64_t ada = 2 + 3 + 2 + 1;
  const uint64_t bo = ada + 4 + 6 + 300 + 1;
  // Bo comes first here although Ada stands earlier in the text, so the result must not depend on
  // the order given.
  std::vector<MentionEntity> given = {
      mention("agent", "b", "Bo", bo, 3),
      mention("member", "a", "Ada", ada, 4),
      mention("agent", "b", "Bo", bo + 4, 3),
  };
  auto got = preview_with_mentions(text, given);
  // The cut counts characters, so the emoji is one here: "hi ", emoji, space, "@Ada" and " look "
  // make 15, which leaves room for 185 of the x's.
  std::string shown = "hi \xF0\x9F\x98\x80 @Ada look " + std::string(185, 'x') + kNotice;
  EXPECT_EQ(got.text, shown + "\n@Bo");
  // Ada moves from 8 to 6 because two line feeds were trimmed. Bo's offset skips the line feed
  // after the notice.
  std::vector<MentionEntity> want = {mention("member", "a", "Ada", 6, 4),
                                     mention("agent", "b", "Bo", u16(shown) + 1, 3)};
  EXPECT_EQ(got.entities, want);
}

TEST(PreviewWithMentions, StaleOverlappingAndStraddlingMentionsAreNamedAfterTheNotice) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<MentionEntity> given;
    std::vector<MentionEntity> kept;  // in the preview, moved
    std::vector<std::string> named;   // appended after a line feed
  };
  const std::string more(300, 'z');
  // The straddling mention covers 198 to 202, across the cut at 200. In the overlap case "CD"
  // starts at 4, where the kept mention ends, yet it is refused because it lies inside "B@C" (2 to
  // 6), itself refused.
  std::vector<Case> cases = {
      {"renamed since", "@Ann " + more, {mention("member", "u1", "Anna", 0, 4)}, {}, {"Anna"}},
      {"straddles the cut", std::string(198, 'q') + "@Bob " + more, {mention("member", "u2", "Bob", 198, 4)}, {},
       {"Bob"}},
      {"starts inside the one before it, dropped or not", "@A@B@CD " + more,
       {mention("member", "1", "A@B", 0, 4), mention("member", "2", "B@C", 2, 4), mention("member", "3", "CD", 4, 3)},
       {mention("member", "1", "A@B", 0, 4)},
       {"B@C", "CD"}},
      {"same person kept in place is not named again", "@Al @Al " + more,
       {mention("member", "u3", "Al", 0, 3), mention("member", "u3", "Al", 4, 3), mention("member", "u3", "Al", 400, 3)},
       {mention("member", "u3", "Al", 0, 3), mention("member", "u3", "Al", 4, 3)},
       {}},
      {"zero length is never valid", "@Cy " + more, {mention("member", "u4", "", 0, 0)}, {}, {""}},
      {"none", more, {}, {}, {}},
  };
  for (auto& c : cases) {
    auto got = preview_with_mentions(c.text, c.given);
    std::string want_text = preview_notice(c.text);
    std::vector<MentionEntity> want = c.kept;
    if (!c.named.empty()) want_text += "\n";
    // The offset is taken after the separator and before the name is added, so it points at the
    // "@". An empty name still gives a mention of length 1.
    for (size_t i = 0; i < c.named.size(); ++i) {
      if (i) want_text += " ";
      MentionEntity m;
      for (auto& g : c.given)
        if (g.name == c.named[i]) m = g;
      m.offset = u16(want_text);
      m.length = u16("@" + c.named[i]);
      want_text += "@" + c.named[i];
      want.push_back(m);
    }
    EXPECT_EQ(got.text, want_text) << c.what;
    EXPECT_EQ(got.entities, want) << c.what;
  }
}

TEST(IsValidMention, ReadsTheRangeAsAtAndName) {
  // The "@" signs stand at units 2 and 7 and the text is 10 units long, so the range 7 to 10 just
  // fits and 8 to 11 runs past the end.
  std::u16string text = u"x @Zo\xD800 @Zo";
  EXPECT_TRUE(is_valid_mention(text, mention("member", "z", "Zo", 2, 3)));
  EXPECT_FALSE(is_valid_mention(text, mention("member", "z", "Zo", 2, 2)));
  EXPECT_TRUE(is_valid_mention(text, mention("member", "z", "Zo", 7, 3)));
  EXPECT_FALSE(is_valid_mention(text, mention("member", "z", "Zo", 8, 3)));
  // An unpaired surrogate reads as U+FFFD.
  EXPECT_TRUE(is_valid_mention(text, mention("member", "z", "Zo\xEF\xBF\xBD", 2, 4)));
  // Offset plus length wraps round to 1 here, so a bounds check that simply adds the two would let
  // the range through.
  EXPECT_FALSE(is_valid_mention(text, mention("member", "z", "Zo", UINT64_MAX, 2)));
}

TEST(MediaUrl, RewritesOnlyServerFilePaths) {
  struct Case {
    std::string in, out;
  };
  // The prefix has to stand at the very start and include its last slash: "filesx" and a full
  // https address holding the same path come back unchanged.
  std::vector<Case> cases = {
      {"/api/app/files/k1/a.png", "app://corvane/_media/files/k1/a.png"},
      {"/api/app/files/", "app://corvane/_media/files/"},
      {"/api/app/filesx", "/api/app/filesx"},
      {"/api/app/other/k", "/api/app/other/k"},
      {"https://cdn.example/api/app/files/k", "https://cdn.example/api/app/files/k"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(media_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace desktop_core::messages
