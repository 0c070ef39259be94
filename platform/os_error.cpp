#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace morvex {

std::string SysErrorMessage(int code) {
  char buf[256];
#if defined(_WIN32)
  // The Windows side turns the system's codes into errno values where it
  // calls the system; the C library there knows the texts of those.
  const char* text = strerror_s(buf, sizeof buf, code) == 0 ? buf : nullptr;
#else
  // The GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
#endif
  return text ? std::string(text) : std::string("error ") + std::to_string(code);
}

int LastOSErrorCode() {
  return errno;
}

void RaiseOSError(int code, const std::string& what) {
  std::string message = SysErrorMessage(code);
  if (!what.empty()) message = what + ": " + message;
  throw EOSError(code, message);
}

void RaiseLastOSError(const std::string& what) {
  RaiseOSError(errno, what);
}

}  // namespace morvex
