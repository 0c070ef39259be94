// The program's error hierarchy. Failures travel as exceptions carrying a
// message text up to the top of an operation, where the window shows them or
// the command runner turns them into exit code 1. Every error the program
// raises derives from morvex::Exception; the silent abort of a cancelled
// operation (EAbort) is never reported to the user.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace morvex {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// The cancellation of an operation by the user: unwinds like any error, but the
// top-level handlers neither log nor show it.
class EAbort : public Exception {
 public:
  explicit EAbort(const std::string& message = "Operation aborted") : Exception(message) {}
};

// An operating-system failure: the errno value and its system message. The
// message names the file or object involved when the thrower knows it.
class EOSError : public Exception {
 public:
  EOSError(int code, const std::string& message) : Exception(message), code_(code) {}
  [[nodiscard]] int Code() const { return code_; }

 private:
  int code_;
};

// The caller's side of a failed safe-call operation: the status code and the
// error record (description, source, help file, help context) it came with.
class EOleException : public Exception {
 public:
  EOleException(const std::string& message, int32_t code, std::string source = {},
                std::string helpFile = {}, int32_t helpContext = 0)
      : Exception(message),
        code_(code),
        source_(std::move(source)),
        helpFile_(std::move(helpFile)),
        helpContext_(helpContext) {}
  [[nodiscard]] int32_t ErrorCode() const { return code_; }
  [[nodiscard]] const std::string& Source() const { return source_; }
  [[nodiscard]] const std::string& HelpFile() const { return helpFile_; }
  [[nodiscard]] int32_t HelpContext() const { return helpContext_; }

 private:
  int32_t code_;
  std::string source_;
  std::string helpFile_;
  int32_t helpContext_;
};

}  // namespace morvex
