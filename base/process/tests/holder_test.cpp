#include "base/process/holder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/process/adopted.h"
#include "base/process/process.h"
#include "testing/support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::process::Command;

bool within(std::chrono::milliseconds bound, const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

pid_t pid_in(const fs::path& file) {
  std::ifstream in(file);
  long v = 0;
  return in >> v ? static_cast<pid_t>(v) : 0;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  return static_cast<pid_t>(std::atol(all.c_str() + close + 4));
}

// A program that leaves a child running in a cleared environment and a session
// of its own, then exits with 3 once the child has written its pid.
Command leaving(const fs::path& pid_file) {
  Command cmd("/bin/sh");
  const std::string f = pid_file.string();
  cmd.args({"-c", "env -i setsid sh -c 'echo $$ > " + f + ".new; mv " + f + ".new " + f + "; exec sleep 60' & " +
                      "while [ ! -s " + f + " ]; do sleep 0.01; done; exit 3"});
  cmd.stdout_to(base::process::Stdio::kNull).new_process_group().held_for("owner-1");
  return cmd;
}

// The caller sees the program's own end: its code, or the signal that ended it,
// sent to the group as a stop sends it; the holder and its front let it pass.
TEST(Holder, TheCallerSeesTheProgramsOwnEnd) {
  struct Case {
    const char* script;
    int signal_group;  // sent once the program runs, 0 for none
    std::string status;
  };
  const Case cases[] = {
      {"exit 7", 0, "exit status: 7"},
      {"echo up; exec sleep 60", SIGTERM, "signal: 15 (SIGTERM)"},
      {"echo up; exec sleep 60", SIGINT, "signal: 2 (SIGINT)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.script);
    Command cmd("/bin/sh");
    cmd.args({"-c", k.script}).stdout_to(base::process::Stdio::kPipe).new_process_group().held_for("o");
    auto child = base::process::spawn(cmd);
    ASSERT_TRUE(child.ok()) << child.error().chain();
    if (k.signal_group) {
      auto fd = child->take_stdout_fd();
      char buf[8];
      ASSERT_GT(::read(fd.get(), buf, sizeof buf), 0);  // the program runs
      ASSERT_TRUE(child->signal_group(k.signal_group).ok());
    }
    auto st = child->wait_for(20s);
    ASSERT_TRUE(st.ok() && st->has_value());
    EXPECT_EQ((*st)->to_string(), k.status);
  }
}

// What the program leaves is held below a holder that names its owner. A
// process that is no subreaper cannot keep it: the holder ends it as soon as
// the front has gone. A subreaper adopts the holder, which holds it on until
// it is ended with its descendants.
TEST(Holder, WhatTheProgramLeavesStaysBelowAHolderNamingItsOwner) {
  corvane_testing::TempDir dir("holder");
  // Starts the program, waits for its end (its own code); the pid it left.
  auto run_leaving = [&](const char* name) -> pid_t {
    fs::path pid_file = dir.path() / name;
    auto child = base::process::spawn(leaving(pid_file));
    EXPECT_TRUE(child.ok());
    if (!child.ok()) return 0;
    pid_t left = 0;
    EXPECT_TRUE(within(10s, [&] { return (left = pid_in(pid_file)) > 0; }));
    auto st = child->wait_for(20s);
    EXPECT_TRUE(st.ok() && st->has_value());
    if (st.ok() && st->has_value()) EXPECT_EQ((*st)->to_string(), "exit status: 3");
    return left;
  };
  {
    SCOPED_TRACE("no subreaper");
    pid_t left = run_leaving("a.pid");
    ASSERT_GT(left, 0);
    EXPECT_TRUE(within(10s, [&] { return !base::process::running(left); })) << "pid " << left << " was left";
  }
  {
    SCOPED_TRACE("a subreaper");
    ASSERT_TRUE(base::process::become_subreaper());
    pid_t left = run_leaving("b.pid");
    ASSERT_GT(left, 0);
    ASSERT_TRUE(base::process::running(left));
    pid_t holder = parent_of(left);
    EXPECT_EQ(base::process::holder_owner(holder), std::optional<std::string>("owner-1"));
    EXPECT_EQ(parent_of(holder), ::getpid()) << "the holder was not adopted";
    EXPECT_EQ(base::process::holder_owner(left), std::nullopt);
    ::kill(holder, SIGKILL);
    ::kill(left, SIGKILL);
    EXPECT_TRUE(within(10s, [&] {
      base::process::reap_adopted();
      return !base::process::running(left) && !base::process::running(holder);
    }));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  }
}

}  // namespace
