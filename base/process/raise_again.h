#pragma once
// Ending as a child ended: a program that stands in for another (a holder, a
// launcher) ends by the same signal, so its own parent sees what really happened.
#include <signal.h>

namespace base::process {

// Raises `sig` with its default action, unblocked. Returns only when that
// action does not end the program (a signal that is ignored by default).
// Async-signal-safe, so a child between fork and exec may call it.
inline void raise_with_default_action(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
}

}  // namespace base::process
