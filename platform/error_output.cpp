#include "platform/error_output.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/unique_fd.h"

namespace morvex {

namespace {

// What ends the process when it is told to stop; the buffer's thread takes
// them so that the buffer is written out first.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// How long a stopping process waits for standard error to take its text.
constexpr int kStopWaitMs = 1000;

// The buffer in use, for FlushErrorOutput.
std::atomic<ErrorOutputBuffer::State*> g_current{nullptr};

}  // namespace

struct ErrorOutputBuffer::State {
  // Written out in pieces of at most PIPE_BUF bytes that end at a line's
  // end: the kernel writes such a piece into a pipe in one go.
  bool pipe = false;
  std::mutex mutex;  // the pending text; never held while writing
  std::string pending;
  // One writer at a time, which writes what it took before anyone takes
  // more: the text leaves in the order it came.
  std::timed_mutex writing;
  std::string out;  // the text being written; under `writing`
  // Standard output goes to the same file.
  bool sameFile = false;
  sigset_t savedMask{};
  UniqueFd signals;
  UniqueFd wake;
  std::thread thread;

  // Writes out what is pending. `bounded`: gives up on a standard error
  // that takes nothing for a while, and on a writer that holds on to it.
  void Flush(bool bounded = false) {
    std::unique_lock lock(writing, std::defer_lock);
    if (bounded) {
      if (!lock.try_lock_for(std::chrono::milliseconds(kStopWaitMs))) return;
    } else {
      lock.lock();
    }
    {
      std::lock_guard pendingLock(mutex);
      if (pending.empty()) return;
      out.swap(pending);
    }
    WriteOut(bounded);
    out.clear();
  }

  void WriteOut(bool bounded) {
    std::string_view rest = out;
    while (!rest.empty()) {
      size_t piece = rest.size();
      if (pipe && piece > PIPE_BUF) {
        const size_t end = rest.rfind('\n', PIPE_BUF - 1);
        piece = end == std::string_view::npos ? PIPE_BUF : end + 1;
      }
      if (bounded) {
        pollfd ready{STDERR_FILENO, POLLOUT, 0};
        if (::poll(&ready, 1, kStopWaitMs) <= 0) return;
      }
      const ssize_t n = ::write(STDERR_FILENO, rest.data(), piece);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Nowhere to go (closed, full disk): the text is dropped, as the
        // stream without the buffer would have dropped it.
        return;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  void Add(std::string_view text) {
    bool full = false;
    {
      std::lock_guard lock(mutex);
      pending.append(text);
      full = pending.size() >= kErrorBufferBytes;
    }
    if (full) Flush();
  }

  // The buffer's thread: writes out what waits, and takes the stop signals.
  void Run() {
    pollfd watched[2] = {{signals.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
    for (;;) {
      const int ready = ::poll(watched, 2, kErrorFlushMs);
      if (ready < 0 && errno != EINTR) return;
      if (ready > 0 && (watched[1].revents & POLLIN) != 0) return;
      if (ready > 0 && (watched[0].revents & POLLIN) != 0) {
        signalfd_siginfo info{};
        if (::read(signals.Get(), &info, sizeof info) == sizeof info) {
          Flush(true);
          EndBy(static_cast<int>(info.ssi_signo));
        }
      }
      Flush();
    }
  }

  // Ends the process by `signal` as if it had never been caught.
  [[noreturn]] static void EndBy(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    // Sent to this thread, which alone lets it through now.
    ::raise(signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::_exit(128 + signal);
  }
};

ErrorOutputBuffer::ErrorOutputBuffer() {
  if (::isatty(STDERR_FILENO) == 1) return;
  struct stat err {};
  if (::fstat(STDERR_FILENO, &err) != 0) return;
  auto state = std::make_unique<State>();
  state->pipe = S_ISFIFO(err.st_mode) || S_ISSOCK(err.st_mode);
  // Blocked here, before the command starts any thread, and so in every
  // thread it starts: none of them is ended by one before it is written out.
  const sigset_t stops = StopSignals();
  if (pthread_sigmask(SIG_BLOCK, &stops, &state->savedMask) != 0) return;
  state->signals.Reset(::signalfd(-1, &stops, SFD_CLOEXEC));
  state->wake.Reset(::eventfd(0, EFD_CLOEXEC));
  if (!state->signals.Valid() || !state->wake.Valid()) {
    pthread_sigmask(SIG_SETMASK, &state->savedMask, nullptr);
    return;
  }
  try {
    state->thread = std::thread([s = state.get()] { s->Run(); });
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &state->savedMask, nullptr);
    return;
  }
  struct stat out {};
  // What standard output writes into the same file comes after what was
  // written here before it.
  state->sameFile =
      ::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == err.st_dev && out.st_ino == err.st_ino;
  g_current.store(state.get());
  state_ = std::move(state);
}

ErrorOutputBuffer::~ErrorOutputBuffer() {
  if (!state_) return;
  State& state = *state_;
  const uint64_t one = 1;
  if (::write(state.wake.Get(), &one, sizeof one) == sizeof one) state.thread.join();
  // Else the thread cannot be told to stop: it is left to end with the
  // process, and the buffer with it.
  if (state.thread.joinable()) {
    state.Flush();
    (void)state_.release();
    return;
  }
  g_current.store(nullptr);
  state.Flush();
  // A stop signal that came since the thread ended is delivered here.
  pthread_sigmask(SIG_SETMASK, &state.savedMask, nullptr);
}

void FlushErrorOutput() noexcept {
  if (ErrorOutputBuffer::State* state = g_current.load()) {
    try {
      state->Flush();
    } catch (...) {
      // A lock the system refused: the text goes out with a later flush.
    }
  }
}

void FlushErrorOutputBeforeStandardOutput() noexcept {
  if (ErrorOutputBuffer::State* state = g_current.load(); state != nullptr && state->sameFile)
    FlushErrorOutput();
}

bool BufferErrorOutput(std::string_view text) {
  ErrorOutputBuffer::State* state = g_current.load();
  if (state == nullptr) return false;
  state->Add(text);
  return true;
}

}  // namespace morvex
