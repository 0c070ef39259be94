#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/support/sandbox.h"

extern char** environ;

namespace morvex {
namespace {

// Starts `argv` directly, so the test keeps the pid (LaunchProcess does not
// hand it out).
pid_t Spawn(std::vector<std::string> argv) {
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ), 0);
  return pid;
}

TEST(WaitForProcess, ReturnsTrueWhenTheChildEnds) {
  const pid_t pid = Spawn({"sh", "-c", "exit 0"});
  EXPECT_TRUE(WaitForProcess(pid, 20000));
  // Ended but not yet reaped still counts as ended.
  EXPECT_TRUE(WaitForProcess(pid, 0));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Reaped: the pid cannot be opened any more, which also means "ended".
  EXPECT_TRUE(WaitForProcess(pid, 20000));
}

TEST(WaitForProcess, ReturnsFalseOnlyWhenTheTimeRunsOut) {
  const pid_t pid = Spawn({"sleep", "60"});
  EXPECT_FALSE(WaitForProcess(pid, 50));
  EXPECT_FALSE(WaitForProcess(pid, 0));
  kill(pid, SIGKILL);
  EXPECT_TRUE(WaitForProcess(pid, kInfinite));
  int status = 0;
  waitpid(pid, &status, 0);
}

TEST(WaitForProcess, TreatsIdsThatCannotBeOpenedAsEnded) {
  for (const int32_t pid : {0, -1, -1234, 0x7FFFFFF0}) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(WaitForProcess(pid, kInfinite));
  }
}

using LaunchProcessTest = testing::SandboxTest;

TEST_F(LaunchProcessTest, WaitsForTheExitCodeWhenAsked) {
  struct Case {
    std::string line;
    int32_t options;
    int32_t result;
  };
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

TEST_F(LaunchProcessTest, StartsWithoutWaitingAndReturnsStillActive) {
  const std::string marker = Path("started");
  EXPECT_EQ(LaunchProcess("sh -c \"echo ran > '" + marker + "'\"", 10), kStillActive);
  // The program runs on its own; give it ample time to leave its mark.
  for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(LaunchProcessTest, FailsWithErrnoWhenNothingCanBeStarted) {
  for (const std::string& line :
       std::vector<std::string>{"", "   ", "\"\"", Path("no-such-program") + " arg"}) {
    SCOPED_TRACE(line);
    errno = 0;
    EXPECT_EQ(LaunchProcess(line, 10), -1);
    EXPECT_EQ(errno, ENOENT);
  }
  // A directory is no program either.
  errno = 0;
  EXPECT_EQ(LaunchProcess(Root(), kLaunchWaitForExit), -1);
  EXPECT_NE(errno, 0);
}

TEST_F(LaunchProcessTest, PassesOnlyTheStandardDescriptors) {
  const int fd = open(Path("held").c_str(), O_CREAT | O_WRONLY, 0600);  // inheritable
  ASSERT_GE(fd, 3);
  const std::string check = "sh -c \"test ! -e /proc/self/fd/" + std::to_string(fd) + "\"";
  EXPECT_EQ(LaunchProcess(check, kLaunchWaitForExit), 0);
  close(fd);
}

TEST(ProcessIds, ThreadIdsDifferBetweenThreads) {
  uint32_t other = 0;
  std::thread([&other] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, GetCurrentThreadId());
}

}  // namespace
}  // namespace morvex
