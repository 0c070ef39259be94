/*
 * Moves blocks over a non-blocking socket by trying the system call first and polling only when it
 * cannot proceed, except before a new request, where the read side polls first. ReadBlock draws
 * header and data through ReadExact, which empties the shared input buffer and calls Fill when
 * nothing is left in it. WriteAll and SendFile bypass that buffer and share WaitWritable for a
 * full socket. Bytes read beyond one block stay buffered for the next ReadBlock, so a connection
 * has to keep the same channel throughout.
 */
#include "server/block_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os_error.h"
#include "remote/protocol.h"

namespace morvex::server {

const char* ReadStatusText(TReadStatus status) {
  switch (status) {
    case TReadStatus::Ok:
      return "ok";
    case TReadStatus::Closed:
      return "closed by the client";
    case TReadStatus::Idle:
      return "idle time-out";
    case TReadStatus::Stalled:
      return "stalled inside a block (I/O time-out)";
    case TReadStatus::Truncated:
      return "closed inside a block";
    case TReadStatus::Invalid:
      return "invalid block signature";
    case TReadStatus::TooLarge:
      return "block larger than the request limit";
    case TReadStatus::Stopped:
      return "server stopping";
    case TReadStatus::Failed:
      return "socket error";
  }
  return "?";
}

TBlockChannel::TBlockChannel(int fd, int wakeFd, int idleTimeoutSec, int ioTimeoutSec,
                             int64_t maxRequest)
    : fd_(fd),
      wakeFd_(wakeFd),
      idleTimeoutSec_(idleTimeoutSec),
      ioTimeoutSec_(ioTimeoutSec),
      maxRequest_(maxRequest) {
  // Without O_NONBLOCK a send or recv could block inside the kernel, where neither the time limits
  // nor the wake-up descriptor reach it.
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

// A negative wakeFd_ leaves the second entry out of the poll. Ready also covers an error or
// hang-up on the socket; the caller's next system call then reports it.
TBlockChannel::TWait TBlockChannel::Wait(short events, int timeoutSec) {
  pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
  const nfds_t count = wakeFd_ >= 0 ? 2 : 1;
  for (;;) {
    int n = poll(fds, count, timeoutSec * 1000);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      lastError_ = SysErrorMessage(errno);
      return TWait::Failed;
    }
    if (n == 0) return TWait::Timeout;
    // Tested before the socket, so a stop wins even when data is waiting too.
    if (count == 2 && (fds[1].revents & POLLIN)) return TWait::Stopped;
    return TWait::Ready;
  }
}

bool TBlockChannel::WaitWritable() {
  switch (Wait(POLLOUT, ioTimeoutSec_)) {
    case TWait::Ready:
      return true;
    case TWait::Timeout:
      lastError_ = "the client does not read its reply (I/O time-out)";
      return false;
    case TWait::Stopped:
      lastError_ = "server stopping";
      return false;
    case TWait::Failed:
      return false;
  }
  return false;
}

// Overwrites the buffer from its start, so it may be called only once inPos_ has reached inEnd_;
// unread bytes would be lost otherwise.
TReadStatus TBlockChannel::Fill(bool between) {
  if (in_.empty()) in_.resize(64 * 1024);
  // Between requests the next one has usually not arrived yet: wait first
  // rather than spend a read on finding nothing.
  bool wait = between;
  for (;;) {
    if (wait) {
      switch (Wait(POLLIN, between ? idleTimeoutSec_ : ioTimeoutSec_)) {
        case TWait::Ready:
          break;
        case TWait::Timeout:
          return between ? TReadStatus::Idle : TReadStatus::Stalled;
        case TWait::Stopped:
          return TReadStatus::Stopped;
        case TWait::Failed:
          return TReadStatus::Failed;
      }
    }
    // Inside a block the first pass reads at once, as the rest has often arrived; after EAGAIN the
    // next pass polls.
    wait = true;
    ssize_t n = recv(fd_, in_.data(), in_.size(), 0);
    if (n > 0) {
      inPos_ = 0;
      inEnd_ = static_cast<size_t>(n);
      return TReadStatus::Ok;
    }
    if (n == 0) return between ? TReadStatus::Closed : TReadStatus::Truncated;
    if (errno == EINTR) {
      wait = false;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      lastError_ = SysErrorMessage(errno);
      return between && errno == ECONNRESET ? TReadStatus::Closed : TReadStatus::Failed;
    }
  }
}

TReadStatus TBlockChannel::ReadExact(uint8_t* data, size_t size, bool first) {
  size_t got = 0;
  while (got < size) {
    if (inPos_ == inEnd_) {
      // Only the wait for a block's very first byte counts as between requests. If 3 header bytes
      // arrive and then silence, got is 3, so the I/O time-out applies and the result is Stalled,
      // not Idle.
      TReadStatus status = Fill(first && got == 0);
      if (status != TReadStatus::Ok) return status;
    }
    const size_t take = std::min(size - got, inEnd_ - inPos_);
    std::memcpy(data + got, in_.data() + inPos_, take);
    inPos_ += take;
    got += take;
  }
  return TReadStatus::Ok;
}

// After Invalid or TooLarge the announced data is still unread, so the stream is no longer at a
// block boundary and another call would take that data for a header.
TReadStatus TBlockChannel::ReadBlock(TBlockIn& block) {
  uint8_t header[kBlockHeaderSize];
  TReadStatus status = ReadExact(header, sizeof(header), true);
  if (status != TReadStatus::Ok) return status;
  std::memcpy(&block.signature, header, 4);
  std::memcpy(&block.length, header + 4, 4);
  if (!IsValidSignature(block.signature)) return TReadStatus::Invalid;
  // Checked before the resize: a length of -1 cast to size_t would ask for an enormous buffer. A
  // length of 0 passes, and ReadExact then returns Ok without reading.
  if (block.length < 0 || block.length > maxRequest_) return TReadStatus::TooLarge;
  block.data.resize(static_cast<size_t>(block.length));
  return ReadExact(block.data.data(), block.data.size(), false);
}

// The I/O time-out starts afresh at each wait, so it limits a standstill, not the whole transfer.
// On false, part of the data may already be sent and counted in bytesSent_.
bool TBlockChannel::WriteAll(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    ssize_t n = send(fd_, p + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      bytesSent_ += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      lastError_ = SysErrorMessage(errno);
      return false;
    }
    if (!WaitWritable()) return false;
  }
  return true;
}

bool TBlockChannel::SendFile(int fileFd, int64_t offset, int64_t count) {
  off_t pos = static_cast<off_t>(offset);
  int64_t left = count;
  while (left > 0) {
    const size_t chunk = static_cast<size_t>(left > (1 << 30) ? (1 << 30) : left);
    // sendfile advances pos itself and leaves the descriptor's own file offset alone. With the 1
    // GiB cap, 2.5 GiB takes at least three calls.
    ssize_t n = sendfile(fd_, fileFd, &pos, chunk);
    if (n > 0) {
      left -= n;
      bytesSent_ += static_cast<uint64_t>(n);
      continue;
    }
    // Zero means end of file with bytes still owed; retrying would loop forever.
    if (n == 0) {
      lastError_ = "the file became shorter while it was sent";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      lastError_ = SysErrorMessage(errno);
      return false;
    }
    if (!WaitWritable()) return false;
  }
  return true;
}

}  // namespace morvex::server
