#pragma once
// An alternate signal stack for the calling thread, so a fatal-signal handler
// (crash reporting) still runs when the thread's own stack is used up.
//
// Idempotent per thread; a stack set up here is let go when the thread ends.
// A thread that already has an alternate stack keeps it. Never fails: without
// memory the thread simply has none. Safe to call from any thread.
namespace base {

void ensure_signal_stack();

}  // namespace base
