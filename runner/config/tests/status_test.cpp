#include "runner/config/status.h"

#include <gtest/gtest.h>

namespace {

using runner::config::SessionStatus;
using runner::config::TaskStatus;

TEST(StatusWords, EachWordReadsBackAndOthersAreNothing) {
  for (auto s : {SessionStatus::Starting, SessionStatus::Idle, SessionStatus::Running, SessionStatus::Waiting,
                 SessionStatus::Suspended, SessionStatus::Closed})
    EXPECT_EQ(runner::config::parse_session_status(runner::config::status_word(s)), s);
  EXPECT_EQ(runner::config::status_word(SessionStatus::Suspended), "suspended");
  for (auto t : {TaskStatus::Running, TaskStatus::Completed, TaskStatus::Failed, TaskStatus::Stopped})
    EXPECT_EQ(runner::config::parse_task_status(runner::config::status_word(t)), t);
  EXPECT_EQ(runner::config::status_word(TaskStatus::Stopped), "stopped");
  for (const char* other : {"", "Idle", "pending", "error", "running "}) {
    EXPECT_FALSE(runner::config::parse_session_status(other)) << other;
    EXPECT_FALSE(runner::config::parse_task_status(other)) << other;
  }
}

}  // namespace
