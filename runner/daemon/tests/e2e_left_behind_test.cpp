// End-to-end: the real daemon with fake-claude as its agent, for what an agent
// leaves behind when it goes: a child holding its output pipe, a child in a
// session of its own.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include "base/process/process.h"
#include "runner/session/tests/e2e_support.h"

namespace {

using namespace runner::testing;

pid_t read_pid(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return 0;
  std::string text = read_file(file);
  if (text.empty() || text.back() != '\n') return 0;
  return static_cast<pid_t>(std::stol(text));
}

// The agent starts a child that detaches (a session of its own, a fork of
// `setsid -f`, a cleared environment: nothing it keeps names the session) and
// exits mid-turn. Its exit ends the turn, whoever still holds the pipe; the
// child ends with the session, closed or stopped with the daemon.
TEST_F(SessionE2E, WhatAnAgentLeavesRunningEndsWithItsTurnAndItsSession) {
  struct Case {
    const char* name;
    const char* spawn;  // `F` stands for the file the child writes its pid to
  };
  const Case cases[] = {
      {"a session of its own", "setsid sleep 3600 & echo $! > 'F'"},
      {"a cleared environment", "env -i setsid sh -c 'echo $$ > F; exec sleep 3600' &"},
      {"setsid -f with a cleared environment", "setsid -f env -i sh -c 'echo $$ > F; exec sleep 3600'"},
  };
  int n = 0;
  for (const Case& k : cases) {
    for (bool by_close : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (by_close ? ", session.close" : ", daemon stop"));
      fs::path pid_file = home.root / ("left-" + std::to_string(++n) + ".pid");
      std::string spawn = k.spawn;
      spawn.replace(spawn.find('F'), 1, pid_file.string());
      json turn = json::array(
          {json{{"text", "going"}}, json{{"spawn", spawn}}, json{{"sleep_ms", 200}}, json{{"exit", 0}}});
      set_script({{"turns", json::array({turn})}});
      start_daemon();
      auto c = connect();
      std::string id = create(*c)["id"];
      prompt(*c, id, "hi", "t1");
      pid_t left = 0;
      ASSERT_TRUE(eventually([&] { return (left = read_pid(pid_file)) > 0; })) << "the agent started nothing";
      struct Cleanup {
        pid_t pid;
        ~Cleanup() { ::kill(pid, SIGKILL); }
      } cleanup{left};
      EXPECT_TRUE(c->until_ended("t1")) << testing::PrintToString(c->kinds());
      ASSERT_TRUE(base::process::running(left));
      if (by_close) {
        c->ok("session.close", {{"session_id", id}});
      } else {
        stop_daemon();
      }
      EXPECT_TRUE(eventually([&] { return !base::process::running(left); })) << "pid " << left << " outlived it";
      if (by_close) stop_daemon();
    }
  }
}

}  // namespace
