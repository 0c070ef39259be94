#include "platform/process_window.h"

#include <cstdio>
#include <mutex>

#include "platform/process.h"

namespace morvex {

// The registry itself is the system half's (process_window_system.cpp: a
// table here, real windows on Windows); the program's own entry is kept on
// top of it the same way everywhere.

namespace {

struct ProgramWindow {
  // Held while the entry is found, made or destroyed, so that opening and
  // closing never cross.
  std::mutex mutex;
  ProcessWindowHandle window = 0;
  bool owned = false;
};

ProgramWindow& TheProgramWindow() {
  static ProgramWindow program;
  return program;
}

}  // namespace

std::string ProcessWindowTitle(uint32_t processId) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", processId);
  return std::string(hex) + "_PID_Orvane";
}

void OpenProcessWindow() {
  ProgramWindow& program = TheProgramWindow();
  std::lock_guard lock(program.mutex);
  if (program.window != 0) return;
  const std::string title = ProcessWindowTitle(GetCurrentProcessId());
  const ProcessWindowHandle found = FindProcessWindow(title);
  if (found != 0) {
    program.window = found;
    program.owned = false;
    return;
  }
  // Where the system makes no window (Windows without a desktop) every
  // query answers null, as the program expects of itself anyway.
  program.window = CreateProcessWindow(title);
  program.owned = program.window != 0;
}

void CloseProcessWindow() {
  ProgramWindow& program = TheProgramWindow();
  std::lock_guard lock(program.mutex);
  if (program.owned && program.window != 0) DestroyProcessWindow(program.window);
  program.window = 0;
  program.owned = false;
}

std::shared_ptr<void> QueryProcessObject(const std::string& name) {
  const ProcessWindowHandle window = ProcessWindow();
  if (window == 0) return nullptr;
  return SendProcessObjectQuery(window, name);
}

ProcessWindowHandle ProcessWindow() {
  ProgramWindow& program = TheProgramWindow();
  std::lock_guard lock(program.mutex);
  return program.window;
}

bool OwnsProcessWindow() {
  ProgramWindow& program = TheProgramWindow();
  std::lock_guard lock(program.mutex);
  return program.owned;
}

}  // namespace morvex
