/*
 * Gives the channel its system calls: one poll, one receive, one send and the sendfile loop. The
 * socket is non-blocking, so a call that can move nothing returns at once, and waiting happens
 * only in PollOnce, where the wake-up descriptor is watched too. SendFile goes through
 * WaitWritable for that, so each wait gets a fresh waitSec and progress restarts the bound.
 */
#include "platform/socket_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os_error.h"

namespace morvex {

// PollOnce hands events to poll unchanged, so the header's constants must equal the system's bits.
static_assert(SocketChannel::kReadable == POLLIN && SocketChannel::kWritable == POLLOUT);

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.Valid()) RaiseLastOSError("eventfd");
}

void WakeEvent::Signal() noexcept {
  const uint64_t one = 1;
  // The counter stays non-zero, so every poll on it wakes from now on.
  const ssize_t ignored = ::write(fd_.Get(), &one, sizeof one);
  (void)ignored;
}

SocketChannel::SocketChannel(Socket socket, int wakeFd)
    : socket_(std::move(socket)), wakeFd_(wakeFd) {
  const int flags = ::fcntl(socket_.Fd(), F_GETFL);
  if (flags >= 0) ::fcntl(socket_.Fd(), F_SETFL, flags | O_NONBLOCK);
}

SocketChannel::Polled SocketChannel::PollOnce(short events, int timeoutMs) {
  pollfd fds[2] = {{socket_.Fd(), events, 0}, {wakeFd_, POLLIN, 0}};
  const nfds_t count = wakeFd_ >= 0 ? 2 : 1;
  const int n = ::poll(fds, count, timeoutMs);
  if (n < 0 && errno == EINTR) return Polled::Interrupted;
  if (n < 0) {
    lastError_ = SysErrorMessage(errno);
    return Polled::Failed;
  }
  // Looked at before the socket, so a stop wins even when data is ready too. An error or hang-up
  // on the socket counts as Ready, and the next receive or send then reports it.
  if (count == 2 && (fds[1].revents & POLLIN)) return Polled::Stopped;
  return n == 0 ? Polled::Nothing : Polled::Ready;
}

SocketChannel::Recv SocketChannel::Receive(void* data, size_t size, size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = ::recv(socket_.Fd(), data, size, 0);
    if (n > 0) {
      got = static_cast<size_t>(n);
      return Recv::Data;
    }
    if (n == 0) return Recv::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Recv::Empty;
    lastError_ = SysErrorMessage(errno);
    return errno == ECONNRESET ? Recv::Closed : Recv::Failed;
  }
}

int64_t SocketChannel::SendSome(const void* data, size_t size) {
  for (;;) {
    const ssize_t n = ::send(socket_.Fd(), data, size, MSG_NOSIGNAL);
    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      lastError_ = SysErrorMessage(errno);
      return -1;
    }
    // Zero tells WriteAll to wait for room and try again.
    return 0;
  }
}

bool SocketChannel::SendFile(int fileFd, int64_t offset, int64_t count, int waitSec) {
  // sendfile advances pos itself and leaves the file's own offset alone.
  off_t pos = static_cast<off_t>(offset);
  int64_t left = count;
  while (left > 0) {
    // At most 1 GiB per call, so 2.5 GiB takes at least three rounds.
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(left, 1 << 30));
    const ssize_t n = ::sendfile(socket_.Fd(), fileFd, &pos, chunk);
    if (n > 0) {
      left -= n;
      bytesSent_ += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) {
      lastError_ = "the file became shorter while it was sent";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      lastError_ = SysErrorMessage(errno);
      return false;
    }
    if (!WaitWritable(waitSec)) return false;
  }
  return true;
}

}  // namespace morvex
