// Processes: the program's own command line, waiting for another process to
// end and starting programs. The command line travels as one text with the
// quoting rules of the platform the program was designed for (blanks separate
// arguments, double quotes group and are removed), so that a `run` line or an
// error message carries the same text a user typed; SplitCommandLine and
// JoinCommandLine convert between that text and argument vectors.
// Programs are started directly (no shell), so nothing in a command line is
// interpreted beyond the splitting. Any thread; nothing here keeps state
// except the background reaping of started processes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvex {

// Splits a command line: runs of blanks (space, tab, CR, LF) separate
// arguments outside quotes; a double quote opens or closes a quoted part and
// is removed; "" inside a quoted part is a literal quote. Backslashes are
// always literal, so "C:\App\" and C:\App\App.exe stay as they are. `""`
// alone is one empty argument; an unclosed quote runs to the end.
[[nodiscard]] std::vector<std::string> SplitCommandLine(std::string_view text);

// The argument as SplitCommandLine reads it back: unchanged when it is not
// empty and has no blank and no quote, otherwise in quotes with every quote
// inside doubled.
[[nodiscard]] std::string QuoteArgument(std::string_view argument);

// The arguments quoted and joined with one blank.
[[nodiscard]] std::string JoinCommandLine(const std::vector<std::string>& arguments);

// The running program's command line (program argument included) from
// /proc/self/cmdline, joined with JoinCommandLine. Empty when it cannot be
// read.
[[nodiscard]] std::string GetCommandLineText();

// The timeout value that waits without a limit.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Waits up to `timeoutMs` milliseconds (kInfinite: no limit) for process
// `pid` to end. True at once when the process cannot be opened (ended
// already, id 0 or invalid); false only when the time ran out; true for
// every other outcome, a failed wait included. A zombie child counts as
// ended.
[[nodiscard]] bool WaitForProcess(int32_t pid, uint32_t timeoutMs);

// Option bits of LaunchProcess. The low 16 bits (the window show mode on the
// original platform) are accepted and ignored.
inline constexpr int32_t kLaunchWaitForExit = 0x10000;
// Waiting until a started program is idle has no counterpart here; the bit
// is accepted and ignored.
inline constexpr int32_t kLaunchWaitForIdle = 0x20000;
// The result of a start that was not waited for.
inline constexpr int32_t kStillActive = 259;

// Splits `commandLine` with SplitCommandLine and starts the first argument,
// searched in PATH unless it contains "/", with the rest as its arguments,
// the caller's environment and current directory, and no descriptors beyond
// standard input, output and error. Returns kStillActive when started and
// kLaunchWaitForExit is not set (the process is reaped in the background, so
// no zombie is left); with kLaunchWaitForExit the process's exit code once it
// has ended (128 + signal number when a signal ended it). -1 when it cannot
// be started (errno then tells why: ENOENT for an empty line or a missing
// program) or the wait fails.
[[nodiscard]] int32_t LaunchProcess(const std::string& commandLine, int32_t options);

// Whether the system holds a running program's file so that it can be moved
// to another name but not replaced (Windows), instead of letting the name
// take a new file while the running image keeps the old one.
#ifdef _WIN32
inline constexpr bool kRunningProgramFileLocked = true;
#else
inline constexpr bool kRunningProgramFileLocked = false;
#endif

// Whether the file at `path` is held by a running program so that it cannot
// be replaced now (on Windows, open without write sharing, as the file of
// every running program is). Always false where a running program's file
// can be replaced under it.
[[nodiscard]] bool FileHeldOpen(const std::string& path);

[[nodiscard]] uint32_t GetCurrentProcessId();
[[nodiscard]] uint32_t GetCurrentThreadId();

}  // namespace morvex
