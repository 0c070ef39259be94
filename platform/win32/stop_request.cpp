#include "platform/stop_request.h"

#include <windows.h>

#include <atomic>

namespace morvex {

namespace {

// Manual-reset: once asked, every later Wait returns at once.
HANDLE g_stop = nullptr;
std::atomic<DWORD> g_reason{0};
std::atomic<bool> g_cancelled{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  g_reason = event;
  SetEvent(g_stop);
  // Handled: the process is not ended here, the waiter stops the server.
  return TRUE;
}

}  // namespace

StopRequests::StopRequests() {
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

StopRequests::~StopRequests() {
  SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
}

std::string StopRequests::Wait() {
  WaitForSingleObject(g_stop, INFINITE);
  if (g_cancelled) return {};
  switch (g_reason.load()) {
    case CTRL_C_EVENT:
      return "Ctrl+C";
    case CTRL_BREAK_EVENT:
      return "Ctrl+Break";
    case CTRL_CLOSE_EVENT:
      return "the console closing";
    case CTRL_LOGOFF_EVENT:
      return "log-off";
    default:
      return "shut-down";
  }
}

void StopRequests::Cancel() {
  g_cancelled = true;
  SetEvent(g_stop);
}

}  // namespace morvex
