// The running program's own location, as the kernel reports it
// (/proc/self/exe, or GetModuleFileNameW on Windows). Determined once, on first use, and read-only
// afterwards; safe from any thread.
#pragma once

#include <string>

namespace morvex {

// The full path of the running executable.
[[nodiscard]] const std::string& ProgramPath();
// ProgramPath up to and including its last "/".
[[nodiscard]] const std::string& ProgramDir();

// The path as the system reports it now ("" when it cannot tell), with "/"
// separators: program_path_system.cpp here, win32/ on Windows. ProgramPath
// keeps its first answer.
[[nodiscard]] std::string LookUpProgramPath();

}  // namespace morvex
