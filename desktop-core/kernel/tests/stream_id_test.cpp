/*
 * Runs a table of ids through StreamId::parse and checks how each splits. The kind ends at the
 * first colon and rest is all that follows; first() and second() then divide a thread's rest at
 * its own first colon.
 */
#include "desktop-core/kernel/model/stream_id.h"

#include <gtest/gtest.h>

namespace desktop_core {
namespace {

TEST(StreamId, OneReadingOfKindRestAndAThreadsRoot) {
  struct Case {
    const char* id;
    bool parsed;
    const char* kind;
    const char* rest;
    const char* first;
    std::optional<std::string_view> second;
  };
  // In "thread:g1:m7:x" the rest is "g1:m7:x", first is "g1" and second is "m7:x", so later colons
  // stay in the last part.
  const Case cases[] = {
      {"session:s1", true, "session", "s1", "s1", std::nullopt},
      {"group:g1", true, "group", "g1", "g1", std::nullopt},
      {"direct:d-9", true, "direct", "d-9", "d-9", std::nullopt},
      {"thread:g1:m7", true, "thread", "g1:m7", "g1", "m7"},
      {"thread:g1:m7:x", true, "thread", "g1:m7:x", "g1", "m7:x"},
      {"thread:g1", true, "thread", "g1", "g1", std::nullopt},
      {"thread::m7", true, "thread", ":m7", "", "m7"},
      {"session:", true, "session", "", "", std::nullopt},
      {":x", true, "", "x", "x", std::nullopt},
      // No colon: refused, never read as a bare kind.
      {"session", false, "", "", "", std::nullopt},
      {"thread", false, "", "", "", std::nullopt},
      {"", false, "", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto id = StreamId::parse(c.id);
    ASSERT_EQ(id.has_value(), c.parsed);
    // A refused id holds no value, so reading its fields below would be undefined.
    if (!id) continue;
    EXPECT_EQ(id->kind, c.kind);
    EXPECT_EQ(id->rest, c.rest);
    EXPECT_EQ(id->first(), c.first);
    EXPECT_EQ(id->second(), c.second);
  }
}

}  // namespace
}  // namespace desktop_core
