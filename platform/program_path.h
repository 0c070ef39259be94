// The running program's own location, as the kernel reports it
// (/proc/self/exe). Determined once, on first use, and read-only afterwards;
// safe from any thread.
#pragma once

#include <string>

namespace morvex {

// The full path of the running executable.
[[nodiscard]] const std::string& ProgramPath();
// ProgramPath up to and including its last "/".
[[nodiscard]] const std::string& ProgramDir();

}  // namespace morvex
