/*
 * Decides whether this process is confined to loopback and, if not, runs a command or the current
 * gtest test through run-offline.sh. run_current_test_offline checks the process's own interfaces
 * and routes, then the child marker, then the cached probe of the script, and only then starts
 * this same executable with a filter for one test. The child passes through the same function, is
 * found isolated and runs its body, while the parent turns the child's status and output into its
 * own result.
 */
#include "testing/netns/offline.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "base/process/process.h"
#include "testing/support/children.h"

namespace corvane_testing {
namespace {

constexpr const char* kChildMarker = "CORVANE_OFFLINE_CHILD";

// Runs argv with stdout and stderr merged into one pipe, in its own process group,
// killing the group when the deadline passes.
Captured run_with_env(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                      std::chrono::seconds limit) {
  base::process::Command cmd(argv.at(0));
  cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end())).new_process_group();
  for (const auto& kv : extra_env) {
    // Splits at the first '=', so "A=b=c" sets A to "b=c"; an entry without '=' is set to the
    // empty string.
    auto eq = kv.find('=');
    cmd.env(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
  }
  return corvane_testing::run_captured(std::move(cmd), limit);
}

std::string self_exe() {
  char buf[4096];
  // readlink adds no terminating null, so the returned length bounds the string.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string run_offline_script() {
  // The variable wins only when it leads to a readable script; otherwise the compiled-in path is
  // returned unchecked, and the probe tests it.
  if (const char* src = std::getenv("CORVANE_SOURCE_DIR"); src && *src) {
    std::string p = std::string(src) + "/testing/netns/run-offline.sh";
    if (access(p.c_str(), R_OK) == 0) return p;
  }
  return CORVANE_NETNS_SCRIPT;
}

std::string offline_isolation_problem() {
  static std::once_flag once;
  static std::string problem;
  // Concurrent callers wait here for the first probe; afterwards the text is only read, so later
  // changes of privilege go unnoticed.
  std::call_once(once, [] {
    if (geteuid() != 0) {
      problem = "not root: network namespaces need CAP_SYS_ADMIN";
      return;
    }
    std::string script = run_offline_script();
    if (access(script.c_str(), R_OK) != 0) {
      problem = "missing " + script;
      return;
    }
    // The probe runs the same checks the real runs do, so "available" means a
    // command would really be isolated.
    Captured r = run_with_env({"bash", script, "true"}, {}, std::chrono::seconds(20));
    // A probe killed at its 20 s deadline has code -1 and is reported here too.
    if (r.code != 0) {
      problem = "run-offline.sh probe failed (status " + std::to_string(r.code) + "): " + r.output;
      while (!problem.empty() && problem.back() == '\n') problem.pop_back();
    }
  });
  return problem;
}

bool offline_isolation_available() { return offline_isolation_problem().empty(); }

std::vector<std::string> offline_argv(const std::vector<std::string>& cmd) {
  // bash reads the script as a file, so it needs read permission but no execute bit, which matches
  // the R_OK checks.
  std::vector<std::string> argv{"bash", run_offline_script()};
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  return argv;
}

std::string isolation_problem_here() {
  std::ifstream dev("/proc/self/net/dev");
  if (!dev) return "cannot read /proc/self/net/dev";
  std::string line;
  int lineno = 0;
  bool saw_lo = false;
  while (std::getline(dev, line)) {
    if (++lineno <= 2) continue;  // two header lines
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are padded on the left: "    lo: 0 ..." must become "lo" to match.
    name.erase(0, name.find_first_not_of(' '));
    if (name == "lo") {
      saw_lo = true;
      continue;
    }
    return "network interface `" + name + "` is present";
  }
  if (!saw_lo) return "no loopback interface";
  // An IPv4 route in the main table would mean a way off the machine.
  std::ifstream route("/proc/self/net/route");
  lineno = 0;
  while (std::getline(route, line)) {
    if (++lineno == 1) continue;
    std::istringstream fields(line);
    std::string iface;
    fields >> iface;
    if (!iface.empty() && iface != "lo") return "route via `" + iface + "`";
  }
  return {};
}

OfflineStep run_current_test_offline(std::string* skip_reason) {
  skip_reason->clear();
  // Must come before the marker test: a properly isolated child carries the marker too and has to
  // run its body.
  if (isolated_here()) return OfflineStep::run_body;
  // Without this stop, a child that is not isolated would start another child, and so on.
  if (std::getenv(kChildMarker)) {
    ADD_FAILURE() << "re-executed offline test is not isolated: " << isolation_problem_here();
    return OfflineStep::finished;
  }
  if (std::string why = offline_isolation_problem(); !why.empty()) {
    *skip_reason = "offline isolation unavailable (" + why + "); real agent CLIs are never run unisolated";
    return OfflineStep::finished;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // Colour codes would split "[  PASSED  ] 1 test", which is searched for below.
  Captured r = run_with_env(offline_argv({self_exe(), filter, "--gtest_color=no"}),
                             {std::string(kChildMarker) + "=1"}, std::chrono::seconds(120));
  std::cout << "---- offline run of " << info->test_suite_name() << "." << info->name() << " ----\n"
            << r.output << "---- end of offline run ----" << std::endl;
  // Tested before the status, because a killed run keeps code -1 and would look like an ordinary
  // failure.
  if (r.timed_out) {
    ADD_FAILURE() << "offline run timed out after 120 s";
  } else if (r.code != 0) {
    ADD_FAILURE() << "offline run failed with status " << r.code << " (output above)";
  } else if (r.output.find("[  SKIPPED ]") != std::string::npos) {
    *skip_reason = "skipped inside the namespace (see output)";
  } else if (r.output.find("[  PASSED  ] 1 test") == std::string::npos) {
    // Status 0 alone proves nothing: gtest can also exit with 0 when the filter matches no test.
    ADD_FAILURE() << "offline run did not run the test (output above)";
  }
  return OfflineStep::finished;
}

}  // namespace corvane_testing
