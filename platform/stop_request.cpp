#include "platform/stop_request.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace morvex {

namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // How Cancel wakes the waiter; sent from outside, it changes nothing.
  sigaddset(&signals, SIGUSR1);
  return signals;
}

std::atomic<bool> g_cancelled{false};

}  // namespace

StopRequests::StopRequests() {
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

StopRequests::~StopRequests() = default;

std::string StopRequests::Wait() {
  const sigset_t signals = StopSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) return {};
    if (sig != SIGUSR1) return strsignal(sig);
    if (g_cancelled) return {};
  }
}

void StopRequests::Cancel() {
  g_cancelled = true;
  // Blocked everywhere, the signal waits until Wait takes it, even when
  // Wait has not begun yet.
  kill(getpid(), SIGUSR1);
}

}  // namespace morvex
