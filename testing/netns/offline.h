// Offline isolation for tests that start real agent CLIs: every such CLI runs in
// a network namespace whose only interface is `lo`, so a stray look-up or
// connection cannot leave the machine.
//
// Two ways in:
//  - wrap one command: offline_argv({"claude", ...}) gives the argv that runs it
//    through run-offline.sh;
//  - re-execute the current gtest test inside a namespace: put
//    CORVANE_RUN_TEST_OFFLINE() first in the test body; the body then runs only in
//    the re-executed child, where in-process fakes and spawned CLIs share `lo`.
// All functions are thread-safe.
#pragma once

#include <string>
#include <vector>

#include "testing/support/prerequisite.h"

namespace corvane_testing {

// Absolute path of run-offline.sh ($CORVANE_SOURCE_DIR/testing/netns/... when set).
std::string run_offline_script();

// Empty when run-offline.sh can isolate a command on this machine (root, unshare,
// ip, and a probe run that succeeded); else why not. Probed once per process.
std::string offline_isolation_problem();
bool offline_isolation_available();

// The argv that runs `cmd` through run-offline.sh (cmd[0] is looked up in PATH).
std::vector<std::string> offline_argv(const std::vector<std::string>& cmd);

// Empty when the calling process sits in a network namespace with only `lo` and
// no route off it; else the reason (for example the name of another interface).
std::string isolation_problem_here();
inline bool isolated_here() { return isolation_problem_here().empty(); }

enum class OfflineStep { run_body, finished };

// See CORVANE_RUN_TEST_OFFLINE. On `finished`, *skip_reason is non-empty when the
// test should be reported as skipped.
OfflineStep run_current_test_offline(std::string* skip_reason);

}  // namespace corvane_testing

// First statement of a test that must run offline. Outside a namespace it runs
// this one test again under run-offline.sh and reports the child's result (or
// skips when isolation is unavailable); inside, it lets the body run.
#define CORVANE_RUN_TEST_OFFLINE()                                                     \
  do {                                                                                 \
    std::string corvane_skip_reason_;                                                  \
    if (::corvane_testing::run_current_test_offline(&corvane_skip_reason_) ==          \
        ::corvane_testing::OfflineStep::finished) {                                    \
      if (!corvane_skip_reason_.empty()) CORVANE_PREREQUISITE_MISSING(corvane_skip_reason_);     \
      return;                                                                          \
    }                                                                                  \
  } while (0)
