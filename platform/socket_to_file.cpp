#include "platform/socket_to_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace morvex {

namespace {

// Room for a large piece per call: a pipe of the default size holds 64 KiB,
// which costs two calls for every 64 KiB moved.
constexpr int kPipeBytes = 1 << 20;

}  // namespace

SocketToFile::SocketToFile() noexcept {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  in_.Reset(fds[0]);
  out_.Reset(fds[1]);
  // A system that refuses the larger size (over its limit for pipes) keeps
  // the default one.
  int size = ::fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
  if (size <= 0) size = ::fcntl(fds[1], F_GETPIPE_SZ);
  capacity_ = size > 0 ? static_cast<size_t>(size) : 4096;
}

SocketToFile::Moved SocketToFile::Move(const Socket& socket, int fileFd, size_t count, size_t& got,
                                       int& error) {
  got = 0;
  error = 0;
  if (count == 0) return Moved::Data;
  ssize_t n;
  do {
    n = ::splice(socket.Fd(), nullptr, out_.Get(), nullptr, std::min(count, capacity_),
                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return Moved::Closed;
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Moved::Empty;
    error = errno;
    return Moved::SocketFailed;
  }
  got = static_cast<size_t>(n);
  size_t left = got;
  while (left > 0) {
    const ssize_t w = ::splice(in_.Get(), nullptr, fileFd, nullptr, left, SPLICE_F_MOVE);
    if (w > 0) {
      left -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // A file system without spliced writes still takes the bytes written;
    // after any other failure they only have to leave the pipe.
    const int failure = w < 0 ? errno : EIO;
    error = CopyOut(fileFd, left, failure == EINVAL ? 0 : failure);
    if (error == 0) break;
    return Moved::FileFailed;
  }
  return Moved::Data;
}

int SocketToFile::CopyOut(int fileFd, size_t left, int error) {
  char buffer[16 * 1024];
  while (left > 0) {
    const ssize_t r = ::read(in_.Get(), buffer, std::min(left, sizeof buffer));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return error != 0 ? error : EIO;
    left -= static_cast<size_t>(r);
    // After a failure the rest only has to leave the pipe.
    if (error == 0) error = Put(fileFd, buffer, static_cast<size_t>(r));
  }
  return error;
}

int SocketToFile::Put(int fileFd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t w = ::write(fileFd, p, size);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : EIO;
    p += w;
    size -= static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace morvex
