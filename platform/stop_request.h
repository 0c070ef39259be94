// How a service program hears that it should stop: SIGTERM, SIGINT or SIGHUP
// here; on Windows Ctrl+C, Ctrl+Break, the console closing, log-off and
// shut-down. Make one StopRequests first thing in main, before any thread:
// the signals are then blocked in every thread and taken by Wait alone, so a
// stop never interrupts a connection half-way (Cancel wakes it with SIGUSR1,
// which from anybody else changes nothing). Wait on one thread; Cancel from
// any.
#pragma once

#include <string>

namespace morvex {

class StopRequests {
 public:
  StopRequests();
  // Not trivial under Windows, where the console handler is removed.
  ~StopRequests();  // NOLINT(performance-trivially-destructible)
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Blocks until a stop is asked for and returns what asked ("Terminated",
  // "Ctrl+C"), or until Cancel (empty).
  [[nodiscard]] std::string Wait();
  void Cancel();
};

}  // namespace morvex
