/*
 * Wraps the POSIX socket calls in owning objects. A Socket comes from Connect, from SocketPair or
 * from a ListenSocket that has been bound by Listen and has accepted a peer; its descriptor then
 * closes with its owner. Calls cut short by a signal are repeated, and failures that are reported
 * turn errno into an ESocketError. Accept is a wait followed by TakeConnection, while
 * WaitForConnection lets a caller do the two steps separately and be woken through a second
 * descriptor.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/os_error.h"

namespace morvex {

namespace {

[[noreturn]] void RaiseSocketError(int code, const std::string& what) {
  throw ESocketError(code, what + ": " + SysErrorMessage(code));
}

// Returns what poll returns: above 0 when ready, 0 on time-out, -1 with errno set for the caller
// to report. Ready can also mean an error or hang-up, which the next call on the descriptor then
// brings out.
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

// The family decides which layout the storage is read as. The host buffer is sized for the longest
// IPv6 text, so IPv4 fits too; another family leaves "?" and port 0.
PeerAddress DescribePeer(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  return PeerAddress{host, port};
}

}  // namespace

Socket Socket::Connect(const std::string& host, int port) {
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  // Lets IPv4 and IPv6 addresses both come back; the loop below tries them in the resolver's
  // order.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // Resolver codes are not errno values. Only EAI_SYSTEM leaves its reason in errno; for the
    // rest the code is 0 and the message text carries the reason.
    const int code = rc == EAI_SYSTEM ? errno : 0;
    throw ESocketError(code, "Cannot resolve host " + host + ": " + ::gai_strerror(rc));
  }
  int lastError = 0;
  Socket result;
  for (addrinfo* a = found; a; a = a->ai_next) {
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!s.Valid()) {
      // One unsupported family, such as IPv6 on a host without it, must not end the search, so the
      // next address is tried.
      lastError = errno;
      continue;
    }
    int rcConnect;
    do {
      rcConnect = ::connect(s.fd_.Get(), a->ai_addr, a->ai_addrlen);
    } while (rcConnect != 0 && errno == EINTR);
    if (rcConnect == 0) {
      const int one = 1;
      // Requests and replies are single writes; do not hold them back.
      ::setsockopt(s.fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      result = std::move(s);
      break;
    }
    // Saved at once, because closing s and freeing the list may change errno. If several addresses
    // fail, the exception reports the last failure.
    lastError = errno;
  }
  ::freeaddrinfo(found);
  if (!result.Valid()) RaiseSocketError(lastError, "Cannot connect to " + where);
  return result;
}

// A send may take only part of the data: of 10000 bytes it may accept 4096, after which p moves on
// by 4096 and 5904 remain. If it throws midway, the peer may already have received a part, so the
// stream cannot simply be resumed with the same data.
void Socket::SendAll(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd_.Get(), p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseSocketError(errno, "Socket send failed");
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

bool Socket::WaitReadable(int timeoutMs) {
  const int n = PollOne(fd_.Get(), POLLIN, timeoutMs);
  if (n < 0) RaiseSocketError(errno, "Socket wait failed");
  return n > 0;
}

size_t Socket::Recv(void* data, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_.Get(), data, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) RaiseSocketError(errno, "Socket receive failed");
  }
}

size_t Socket::RecvNow(void* data, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_.Get(), data, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    // An empty queue, a closed peer and a real error all give 0 here. A caller that must tell them
    // apart needs WaitReadable and Recv.
    if (errno != EINTR) return 0;
  }
}

size_t Socket::Available() const {
  int n = 0;
  if (::ioctl(fd_.Get(), FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

// The peer reads what was already sent and then sees the end of the stream, while this side can go
// on receiving.
void Socket::ShutdownWrite() {
  if (fd_.Valid()) ::shutdown(fd_.Get(), SHUT_WR);
}

void Socket::SendNow(const void* data, size_t size) noexcept {
  if (!fd_.Valid()) return;
  const ssize_t ignored = ::send(fd_.Get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
}

void Socket::CloseWithReset() {
  if (!fd_.Valid()) return;
  // Linger switched on with zero seconds makes the close discard unsent data and send a reset, so
  // it has to be set before Close.
  const linger reset{1, 0};
  ::setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  Close();
}

void Socket::SetSendBuffer(int bytes) {
  if (::setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
    RaiseSocketError(errno, "Cannot set the socket send buffer");
  }
}

std::pair<Socket, Socket> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    RaiseSocketError(errno, "Cannot create a socket pair");
  }
  return {Socket(fds[0]), Socket(fds[1])};
}

ListenSocket ListenSocket::Listen(const std::string& address, int port, int backlog) {
  const std::string service = std::to_string(port);
  addrinfo hints{};
  // Without an address the lookup is limited to IPv4, so the passive flag yields the IPv4 wildcard
  // and not the IPv6 one.
  hints.ai_family = address.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc =
      ::getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    throw ESocketError(rc == EAI_SYSTEM ? errno : EINVAL,
                       "Cannot listen on \"" + address + "\": " + ::gai_strerror(rc));
  }
  ListenSocket result;
  int error = 0;
  for (addrinfo* ai = found; ai && !result.Valid(); ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.Valid()) {
      error = errno;
      continue;
    }
    // Lets a restarted server bind its port again while old connections on it are still in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.Get(), backlog) != 0) {
      error = errno;
      continue;
    }
    // A filled result also ends the loop, so just one address is listened on even when a name
    // resolves to several.
    result.fd_ = std::move(fd);
  }
  ::freeaddrinfo(found);
  const std::string where = (address.empty() ? std::string("*") : address) + " port " + service;
  if (!result.Valid()) RaiseSocketError(error, "Cannot listen on " + where);
  // Asks the kernel for the port actually bound: with port 0 requested, this is where the chosen
  // one becomes known to Port().
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(result.fd_.Get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    RaiseSocketError(errno, "Cannot read the address of " + where);
  }
  result.port_ = bound.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                     : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  return result;
}

Socket ListenSocket::Accept(int timeoutMs, PeerAddress* peer) {
  const int n = PollOne(fd_.Get(), POLLIN, timeoutMs);
  if (n < 0) RaiseSocketError(errno, "Socket wait failed");
  // A time-out and a shutdown both give an invalid Socket, so the caller cannot tell them apart
  // from the result.
  if (n == 0) return Socket();
  return TakeConnection(peer);
}

ListenSocket::Wait ListenSocket::WaitForConnection(int wakeFd, int timeoutMs) {
  pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  // Without a wakeFd the second slot is left out of the poll, and its revents are not looked at.
  const nfds_t count = wakeFd >= 0 ? 2 : 1;
  for (;;) {
    const int n = ::poll(fds, count, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseSocketError(errno, "Socket wait failed");
    // Checked first, so a stop request wins over a connection that is waiting as well. Nothing is
    // read from wakeFd here; while it stays readable, later calls return Stopped too.
    if (count == 2 && (fds[1].revents & POLLIN)) return Wait::Stopped;
    return n > 0 && (fds[0].revents & POLLIN) ? Wait::Ready : Wait::Timeout;
  }
}

Socket ListenSocket::TakeConnection(PeerAddress* peer) {
  for (;;) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (peer) *peer = DescribePeer(addr);
      return Socket(fd);
    }
    if (errno == EINTR) continue;
    // Shut down (EINVAL) or a connection that went away before we took it.
    if (errno == EINVAL || errno == ECONNABORTED || errno == EAGAIN) return Socket();
    RaiseSocketError(errno, "Accept failed on port " + std::to_string(port_));
  }
}

// Wakes a thread waiting in Accept, whose accept4 then fails with EINVAL. The descriptor stays
// open, so its number cannot be reused under that thread; Close belongs after the waiting has
// ended.
void ListenSocket::Shutdown() {
  if (fd_.Valid()) ::shutdown(fd_.Get(), SHUT_RDWR);
}

void ListenSocket::Close() {
  fd_.Reset();
}

}  // namespace morvex
