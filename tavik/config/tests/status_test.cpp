#include "tavik/config/status.h"

#include <gtest/gtest.h>

namespace {

using tavik::config::SessionStatus;
using tavik::config::TaskStatus;

TEST(StatusWords, EachWordReadsBackAndOthersAreNothing) {
  for (auto s : {SessionStatus::Starting, SessionStatus::Idle, SessionStatus::Running, SessionStatus::Waiting,
                 SessionStatus::Suspended, SessionStatus::Closed})
    EXPECT_EQ(tavik::config::parse_session_status(tavik::config::status_word(s)), s);
  EXPECT_EQ(tavik::config::status_word(SessionStatus::Suspended), "suspended");
  for (auto t : {TaskStatus::Running, TaskStatus::Completed, TaskStatus::Failed, TaskStatus::Stopped})
    EXPECT_EQ(tavik::config::parse_task_status(tavik::config::status_word(t)), t);
  EXPECT_EQ(tavik::config::status_word(TaskStatus::Stopped), "stopped");
  for (const char* other : {"", "Idle", "pending", "error", "running "}) {
    EXPECT_FALSE(tavik::config::parse_session_status(other)) << other;
    EXPECT_FALSE(tavik::config::parse_task_status(other)) << other;
  }
}

}  // namespace
