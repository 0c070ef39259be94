#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <thread>

#include "platform/error_output.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace morvex {

namespace {

uint64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Waits on `fd` for readability up to `timeoutMs`; true when it became
// readable or the wait failed, false on time-out. EINTR resumes with the time
// that is left.
bool PollUntilReadable(int fd, uint32_t timeoutMs) {
  const uint64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    int slice = -1;
    if (timeoutMs != kInfinite) {
      const uint64_t now = MonotonicMs();
      const uint64_t left = now >= deadline ? 0 : deadline - now;
      slice = left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    }
    pollfd pfd{fd, POLLIN, 0};
    const int rc = poll(&pfd, 1, slice);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;
    if (rc == 0 && timeoutMs != kInfinite && MonotonicMs() >= deadline) return false;
  }
}

// For kernels without pidfd: polls for the pid to disappear.
bool WaitByProbing(pid_t pid, uint32_t timeoutMs) {
  const uint64_t start = MonotonicMs();
  for (;;) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    if (timeoutMs != kInfinite && MonotonicMs() - start >= timeoutMs) return false;
    usleep(20000);
  }
}

}  // namespace

std::string GetCommandLineText() {
  // Read to the end: the file reports no size of its own.
  const UniqueFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return {};
  std::string raw;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    arguments.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return JoinCommandLine(arguments);
}

bool WaitForProcess(int32_t pid, uint32_t timeoutMs) {
  if (pid <= 0) return true;
  const UniqueFd fd(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!fd.Valid()) {
    if (errno == ENOSYS) return WaitByProbing(pid, timeoutMs);
    return true;
  }
  return PollUntilReadable(fd.Get(), timeoutMs);
}

int32_t LaunchProcess(const std::string& commandLine, int32_t options) {
  const std::vector<std::string> arguments = SplitCommandLine(commandLine);
  if (arguments.empty() || arguments.front().empty()) {
    errno = ENOENT;
    return -1;
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The started program gets our standard streams only, and neither our
  // blocked signals nor the signals we ignore (a SIGPIPE we ignore would
  // otherwise stay ignored in it).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // It writes to the same standard error: what this process wrote there
  // goes first.
  FlushErrorOutput();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }

  if ((options & kLaunchWaitForExit) == 0) {
    // Nobody asks for the status; reaping it keeps the process table clean
    // while the program goes on running.
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return kStillActive;
  }
  int status = 0;
  pid_t waited = 0;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool FileHeldOpen(const std::string&) {
  return false;
}

uint32_t GetCurrentProcessId() {
  return static_cast<uint32_t>(getpid());
}

uint32_t GetCurrentThreadId() {
  return static_cast<uint32_t>(gettid());
}

}  // namespace morvex
