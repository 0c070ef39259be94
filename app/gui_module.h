// The window as a module: a GUI factory that loads the window's library
// (morvex-gui.so, built from ui/) the first time a session is asked for, and
// hands every request on to the factory inside it. A command run without a
// display never asks, so it never loads Qt and its libraries; starting the
// program costs a few milliseconds less for it.
//
// The module is looked for beside the program, then in the directory given
// relative to the program's (where the install puts it). The module calls
// back into the program, which exports its symbols for it. When it cannot be
// loaded, the reason goes to standard error once and CreateSession gives null,
// so that command mode runs on the console instead. A loaded module stays
// loaded until the process ends. Main thread only.
#pragma once

#include <string>

#include "app/entry.h"

namespace morvex {

// The module's file name and its one entry point, a C function without
// arguments that returns the module's IGuiFactory.
inline constexpr const char* kGuiModuleName = "morvex-gui.so";
inline constexpr const char* kGuiModuleEntry = "MorvexGuiFactory";

// The process-wide loading factory. installedDir: the module's directory
// relative to the program's (may be empty); taken on the first call only.
[[nodiscard]] IGuiFactory& ModuleGuiFactory(const std::string& installedDir);

}  // namespace morvex
