// The buffer behind standard error: everything written reaches it in the
// order written, on every way out, a stop signal included, and before
// another program writes there. Each case runs in a child process whose
// standard error (and, where it matters, standard output) is a file, as
// for a run whose output goes to a log.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/console_text.h"
#include "platform/error_output.h"
#include "platform/process.h"
#include "tests/support/sandbox.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ChildEnd {
  bool exited = false;
  int code = -1;    // when exited
  int signal = 0;   // when ended by a signal
  std::string err;  // what its standard error file holds
};

// Runs `body` in a child whose standard error goes to a new file (and its
// standard output too with `sameFile`, else to /dev/null); the child exits
// with 0 when `body` returns.
ChildEnd RunChild(const fs::path& file, const std::function<void()>& body, bool sameFile = false) {
  (void)std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || null < 0 || ::dup2(fd, STDERR_FILENO) < 0 ||
        ::dup2(sameFile ? fd : null, STDOUT_FILENO) < 0)
      ::_exit(90);
    body();
    ::_exit(0);
  }
  ChildEnd end;
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return end;
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : -1;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  end.err = ReadAll(file);
  return end;
}

class ErrorOutputTest : public ::testing::Test {
 protected:
  testing::Sandbox dir_;
  fs::path File() const { return dir_.Path("err.txt"); }
};

TEST_F(ErrorOutputTest, EverythingWrittenArrivesInOrderAtTheEnd) {
  const fs::path file = File();
  const ChildEnd end = RunChild(file, [&] {
    ErrorOutputBuffer buffer;
    if (!buffer.Active()) ::_exit(91);
    StandardError().Write("one ");
    StandardError().Write("");
    StandardError().Write("two\n");
  });
  ASSERT_TRUE(end.exited);
  ASSERT_EQ(end.code, 0) << "91: no buffer on a file";
  EXPECT_EQ(end.err, "one two\n");
}

TEST_F(ErrorOutputTest, AFlushOrAFullBufferWritesOutAtOnceAndTheEndPutsTheStreamBack) {
  const fs::path file = File();
  const ChildEnd end = RunChild(file, [&] {
    {
      ErrorOutputBuffer buffer;
      StandardError().Write("flushed");
      FlushErrorOutput();
      if (ReadAll(file) != "flushed") ::_exit(92);
      // A full buffer is written out by the writer, at once.
      StandardError().Write(std::string(kErrorBufferBytes, 'x'));
      if (ReadAll(file).size() != 7 + kErrorBufferBytes) ::_exit(93);
      StandardError().Write("rest");
    }
    if (ReadAll(file).size() != 11 + kErrorBufferBytes) ::_exit(94);
    // Unbuffered again, as standard error is.
    StandardError().Write("after");
    if (ReadAll(file).size() != 16 + kErrorBufferBytes) ::_exit(95);
  });
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0) << "92: a flush did not write; 93: a full buffer waited; "
                            "94: the end lost text; 95: standard error stayed buffered";
}

TEST_F(ErrorOutputTest, WaitingTextIsWrittenWithoutAnyFlush) {
  const fs::path file = File();
  const ChildEnd end = RunChild(file, [&] {
    ErrorOutputBuffer buffer;
    StandardError().Write("progress\n");
    // Someone following the log sees it while the run goes on.
    for (int i = 0; i < 6000 && ReadAll(file).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ReadAll(file) != "progress\n") ::_exit(97);
  });
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0) << "the buffer's thread never wrote the waiting text";
}

TEST_F(ErrorOutputTest, AStopSignalWritesTheBufferAndEndsTheProcessByIt) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const ChildEnd end = RunChild(File(), [sig] {
      ErrorOutputBuffer buffer;
      StandardError().Write("before the stop\n");
      // Sent to the process, as a user or a service manager sends it.
      ::kill(::getpid(), sig);
      for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::_exit(98);
    });
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.signal, sig);
    EXPECT_EQ(end.err, "before the stop\n");
  }
}

TEST_F(ErrorOutputTest, OtherWritersToTheSameFileComeInOrder) {
  // A started program writes to the same standard error; so does standard
  // output when it goes to the same file.
  const ChildEnd end = RunChild(
      File(),
      [] {
        ErrorOutputBuffer buffer;
        StandardError().Write("first\n");
        (void)LaunchProcess("sh -c \"echo second >&2\"", kLaunchWaitForExit);
        StandardError().Write("third\n");
        StandardOutput().Write("fourth\n");
        StandardError().Write("fifth\n");
      },
      true);
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.err, "first\nsecond\nthird\nfourth\nfifth\n");
}

}  // namespace
}  // namespace morvex
