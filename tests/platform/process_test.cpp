/*
 * Runs real child processes to pin down how WaitForProcess, LaunchProcess and FileHeldOpen behave.
 * The WaitForProcess tests start their child without LaunchProcess, through Spawn or WaitingChild,
 * so that they hold its pid while it runs and after it ends. The LaunchProcess tests pass a whole
 * command line and check the returned number, the descriptors the child sees or a file it leaves
 * behind. Each platform has its own cases with its own shell, and the tests after the last
 * platform block are shared.
 */
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/support/sandbox.h"

#ifndef _WIN32
// POSIX leaves it to the program to declare this variable; posix_spawnp takes the environment as
// an explicit argument.
extern char** environ;
#endif

namespace morvex {
namespace {

using LaunchProcessTest = testing::SandboxTest;

#ifndef _WIN32

// Starts `argv` directly, so the test keeps the pid (LaunchProcess does not
// hand it out).
pid_t Spawn(std::vector<std::string> argv) {
  // posix_spawnp wants writable strings and a null pointer after the last one. The pointers lead
  // into argv, which is taken by value and so outlives the call.
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ), 0);
  return pid;
}

TEST(WaitForProcess, ReturnsTrueWhenTheChildEnds) {
  const pid_t pid = Spawn({"sh", "-c", "exit 0"});
  // The child is a zombie from its exit until waitpid below collects it, so its pid stays valid
  // for the second wait.
  EXPECT_TRUE(WaitForProcess(pid, 20000));
  // Ended but not yet reaped still counts as ended.
  EXPECT_TRUE(WaitForProcess(pid, 0));
  int status = 0;
  // Getting the pid back here shows that WaitForProcess did not reap the child and left the exit
  // status to the parent.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Reaped: the pid cannot be opened any more, which also means "ended".
  EXPECT_TRUE(WaitForProcess(pid, 20000));
}

TEST(WaitForProcess, ReturnsFalseOnlyWhenTheTimeRunsOut) {
  const pid_t pid = Spawn({"sleep", "60"});
  // The child sleeps for 60 s, so 50 ms must run out first; a timeout of 0 only asks for the
  // present state.
  EXPECT_FALSE(WaitForProcess(pid, 50));
  EXPECT_FALSE(WaitForProcess(pid, 0));
  // The kill must come before the infinite wait, which would otherwise last until the sleep is
  // over.
  kill(pid, SIGKILL);
  EXPECT_TRUE(WaitForProcess(pid, kInfinite));
  int status = 0;
  waitpid(pid, &status, 0);
}

TEST(WaitForProcess, TreatsIdsThatCannotBeOpenedAsEnded) {
  // The last id is positive but far above the pids Linux hands out. With an infinite timeout, an
  // id wrongly waited for would hang the test instead of passing.
  for (const int32_t pid : {0, -1, -1234, 0x7FFFFFF0}) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(WaitForProcess(pid, kInfinite));
  }
}

TEST_F(LaunchProcessTest, WaitsForTheExitCodeWhenAsked) {
  struct Case {
    std::string line;
    int32_t options;
    int32_t result;
  };
  // In the third case the shell gets the script test "$1" = "a b" with x as $0 and a b as $1, so
  // it exits with 0 only if both quoting levels survive. In the last case the shell kills itself
  // with signal 9, and a death by signal is reported as 128 plus its number, here 137.
  const std::vector<Case> cases = {
      {"sh -c \"exit 3\"", kLaunchWaitForExit, 3},
      {"sh -c \"exit 0\"", kLaunchWaitForExit | kLaunchWaitForIdle | 10, 0},
      // Quoted arguments arrive whole, quotes doubled inside them as literal.
      {"sh -c \"test \"\"$1\"\" = \"\"a b\"\"\" x \"a b\"", kLaunchWaitForExit, 0},
      {"sh -c \"kill -9 $$\"", kLaunchWaitForExit, 128 + 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(LaunchProcess(c.line, c.options), c.result);
  }
}

TEST_F(LaunchProcessTest, PassesOnlyTheStandardDescriptors) {
  // Opened without O_CLOEXEC, so an ordinary exec would hand it on to the child.
  const int fd = open(Path("held").c_str(), O_CREAT | O_WRONLY, 0600);  // inheritable
  ASSERT_GE(fd, 3);
  // For descriptor 5 the child runs test ! -e /proc/self/fd/5, which exits with 0 only if that
  // descriptor is not open in the child.
  const std::string check = "sh -c \"test ! -e /proc/self/fd/" + std::to_string(fd) + "\"";
  EXPECT_EQ(LaunchProcess(check, kLaunchWaitForExit), 0);
  close(fd);
}

#else

// A child the test holds the handle of: it reads its standard input, so it
// runs until the test closes the other end of the pipe, however slow the
// machine.
class WaitingChild {
 public:
  WaitingChild() {
    // TRUE makes both pipe ends inheritable, which the child needs for its standard input.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd_, &inherit, 0));
    // The write end must stay out of the child. If the child held a copy, closing ours would not
    // end its input and it would wait forever.
    SetHandleInformation(writeEnd_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = readEnd;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // set /p waits for a line or the end of input. The string is a writable variable because
    // CreateProcessW may change the command line it is given.
    std::wstring line = L"cmd.exe /c set /p line=";
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &process_));
    // The child has its own copy of the read end by now. The process handle is kept, which also
    // keeps Windows from reusing the pid while a test asks about it.
    CloseHandle(readEnd);
    CloseHandle(process_.hThread);
  }
  ~WaitingChild() {
    // Input has to end first, or the unlimited wait below would never return.
    End();
    WaitForSingleObject(process_.hProcess, INFINITE);
    CloseHandle(process_.hProcess);
  }
  // A copy would close the same handles a second time.
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;

  [[nodiscard]] int32_t Pid() const { return static_cast<int32_t>(process_.dwProcessId); }
  void End() {
    if (writeEnd_ != nullptr) CloseHandle(writeEnd_);
    // Cleared so that the destructor does not close the handle again after a test has called End
    // itself.
    writeEnd_ = nullptr;
  }

 private:
  HANDLE writeEnd_ = nullptr;
  PROCESS_INFORMATION process_{};
};

TEST(WaitForProcess, WaitsOnTheProcessHandleUntilItEnds) {
  WaitingChild child;
  EXPECT_FALSE(WaitForProcess(child.Pid(), 50));
  EXPECT_FALSE(WaitForProcess(child.Pid(), 0));
  child.End();
  EXPECT_TRUE(WaitForProcess(child.Pid(), kInfinite));
  // Ended, while the test still holds its handle: ended at once.
  EXPECT_TRUE(WaitForProcess(child.Pid(), 0));
}

TEST(WaitForProcess, TreatsIdsThatCannotBeOpenedAsEnded) {
  for (const int32_t pid : {0, -1, -1234}) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(WaitForProcess(pid, kInfinite));
  }
}

TEST_F(LaunchProcessTest, WaitsForTheExitCodeWhenAsked) {
  struct Case {
    std::string line;
    int32_t options;
    int32_t result;
  };
  // 260 does not fit in a byte: cut to 8 bits it would come back as 4, so this case shows that the
  // full exit code is returned.
  const std::vector<Case> cases = {
      {"cmd /c exit 3", kLaunchWaitForExit, 3},
      {"cmd /c exit 0", kLaunchWaitForExit | kLaunchWaitForIdle | 10, 0},
      // The program is found through PATH with ".exe" added.
      {"cmd.exe /c exit 260", kLaunchWaitForExit, 260},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(LaunchProcess(c.line, c.options), c.result);
  }
}

TEST_F(LaunchProcessTest, AFileHeldWithoutWriteSharingIsHeldOpen) {
  Write("held.exe", "image");
  Write("free.exe", "image");
  // FILE_SHARE_WRITE is left out, so opening the file for writing elsewhere fails with a sharing
  // violation as long as this handle lives.
  const HANDLE held = CreateFileW(std::filesystem::path(Path("held.exe")).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(FileHeldOpen(Path("held.exe")));
  EXPECT_FALSE(FileHeldOpen(Path("free.exe")));
  // A file that does not exist counts as not held, not as an error.
  EXPECT_FALSE(FileHeldOpen(Path("absent.exe")));
  CloseHandle(held);
  EXPECT_FALSE(FileHeldOpen(Path("held.exe")));
}

#endif

// A command line that leaves a file behind.
std::string MarkerCommand(const std::string& marker) {
#ifdef _WIN32
  return "cmd /c echo ran> \"" + marker + "\"";
#else
  // The single quotes inside the double-quoted script keep a path with blanks in one piece; the
  // marker itself must not contain a single quote.
  return "sh -c \"echo ran > '" + marker + "'\"";
#endif
}

TEST_F(LaunchProcessTest, StartsWithoutWaitingAndReturnsStillActive) {
  const std::string marker = Path("started");
  // Without kLaunchWaitForExit there is no exit code to report yet, so kStillActive is returned in
  // its place.
  EXPECT_EQ(LaunchProcess(MarkerCommand(marker), 10), kStillActive);
  // The program runs on its own; give it ample time to leave its mark.
  for (int i = 0; i < 3000 && !std::filesystem::exists(marker); ++i) {
    // 3000 rounds of 10 ms limit the wait to about 30 s, and the loop stops as soon as the file is
    // there.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(LaunchProcessTest, FailsWithErrnoWhenNothingCanBeStarted) {
  for (const std::string& line :
       std::vector<std::string>{"", "   ", "\"\"", Path("no-such-program") + " arg"}) {
    SCOPED_TRACE(line);
    // Cleared in each round, so an ENOENT left over from the line before cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(LaunchProcess(line, 10), -1);
    EXPECT_EQ(errno, ENOENT);
  }
  // A directory is no program either.
  errno = 0;
  // Here errno only has to be set; which error it names is left open.
  EXPECT_EQ(LaunchProcess(Root(), kLaunchWaitForExit), -1);
  EXPECT_NE(errno, 0);
}

TEST(ProcessIds, ThreadIdsDifferBetweenThreads) {
  uint32_t other = 0;
  // Joining first makes the write to other visible here and finished before it is compared.
  std::thread([&other] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, GetCurrentThreadId());
}

}  // namespace
}  // namespace morvex
