#pragma once
// The daemon a benchmark measures, started as a person's would be but quiet.
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// `exe daemon` with this process's environment less its TAVIK_ variables and the
// crash reports' address, plus `extra` ("NAME=value"), its output thrown away.
// The pid, or -1 when it could not start.
inline pid_t spawn_quiet_daemon(const std::string& exe, std::vector<std::string> extra) {
  std::vector<char*> envp;
  for (char** p = environ; *p; ++p)
    if (std::strncmp(*p, "TAVIK_", 6) != 0 && std::strncmp(*p, "CORVANE_CRASH_DSN=", 18) != 0) envp.push_back(*p);
  for (auto& e : extra) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = exe, arg = "daemon";
  char* argv[] = {path.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace bench
