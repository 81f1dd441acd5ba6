// The turn-stream registry: one stream per session, previews only in live
// entries, and a release that removes only the releasing stream's own entry.
#include "desktop-core/kernel/turn_streams.h"

#include <gtest/gtest.h>

namespace desktop_core {
namespace {

StreamingPreview preview(std::string content) {
  return StreamingPreview{"m1", "ag", "Agent", "working", std::move(content), std::nullopt, {}};
}

TEST(TurnStreams, ClaimPreviewAndCancelAll) {
  base::async::CancellationToken parent;
  TurnStreams t(parent);
  auto a = t.claim("s1");
  ASSERT_TRUE(a);
  EXPECT_FALSE(t.claim("s1"));  // a stream already runs
  auto b = t.claim("s2");
  ASSERT_TRUE(b);
  EXPECT_FALSE(t.preview("s1"));  // none until the first piece
  t.set_preview("s1", preview("hel"));
  t.set_preview("s1", preview("hello"));
  EXPECT_EQ(t.preview("s1")->content, "hello");
  t.set_preview("s3", preview("lost"));  // no entry: nothing stored
  EXPECT_FALSE(t.preview("s3"));
  EXPECT_FALSE(t.contains("s3"));

  t.cancel_all();
  EXPECT_TRUE(a->is_cancelled());
  EXPECT_TRUE(b->is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(t.preview("s1"));
  EXPECT_EQ(t.size(), 0u);
  auto again = t.claim("s1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_cancelled());

  parent.cancel();  // the parent's children stop with it
  EXPECT_TRUE(again->is_cancelled());
}

TEST(TurnStreams, AStreamReleasesOnlyItsOwnEntry) {
  TurnStreams t(base::async::CancellationToken{});
  auto old_stream = t.claim("s1");
  auto other = t.claim("s2");
  ASSERT_TRUE(old_stream && other);
  t.cancel_all();  // a 401: every stream is told to stop...
  auto fresh = t.claim("s1");  // ...and a new turn starts before the old stream has ended
  ASSERT_TRUE(fresh);
  t.set_preview("s1", preview("new turn"));
  t.release("s1", *old_stream);  // the old stream ends late
  EXPECT_TRUE(t.contains("s1"));
  EXPECT_EQ(t.preview("s1")->content, "new turn");
  EXPECT_FALSE(t.claim("s1")) << "a second stream would run for the session";

  auto s3 = t.claim("s3");
  t.release("s3", *s3);
  EXPECT_FALSE(t.contains("s3"));
  EXPECT_TRUE(t.contains("s1"));  // other sessions untouched
  t.release("s1", *fresh);
  EXPECT_FALSE(t.contains("s1"));
  EXPECT_FALSE(fresh->is_cancelled());  // release does not cancel
}

}  // namespace
}  // namespace desktop_core
