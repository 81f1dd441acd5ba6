#pragma once
// Orphans this process adopts. A child an agent starts may leave its parent's
// tree however it likes (a new session with `setsid`, a double fork); once its
// parent has ended it is reparented to the nearest subreaper, and with
// `become_subreaper` that is this process instead of init, so what an agent
// left running can still be found and ended with it.
//
// The registry of children this process started itself (base::process::spawn)
// tells those apart from the adopted ones, whose end only `reap_adopted`
// collects. Every function here is thread-safe; the scans block (/proc).
#include <sys/types.h>

#include <vector>

namespace base::process {

// Marks this process a child subreaper (prctl PR_SET_CHILD_SUBREAPER). Until
// then `adopted_children` is empty and `reap_adopted` does nothing: a process
// that is not one may have children of its own making that are not ours to reap.
bool become_subreaper();

// The live children this process has and did not start through `spawn`.
std::vector<pid_t> adopted_children();

// Reaps every adopted child that has ended; the number reaped.
unsigned reap_adopted();

namespace detail {
// The spawn registry: held across a start, so a scan never sees a child just
// started and not yet known.
void lock_spawns();
void unlock_spawns();
// With the spawn lock held.
void add_spawned(pid_t pid);
// After a reap of a child that `add_spawned` recorded.
void forget_spawned(pid_t pid);
}  // namespace detail

}  // namespace base::process
