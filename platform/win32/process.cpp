#include "platform/process.h"

#include <windows.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/win32/wide_text.h"

namespace morvex {

namespace {

// The C library's errno for why CreateProcess failed, so the caller's
// message reads as on the other platforms.
int ErrnoOfStart(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return ENOEXEC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EINVAL;
  }
}

// The program a command line names, as the system finds it: a path as it
// is, a bare name in the program's directory, the current one and PATH,
// with ".exe" when no extension is given. Empty when it is nowhere.
std::wstring FindProgram(const std::string& name) {
  const std::wstring wide = Utf8ToWide(name);
  std::vector<wchar_t> found(MAX_PATH);
  for (;;) {
    const DWORD length = SearchPathW(nullptr, wide.c_str(), L".exe",
                                     static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (length == 0) return {};
    if (length < found.size()) return std::wstring(found.data(), length);
    found.resize(length + 1);
  }
}

}  // namespace

std::string GetCommandLineText() {
  // The system keeps the line as it was given, in the quoting rules the
  // splitting follows.
  const wchar_t* line = ::GetCommandLineW();
  return line ? WideToUtf8(line) : std::string();
}

bool WaitForProcess(int32_t pid, uint32_t timeoutMs) {
  if (pid <= 0) return true;
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return true;
  const DWORD result =
      ::WaitForSingleObject(process, timeoutMs == kInfinite ? INFINITE : timeoutMs);
  ::CloseHandle(process);
  return result != WAIT_TIMEOUT;
}

int32_t LaunchProcess(const std::string& commandLine, int32_t options) {
  const std::vector<std::string> arguments = SplitCommandLine(commandLine);
  if (arguments.empty() || arguments.front().empty()) {
    errno = ENOENT;
    return -1;
  }
  const std::wstring program = FindProgram(arguments.front());
  if (program.empty()) {
    errno = ENOENT;
    return -1;
  }
  // The program is named apart from the line, so a name with blanks is
  // never read as a shorter program with arguments; the line goes to it
  // as the user wrote it, for its own splitting.
  std::wstring line = Utf8ToWide(commandLine);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // No handles are inherited: the started program gets our standard
  // streams (the console's) and nothing else of ours.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &started)) {
    errno = ErrnoOfStart(::GetLastError());
    return -1;
  }
  ::CloseHandle(started.hThread);
  if ((options & kLaunchWaitForExit) == 0) {
    ::CloseHandle(started.hProcess);
    return kStillActive;
  }
  DWORD code = 0;
  const bool ended = ::WaitForSingleObject(started.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                     ::GetExitCodeProcess(started.hProcess, &code);
  ::CloseHandle(started.hProcess);
  if (!ended) return -1;
  return static_cast<int32_t>(code);
}

bool FileHeldOpen(const std::string& path) {
  // Asking for writing while sharing everything fails only when somebody
  // else's handle (a running program's image among them) refuses writers.
  const HANDLE file = ::CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    ::CloseHandle(file);
    return false;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

uint32_t GetCurrentProcessId() {
  return static_cast<uint32_t>(::GetCurrentProcessId());
}

uint32_t GetCurrentThreadId() {
  return static_cast<uint32_t>(::GetCurrentThreadId());
}

}  // namespace morvex
