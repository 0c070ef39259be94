// Calls into code that must not take the program down (log plug-ins): a C++
// exception that leaves the call is caught, and a processor fault during
// it (SIGSEGV, SIGBUS, SIGFPE, SIGILL; on Windows access violations, bad
// instructions, division by zero and stack overflow) jumps back out of it.
// POSIX: handlers installed for the call only, running on a stack of their
// own so that a stack overflow is caught too, and a thread-local sigsetjmp
// target. Windows: a vectored exception handler for the call only and a
// thread-local jump target. Calls nest. What cannot be guarded: code that
// calls abort() or exit(), or faults while holding a lock of the C library
// (later calls may then hang), or a fault on another thread during the call
// (it goes to the handler that was there before). Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace morvex {

struct GuardedOutcome {
  // False when the call raised or faulted; `problem` then says how.
  bool completed = false;
  int32_t answer = 0;
  std::string problem;
};

[[nodiscard]] GuardedOutcome CallGuarded(const std::function<int32_t()>& call);

}  // namespace morvex
