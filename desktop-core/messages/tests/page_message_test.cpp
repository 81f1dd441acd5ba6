/*
 * Checks how a history object becomes a stored page message, and the line joining that shapes its
 * text and sender name. A text id is required; other unusable fields fall back to absent or zero.
 */
#include "desktop-core/messages/page_message.h"

#include <gtest/gtest.h>

#include "desktop-core/messages/search_text.h"

namespace {

using desktop_core::messages::page_message_from_json;
using desktop_core::messages::search_text::join_lines;
using nlohmann::json;

// Trimming also covers the ideographic space U+3000, so that piece counts as empty.
TEST(JoinLines, TrimsDropsEmptyAndNamesOnlyWithText) {
  EXPECT_EQ(join_lines({"  a ", "", " \u3000", "b\n"}, "Ann"), (std::pair<std::string, std::string>{"a\nb", "Ann"}));
  EXPECT_EQ(join_lines({" ", ""}, "Ann"), (std::pair<std::string, std::string>{"", ""}));
}

TEST(PageMessage, FromHistoryObjects) {
  EXPECT_FALSE(page_message_from_json(json::parse(R"({"seq":1})")));
  EXPECT_FALSE(page_message_from_json(json::parse(R"({"id":5})")));
  // Of the five blocks, the billing one and the notice with another key add nothing, which leaves
  // "hello", "run" and "a.png".
  auto m = page_message_from_json(json::parse(R"({"id":"m1","seq":9223372036854775808,"createdAt":1.5,
      "author":"agent","authorName":"Bot","blocks":[{"type":"text","text":" hello "},
      {"type":"text","text":"paid","billingNotice":true},{"type":"notice","key":"scheduled_run","text":"run"},
      {"type":"notice","key":"other","text":"no"},{"type":"attachment","name":"a.png"}]})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message_id, "m1");
  // 9223372036854775808 is one above the int64_t maximum, so the seq is absent while the message
  // itself is kept.
  EXPECT_FALSE(m->seq);
  EXPECT_EQ(m->created_at, 0);
  EXPECT_EQ(m->plain_text, "hello\nrun\na.png");
  EXPECT_EQ(m->sender_name, "Bot");
  EXPECT_EQ(m->message_json.substr(0, 8), "{\"author");  // compact, keys sorted
  auto human = page_message_from_json(json::parse(R"({"id":"m2","seq":-3,"createdAt":7,"author":"human",
      "authorName":"Me","blocks":[{"type":"text","text":"x"}]})"));
  ASSERT_TRUE(human);
  EXPECT_EQ(human->seq, -3);
  EXPECT_EQ(human->created_at, 7);
  EXPECT_EQ(human->sender_name, "");
}

}  // namespace
