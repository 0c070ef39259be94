#include "platform/guarded_call.h"

#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

namespace morvex {

namespace {

constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr size_t kGuardedCount = sizeof kGuardedSignals / sizeof kGuardedSignals[0];

// The jump target of the plug-in call running on this thread, if any.
thread_local sigjmp_buf* t_guard = nullptr;
// The handlers in place before the guard's, put back after the call.
struct sigaction g_savedActions[kGuardedCount];

// A stack of its own for the handler, so that a plug-in that overflows its
// stack can still be jumped out of.
struct AltStack {
  std::vector<char> memory;
  AltStack()
      : memory(std::max<size_t>(64 * 1024, static_cast<size_t>(sysconf(_SC_SIGSTKSZ)) * 4)) {}
};
thread_local AltStack t_altStack;

void GuardHandler(int signal) {
  if (t_guard != nullptr) siglongjmp(*t_guard, signal);
  // A fault on a thread that is not inside a plug-in call: hand it back to
  // whoever handled it before; the faulting instruction runs again and meets
  // that handler.
  for (size_t i = 0; i < kGuardedCount; ++i) {
    if (kGuardedSignals[i] == signal) sigaction(signal, &g_savedActions[i], nullptr);
  }
}

// The handlers are process-wide: the first thread to enter a plug-in call
// installs them, the last one to leave puts the previous ones back.
std::mutex g_handlerMutex;
int g_handlerUsers = 0;

void InstallGuardHandlers() {
  std::lock_guard lock(g_handlerMutex);
  if (g_handlerUsers++ > 0) return;
  struct sigaction action {};
  action.sa_handler = &GuardHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK;
  for (size_t i = 0; i < kGuardedCount; ++i) {
    sigaction(kGuardedSignals[i], &action, &g_savedActions[i]);
  }
}

void RemoveGuardHandlers() {
  std::lock_guard lock(g_handlerMutex);
  if (--g_handlerUsers > 0) return;
  for (size_t i = 0; i < kGuardedCount; ++i) {
    sigaction(kGuardedSignals[i], &g_savedActions[i], nullptr);
  }
}

}  // namespace

GuardedOutcome CallGuarded(const std::function<int32_t()>& call) {
  GuardedOutcome outcome;
  // A plug-in that writes to the log again lands here nested; the outer call
  // already has the handlers in place.
  const bool outermost = t_guard == nullptr;
  stack_t savedStack{};
  if (outermost) {
    stack_t stack{};
    stack.ss_sp = t_altStack.memory.data();
    stack.ss_size = t_altStack.memory.size();
    sigaltstack(&stack, &savedStack);
    InstallGuardHandlers();
  }
  // volatile: read again after a jump back from the handler.
  sigjmp_buf* volatile const outer = t_guard;
  sigjmp_buf target;
  const int signal = sigsetjmp(target, 1);
  if (signal == 0) {
    t_guard = &target;
    try {
      outcome.answer = call();
      outcome.completed = true;
    } catch (const std::exception& e) {
      outcome.problem = std::string("exception: ") + e.what();
    } catch (...) {
      outcome.problem = "exception of unknown type";
    }
  } else {
    outcome.completed = false;
    outcome.problem =
        std::string("signal ") + std::to_string(signal) + " (" + strsignal(signal) + ")";
  }
  t_guard = outer;
  if (outermost) {
    RemoveGuardHandlers();
    sigaltstack(&savedStack, nullptr);
  }
  return outcome;
}

}  // namespace morvex
