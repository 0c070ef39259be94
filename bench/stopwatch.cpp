// stopwatch: the time and the peak memory of one process, from its start to
// its end, for the short rows of bench/scale.sh. A shell around each side
// (the evaluation of its text, a launcher, a second timer) would add its own
// start to the figure of a run of a few milliseconds, and most of its spread.
// Not installed, not part of the program.
//
//   stopwatch RSSFILE TIMEFILE PROGRAM [ARG...]
//
// Starts PROGRAM (looked up in PATH) with the process's cores, environment
// and standard streams, waits for it, appends its peak resident set in KiB
// to RSSFILE as a line (as /usr/bin/time -f %M -a does) and writes the
// microseconds from before the start to after the end into TIMEFILE. Exits
// as PROGRAM did (128 + the signal that ended it); 127 when it cannot start.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

extern char** environ;

namespace {

long long Microseconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

bool WriteLine(const char* path, const char* mode, long long value) {
  std::FILE* f = std::fopen(path, mode);
  if (f == nullptr) return false;
  const bool ok = std::fprintf(f, "%lld\n", value) > 0;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: stopwatch RSSFILE TIMEFILE PROGRAM [ARG...]\n");
    return 2;
  }
  const long long start = Microseconds();
  pid_t child = 0;
  if (const int error = posix_spawnp(&child, argv[3], nullptr, nullptr, argv + 3, environ)) {
    std::fprintf(stderr, "stopwatch: %s: %s\n", argv[3], std::strerror(error));
    return 127;
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("stopwatch: wait4");
      return 127;
    }
  }
  const long long end = Microseconds();
  if (!WriteLine(argv[1], "a", usage.ru_maxrss) || !WriteLine(argv[2], "w", end - start)) {
    std::perror("stopwatch");
    return 127;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
