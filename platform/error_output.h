// Standard error gathered in one buffer while it is no terminal. A run that
// notes every file it changes would otherwise make a write per line, a good
// part of the work of the thread that every change waits for, and the most
// of it when the lines go to a log file.
//
// An ErrorOutputBuffer, made on the main thread before any other thread of
// the command starts, puts the buffer behind StandardError() (console_text.h)
// for as long as it lives, when standard error is no terminal (on a
// terminal every line stays a write of its own, and nothing changes). All of
// the program's error output goes through StandardError(), so its order
// stays as it was written. What the buffer holds is written out
//   - when it fills, by the thread that fills it;
//   - within kErrorFlushMs of being written, by a thread of the buffer's own,
//     so that someone following a log sees the run move;
//   - before standard output writes, when both go to the same file, so that
//     the two stay in order there;
//   - before another program is started (LaunchProcess), which writes to
//     the same standard error;
//   - when the ErrorOutputBuffer goes, on every way out of the command, an
//     exception included;
//   - when SIGINT, SIGTERM or SIGHUP ends the process: they are taken by the
//     buffer's thread, which writes the buffer out and then ends the process
//     by the same signal, as before. A standard error that takes nothing
//     more (a pipe nobody reads) does not keep the process from ending.
// A process killed by SIGKILL, or one that crashes, loses what the buffer
// held: at most the output of its last kErrorFlushMs. The lines of a pipe
// are written at most PIPE_BUF bytes at a time and end at a line's end, so
// that another process writing to the same pipe cannot tear a line apart.
//
// Not on Windows, where std::cerr stays as it is.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace morvex {

// How long written text may wait in the buffer, in milliseconds.
inline constexpr int kErrorFlushMs = 250;
// The buffer is written out once it holds this many bytes.
inline constexpr size_t kErrorBufferBytes = 64 * 1024;

class ErrorOutputBuffer {
 public:
  ErrorOutputBuffer();
  // Writes out the rest and puts std::cerr back as it was; a stop signal
  // that came meanwhile then ends the process.
  ~ErrorOutputBuffer();
  ErrorOutputBuffer(const ErrorOutputBuffer&) = delete;
  ErrorOutputBuffer& operator=(const ErrorOutputBuffer&) = delete;

  // Standard error goes through the buffer.
  [[nodiscard]] bool Active() const noexcept { return state_ != nullptr; }

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Writes out what the buffer holds now; nothing when none is in use. Any
// thread.
void FlushErrorOutput() noexcept;
// The same when standard output goes to the same file as standard error:
// for a writer of standard output, before it writes.
void FlushErrorOutputBeforeStandardOutput() noexcept;
// Adds `text` to the buffer; false, with nothing done, when none is in use.
[[nodiscard]] bool BufferErrorOutput(std::string_view text);

}  // namespace morvex
