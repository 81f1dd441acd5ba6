#pragma once
// Where the processes compared with one another run. This machine's virtual
// CPUs differ in speed from one moment to the next (the same loop takes 1.4-1.7x
// as long on a CPU whose host core is busy), and the scheduler keeps a mostly
// idle process on the CPU it last ran on: a process that lands on a slow CPU
// stays slow for its whole run while its baseline, on another, does not, and the
// ratio moves with the placement, not with the code. So ours and its baseline
// share the same CPUs (each runs only in its own blocks), and everything else of
// the run (the measuring client, the other processes) keeps off them.
//
// `env` names the variable that picks the CPUs ("3" or "3,7"), or "none" to
// leave placement to the scheduler; by default they are the quietest `width`.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct Placement {
  cpu_set_t before{};
  bool placed = false;
  std::vector<int> chosen;
  std::string error;
  cpu_set_t relayer{}, rest{};

  // Busy time (steal included) of each CPU over a tenth of a second.
  static std::map<int, long long> busy(const std::vector<int>& cpus) {
    auto read = [] {
      std::map<int, long long> m;
      std::ifstream f("/proc/stat");
      for (std::string line; std::getline(f, line);) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream in(line.substr(3));
        int cpu = 0;
        long long user = 0, nice = 0, sys = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        in >> cpu >> user >> nice >> sys >> idle >> iowait >> irq >> softirq >> steal;
        m[cpu] = user + nice + sys + irq + softirq + steal;
      }
      return m;
    };
    auto a = read();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto b = read();
    std::map<int, long long> out;
    for (int c : cpus) out[c] = b[c] - a[c];
    return out;
  }

  Placement(const char* env, std::size_t width) {
    if (::sched_getaffinity(0, sizeof before, &before) != 0) return;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &before)) cpus.push_back(c);
    const char* v = std::getenv(env);
    if ((v && std::string(v) == "none") || cpus.size() < width + 2) return;
    if (v && *v) {
      std::istringstream in(v);
      for (std::string part; std::getline(in, part, ',');) {
        int c = std::atoi(part.c_str());
        if (std::find(cpus.begin(), cpus.end(), c) == cpus.end()) {
          error = std::string(env) + " names a CPU this process may not use";
          chosen.clear();
          return;
        }
        chosen.push_back(c);
      }
    } else {
      auto b = busy(cpus);
      std::vector<std::pair<int, long long>> by(b.begin(), b.end());
      std::stable_sort(by.begin(), by.end(), [](auto& x, auto& y) { return x.second < y.second; });
      for (std::size_t i = 0; i < width; ++i) chosen.push_back(by[i].first);
    }
    CPU_ZERO(&relayer);
    rest = before;
    for (int c : chosen) {
      CPU_SET(c, &relayer);
      CPU_CLR(c, &rest);
    }
    // Children inherit it: whatever the run starts begins off the chosen CPUs.
    placed = set(::getpid(), rest);
  }
  ~Placement() {
    if (placed) set(::getpid(), before);
  }
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;

  int first_cpu() const { return chosen.empty() ? -1 : chosen.front(); }

  // Every thread of `pid`; threads it starts later inherit their creator's set.
  static bool set(pid_t pid, const cpu_set_t& cpus) {
    bool ok = true;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
      ok = ::sched_setaffinity(std::stoi(t.path().filename().string()), sizeof cpus, &cpus) == 0 && ok;
    return ok && !ec;
  }
  // Moves a running process onto the chosen CPUs.
  void relayer_of(pid_t pid) const {
    if (placed && !set(pid, relayer)) throw std::runtime_error("cannot place a relayer on its CPUs");
  }

  // While it lives, the calling thread runs on the chosen CPUs, so what it
  // starts (and what that starts) begins there, threads and children alike.
  class Spawning {
   public:
    explicit Spawning(const Placement& p) : p_(p) {
      if (p_.placed && ::sched_setaffinity(0, sizeof p_.relayer, &p_.relayer) != 0)
        throw std::runtime_error("cannot place a relayer on its CPUs");
    }
    ~Spawning() {
      if (p_.placed) ::sched_setaffinity(0, sizeof p_.rest, &p_.rest);
    }
    Spawning(const Spawning&) = delete;
    Spawning& operator=(const Spawning&) = delete;

   private:
    const Placement& p_;
  };
};

}  // namespace bench
