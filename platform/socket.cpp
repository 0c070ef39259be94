#include "platform/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "platform/os_error.h"

namespace morvex {

namespace {

[[noreturn]] void RaiseSocketError(int code, const std::string& what) {
  throw ESocketError(code, what + ": " + SysErrorMessage(code));
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

int PollOne(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeoutMs);
    if (n >= 0) return n;
    // A signal cuts the wait short; waiting again with the full time-out
    // errs on the side of patience, which is what every caller wants.
    if (errno != EINTR) return -1;
  }
}

}  // namespace

Socket::~Socket() {
  Close();
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Socket::Close() {
  CloseFd(fd_);
}

Socket Socket::Connect(const std::string& host, int port) {
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    const int code = rc == EAI_SYSTEM ? errno : 0;
    throw ESocketError(code, "Cannot resolve host " + host + ": " + ::gai_strerror(rc));
  }
  int lastError = 0;
  Socket result;
  for (addrinfo* a = found; a; a = a->ai_next) {
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!s.Valid()) {
      lastError = errno;
      continue;
    }
    int rcConnect;
    do {
      rcConnect = ::connect(s.fd_, a->ai_addr, a->ai_addrlen);
    } while (rcConnect != 0 && errno == EINTR);
    if (rcConnect == 0) {
      const int one = 1;
      // Requests and replies are single writes; do not hold them back.
      ::setsockopt(s.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      result = std::move(s);
      break;
    }
    lastError = errno;
  }
  ::freeaddrinfo(found);
  if (!result.Valid()) RaiseSocketError(lastError, "Cannot connect to " + where);
  return result;
}

void Socket::SendAll(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseSocketError(errno, "Socket send failed");
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

bool Socket::WaitReadable(int timeoutMs) {
  const int n = PollOne(fd_, POLLIN, timeoutMs);
  if (n < 0) RaiseSocketError(errno, "Socket wait failed");
  return n > 0;
}

size_t Socket::Recv(void* data, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, data, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) RaiseSocketError(errno, "Socket receive failed");
  }
}

size_t Socket::RecvNow(void* data, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

size_t Socket::Available() const {
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

void Socket::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Socket::CloseWithReset() {
  if (fd_ < 0) return;
  const linger reset{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  Close();
}

void Socket::SetSendBuffer(int bytes) {
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
    RaiseSocketError(errno, "Cannot set the socket send buffer");
  }
}

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below this, malloc's own free lists serve as well.
constexpr size_t kSpareMinimum = size_t{16} << 20;

struct SpareBuffer {
  std::mutex mutex;
  void* buffer = nullptr;
  size_t size = 0;
};

SpareBuffer& Spare() {
  static SpareBuffer spare;
  return spare;
}

}  // namespace

void* AllocateReceiveBuffer(size_t size) {
  if (size < 2 * kHugePage) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    return p;
  }
  if (size >= kSpareMinimum) {
    SpareBuffer& spare = Spare();
    std::lock_guard lock(spare.mutex);
    // Not much larger than asked for, or the spare would hold memory idle.
    if (spare.buffer && spare.size >= size && spare.size / 2 <= size) {
      spare.size = 0;
      return std::exchange(spare.buffer, nullptr);
    }
  }
  void* p = nullptr;
  if (::posix_memalign(&p, kHugePage, size) != 0) throw std::bad_alloc();
  // Only advice: without transparent huge pages the buffer works the same.
  ::madvise(p, size & ~(kHugePage - 1), MADV_HUGEPAGE);
  return p;
}

void FreeReceiveBuffer(void* buffer, size_t size) noexcept {
  if (buffer && size >= kSpareMinimum) {
    SpareBuffer& spare = Spare();
    std::lock_guard lock(spare.mutex);
    if (spare.size < size) {
      std::swap(spare.buffer, buffer);
      spare.size = size;
    }
  }
  std::free(buffer);
}

void ReleaseSpareReceiveBuffer() noexcept {
  SpareBuffer& spare = Spare();
  void* buffer;
  {
    std::lock_guard lock(spare.mutex);
    buffer = std::exchange(spare.buffer, nullptr);
    spare.size = 0;
  }
  std::free(buffer);
}

std::pair<Socket, Socket> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    RaiseSocketError(errno, "Cannot create a socket pair");
  }
  return {Socket(fds[0]), Socket(fds[1])};
}

ListenSocket::~ListenSocket() {
  Close();
}

ListenSocket& ListenSocket::operator=(ListenSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

ListenSocket ListenSocket::Listen(const std::string& address, int port, int backlog) {
  const std::string where =
      (address.empty() ? std::string("*") : address) + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (address.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    throw ESocketError(EINVAL, "Not an IPv4 address: " + address);
  }
  ListenSocket result;
  result.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (result.fd_ < 0) RaiseSocketError(errno, "Cannot create a socket for " + where);
  const int one = 1;
  ::setsockopt(result.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(result.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    RaiseSocketError(errno, "Cannot bind " + where);
  }
  if (::listen(result.fd_, backlog) != 0) RaiseSocketError(errno, "Cannot listen on " + where);
  socklen_t len = sizeof addr;
  if (::getsockname(result.fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    RaiseSocketError(errno, "Cannot read the address of " + where);
  }
  result.port_ = ntohs(addr.sin_port);
  return result;
}

Socket ListenSocket::Accept(int timeoutMs) {
  const int n = PollOne(fd_, POLLIN, timeoutMs);
  if (n < 0) RaiseSocketError(errno, "Socket wait failed");
  if (n == 0) return Socket();
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Socket(fd);
    }
    if (errno == EINTR) continue;
    // Shut down (EINVAL) or a connection that went away before we took it.
    if (errno == EINVAL || errno == ECONNABORTED || errno == EAGAIN) return Socket();
    RaiseSocketError(errno, "Accept failed on port " + std::to_string(port_));
  }
}

void ListenSocket::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void ListenSocket::Close() {
  CloseFd(fd_);
}

}  // namespace morvex
