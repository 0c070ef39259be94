// Moving received bytes from a socket into a file inside the kernel
// (splice through a pipe of our own), so that a large file received does not
// pass through this process: one copy into the file's pages instead of a
// copy out of the socket and another one back in. A system that cannot do
// this gives Open() false, and the caller reads and writes as usual. One
// thread.
#pragma once

#include <cstddef>

#include "platform/socket.h"
#include "platform/unique_fd.h"

namespace morvex {

class SocketToFile {
 public:
  // Makes the pipe; Open() is false when none can be had.
  SocketToFile() noexcept;
  [[nodiscard]] bool Open() const { return out_.Valid(); }

  enum class Moved {
    Data,          // `got` bytes moved
    Empty,         // nothing is waiting on the socket
    Closed,        // the peer closed
    SocketFailed,  // `error` says why
    FileFailed,    // `error` says why; the `got` bytes taken are lost
  };
  // Moves what is waiting on `socket`, at most `count` bytes and never
  // waiting, into `fileFd` at its offset.
  [[nodiscard]] Moved Move(const Socket& socket, int fileFd, size_t count, size_t& got, int& error);
  // Writes bytes received earlier (the rest of a buffer) to `fileFd` at its
  // offset: 0, or the error.
  [[nodiscard]] static int Put(int fileFd, const void* data, size_t size);

 private:
  // Takes `left` bytes out of the pipe into the file by copying (a file
  // that will not take them spliced), or only out of the pipe once `error`
  // is set; the first error, or 0.
  int CopyOut(int fileFd, size_t left, int error);

  UniqueFd in_;   // the pipe's read end
  UniqueFd out_;  // its write end
  size_t capacity_ = 0;
};

}  // namespace morvex
