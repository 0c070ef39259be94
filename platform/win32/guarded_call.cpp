#include "platform/guarded_call.h"

#include <malloc.h>
#include <windows.h>

#include <cstdio>
#include <exception>
#include <mutex>

namespace morvex {

namespace {

// The jump target of the guarded call running on this thread, if any, and
// the exception that ended it. The jump restores registers only, which is
// all a target set in CallGuarded's own frame needs.
thread_local void** t_guard = nullptr;
thread_local DWORD t_fault = 0;

LONG CALLBACK GuardHandler(EXCEPTION_POINTERS* info) {
  if (t_guard == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      break;
    default:
      // C++ exceptions and everything else unwind as usual.
      return EXCEPTION_CONTINUE_SEARCH;
  }
  t_fault = code;
  __builtin_longjmp(t_guard, 1);
}

// The handler is process-wide: the first thread to enter a guarded call
// adds it, the last one to leave removes it.
std::mutex g_handlerMutex;
int g_handlerUsers = 0;
void* g_handler = nullptr;

void InstallGuardHandler() {
  std::lock_guard lock(g_handlerMutex);
  if (g_handlerUsers++ == 0) g_handler = AddVectoredExceptionHandler(1, &GuardHandler);
}

void RemoveGuardHandler() {
  std::lock_guard lock(g_handlerMutex);
  if (--g_handlerUsers == 0 && g_handler != nullptr) {
    RemoveVectoredExceptionHandler(g_handler);
    g_handler = nullptr;
  }
}

std::string FaultText(DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  const char* name = code == EXCEPTION_ACCESS_VIOLATION     ? "access violation"
                     : code == EXCEPTION_STACK_OVERFLOW     ? "stack overflow"
                     : code == EXCEPTION_INT_DIVIDE_BY_ZERO ? "division by zero"
                                                            : "processor exception";
  return std::string("exception ") + hex + " (" + name + ")";
}

}  // namespace

GuardedOutcome CallGuarded(const std::function<int32_t()>& call) {
  GuardedOutcome outcome;
  const bool outermost = t_guard == nullptr;
  if (outermost) InstallGuardHandler();
  // volatile: read again after a jump back from the handler.
  void** volatile const outer = t_guard;
  void* target[5];
  if (__builtin_setjmp(target) == 0) {
    t_guard = target;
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
    outcome.problem = FaultText(t_fault);
    // The guard page that the overflow used up is put back, so the next
    // overflow is caught too.
    if (t_fault == EXCEPTION_STACK_OVERFLOW) _resetstkoflw();
  }
  t_guard = outer;
  if (outermost) RemoveGuardHandler();
  return outcome;
}

}  // namespace morvex
