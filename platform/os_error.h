// The one translation of errno into the program's errors. Only the platform
// layer sees errno; everything above it gets EOSError with a message that
// names the file or object and the system's text for the code.
#pragma once

#include <string>

#include "base/errors.h"

namespace morvex {

// The system's message for an errno value ("No such file or directory").
[[nodiscard]] std::string SysErrorMessage(int code);

// The errno of the calling thread, as the last failed platform call left it.
[[nodiscard]] int LastOSErrorCode();

// Builds "<what>: <system message>" (or just the system message when what is
// empty) and throws EOSError carrying the code.
[[noreturn]] void RaiseOSError(int code, const std::string& what = {});

// RaiseOSError with the current errno.
[[noreturn]] void RaiseLastOSError(const std::string& what = {});

}  // namespace morvex
