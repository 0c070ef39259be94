/*
 * Starts programs with posix_spawnp and gives back their exit code and output, with a bounded
 * wait. A ChildProcess owns its process id and the temporary files its output goes to. Ended polls
 * once and Wait polls until a deadline; both finish through Collect, which sets reaped_ and stores
 * the result, so later calls answer from there and leave the id alone. RunProgram is one such
 * child from start to end, while ServerProcess keeps one running and learns its port from a file
 * the server writes.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "tests/support/sandbox.h"

extern char** environ;

namespace morvex::testing {

namespace fs = std::filesystem;

namespace {

// Later entries win: the inherited environment comes first, then the console settings, then extra,
// so a test can still override LC_ALL=C.
std::vector<std::string> Environment(bool consoleFront, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (consoleFront && (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
                         entry.starts_with("MORVEX_FRONT=") || entry.starts_with("LANGUAGE=") ||
                         entry.starts_with("LC_ALL=") || entry.starts_with("LC_MESSAGES=") ||
                         entry.starts_with("LANG="))) {
      continue;
    }
    env.emplace_back(entry);
  }
  if (consoleFront) {
    env.emplace_back("MORVEX_FRONT=console");
    // The messages the tests quote are the source texts, which the C locale
    // shows whatever language the machine running the tests speaks.
    env.emplace_back("LC_ALL=C");
  }
  for (const std::string& entry : extra) {
    // The name keeps its "=", so "LANG=de" replaces "LANG=C" but leaves "LANGUAGE=de" in place.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  return env;
}

// The pointers lead into the strings of items, which must outlive the result and stay unchanged.
// The closing null ends the array for the spawn call.
std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> result;
  result.reserve(items.size() + 1);
  for (auto& s : items) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// The process id keeps test processes running side by side apart, and the counter keeps calls
// within one process apart.
std::string CapturePath(const char* stream) {
  static std::atomic<int> counter{0};
  return (fs::temp_directory_path() / ("morvex-out-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(++counter) + "." + stream))
      .string();
}

// Follows the shell's convention: exit(3) gives 3, death by SIGTERM (15) gives 143.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
    : options_(options) {
  if (argv.empty()) throw std::runtime_error("ChildProcess: no program");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options_.capture) {
    outPath_ = CapturePath("out");
    errPath_ = CapturePath("err");
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  // A child that reads standard input meets end of file at once instead of waiting for a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!options_.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options_.cwd.c_str());
  std::vector<std::string> args = argv;
  std::vector<std::string> env = Environment(options_.consoleFront, options_.env);
  auto argp = Pointers(args);
  auto envp = Pointers(env);
  // The error comes back as the return value, not in errno, hence strerror(rc) below.
  const int rc = ::posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Waiting after the kill leaves no zombie behind; a signal that interrupts the wait only
    // repeats it.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (!outPath_.empty()) ::unlink(outPath_.c_str());
  if (!errPath_.empty()) ::unlink(errPath_.c_str());
}

std::string ChildProcess::ErrSoFar() const {
  return reaped_ ? result_.err : ReadFile(errPath_);
}

bool ChildProcess::Ended() {
  if (reaped_) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  Collect(status, false);
  return true;
}

// Call only once waitpid has returned the child, when it can write no more. A child killed at the
// limit reports -1, not 137.
void ChildProcess::Collect(int status, bool killed) {
  reaped_ = true;
  result_.exitCode = killed ? -1 : ExitCodeOf(status);
  if (options_.capture) {
    result_.out = ReadFile(outPath_);
    result_.err = ReadFile(errPath_);
  }
  if (killed) result_.err += "\n[killed after the time limit]";
}

ProcessResult ChildProcess::Wait() {
  if (reaped_) return result_;
  int status = 0;
  bool killed = false;
  // The limit counts from this call, not from the start of the child.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options_.limitSeconds);
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) break;
    // Checked after waitpid, so a child that has already ended keeps its own exit code even past
    // the deadline.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Collect(status, killed);
  return result_;
}

namespace {

// The command line, with any earlier port file gone.
std::vector<std::string> ServerArgv(const std::string& binary, const std::string& root,
                                    const std::string& portFile,
                                    const std::vector<std::string>& extra) {
  // A port file left by an earlier server would be read as this one's port,
  // before this one has even set up its signal handling.
  std::error_code ignored;
  fs::remove(portFile, ignored);
  std::vector<std::string> argv{binary, "--root", root, "--port", "0", "--port-file", portFile};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

}  // namespace

// ServerArgv runs before the spawn, so the old port file is gone by then. The loop allows about 10
// seconds (2000 times 5 ms); if the server ends or stays silent, port_ remains 0 and nothing is
// thrown.
ServerProcess::ServerProcess(const std::string& binary, const std::string& root,
                             const std::string& portFile, const std::vector<std::string>& extra)
    : child_(ServerArgv(binary, root, portFile, extra), {.consoleFront = false}) {
  for (int i = 0; i < 2000 && port_ == 0; ++i) {
    const std::string text = ReadFile(portFile);
    // The server renames the file into place whole: number and line end.
    if (!text.empty() && text.back() == '\n') {
      port_ = std::stoi(text);
    } else {
      if (child_.Ended()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

long ServerProcess::PeakKiB() const {
  std::ifstream in("/proc/" + std::to_string(child_.Pid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // For "VmHWM:    5120 kB", stol skips the blanks and stops at the unit, giving 5120.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int ServerProcess::Terminate() {
  // Ended reaps a server that is already gone, so no signal goes to an id the system may have
  // reused.
  if (!child_.Ended()) ::kill(child_.Pid(), SIGTERM);
  return child_.Wait().exitCode;
}

ProcessResult RunProgram(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ChildProcess child(argv, options);
  return child.Wait();
}

// Gives up after about 10 seconds (500 times 20 ms). Only existence is tested, so the file may
// still be growing.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace morvex::testing
