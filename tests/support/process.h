// Running the real programs from a test: started with posix_spawn, standard
// input from /dev/null, standard output and error captured in files of their
// own, and a bounded wait so a hung program fails the test instead of hanging
// the run.
//
//   ProcessResult r = RunProgram({MORVEX_BIN, "sync", desc});
//   ASSERT_EQ(r.exitCode, 0) << r.Output();
//
//   ChildProcess p({MORVEX_BIN, "sync", desc});    // started now
//   kill(p.Pid(), SIGKILL);
//   ProcessResult r = p.Wait();
//
// By default the child gets the console front (MORVEX_FRONT=console, no
// DISPLAY or WAYLAND_DISPLAY), as from cron or ssh, and the C locale, so
// messages come in their source texts; ProcessOptions turns that
// and the capture off for a plain helper process. Use from one thread per
// ChildProcess.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace morvex::testing {

struct ProcessResult {
  int exitCode = -1;  // 128 + signal when killed; -1 when killed after the limit
  std::string out;    // standard output
  std::string err;    // standard error (ends with a note when killed after the limit)
  [[nodiscard]] std::string Output() const { return out + err; }
};

struct ProcessOptions {
  std::string cwd = {};      // working directory; empty: the test's own
  int limitSeconds = 120;    // Wait kills the child after this long
  bool consoleFront = true;  // MORVEX_FRONT=console, no display, LC_ALL=C
  bool capture = true;       // false: the child shares the test's output
  // NAME=VALUE entries added to the environment, replacing any of that name.
  std::vector<std::string> env = {};
};

class ChildProcess {
 public:
  // argv[0] is looked up on PATH when it has no "/". Raises
  // std::runtime_error naming the program when it cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  // Kills and reaps a child that was not waited for.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t Pid() const { return pid_; }
  // True when the child has ended (it is reaped then, and Wait gives its
  // result at once); never blocks.
  [[nodiscard]] bool Ended();
  // What the child wrote to standard error so far (a running server's log).
  [[nodiscard]] std::string ErrSoFar() const;
  // Waits for the end (at most the limit, then kills), collects the output.
  // Only the first call waits; later calls give the same result.
  ProcessResult Wait();

 private:
  void Collect(int status, bool killed);

  ProcessOptions options_;
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
  bool reaped_ = false;
  ProcessResult result_;
};

// morvex-server as a child process on 127.0.0.1 with a port the system
// picks (read back from its port file), serving root; SIGTERM when it goes.
// Port() is 0 when the server did not come up within about ten seconds.
class ServerProcess {
 public:
  ServerProcess(const std::string& binary, const std::string& root, const std::string& portFile,
                const std::vector<std::string>& extra = {});
  ~ServerProcess() { (void)Terminate(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::string Text() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] pid_t Pid() const { return child_.Pid(); }
  // What the server logged so far (its standard error).
  [[nodiscard]] std::string Log() const { return child_.ErrSoFar(); }
  // Its peak resident memory so far, in KiB (VmHWM); -1 when unknown.
  [[nodiscard]] long PeakKiB() const;
  // SIGTERM and wait (bounded); the exit code, or -1 when it had to be killed.
  int Terminate();

 private:
  ChildProcess child_;
  int port_ = 0;
};

// Starts the program and waits for it.
[[nodiscard]] ProcessResult RunProgram(const std::vector<std::string>& argv,
                                       const ProcessOptions& options = {});

// Waits (bounded, about ten seconds) for a file that a started program
// creates; false when it does not appear.
[[nodiscard]] bool WaitForFile(const std::string& path);

}  // namespace morvex::testing
