/*
 * TCP over Winsock for clients, listeners and in-process pairs, with most failures thrown as
 * ESocketError. Connect, SocketPair and Listen start Winsock before they use it. Timed waits go
 * through SelectOne, which can watch a second socket so that another thread can end the wait. A
 * listener is used either through Accept alone, or through WaitForConnection followed by
 * TakeConnection. Shutdown ends it early and leaves a flag that Accept, TakeConnection and Close
 * consult.
 */
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <utility>

#include "platform/win32/socket_util.h"
#include "platform/win32/wide_text.h"

namespace morvex {

namespace detail {

// The static initializer runs once even when several threads arrive together, so repeated calls do
// not start Winsock again.
void StartWinsock() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

int WinsockToErrno(int code) {
  switch (code) {
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEMFILE:
      return EMFILE;
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINVAL:
      return EINVAL;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAENETUNREACH:
      return ENETUNREACH;
    default:
      // Codes without a case pass through unchanged, so the result can be a raw Winsock number,
      // such as 11001 (WSAHOST_NOT_FOUND) from getaddrinfo.
      return code;
  }
}

std::string WinsockMessage(int code, const std::string& what) {
  return what + ": " + WindowsErrorMessage(static_cast<uint32_t>(code));
}

// Returns -1 on error, 0 on time-out, 1 when `a` is ready or has failed, and 2 when `wake` is
// readable. A 1 is no promise of success: the next call on the socket tells. Pass -1 as `wake` to
// watch one socket only.
int SelectOne(int a, bool wantWrite, int wake, int timeoutMs) {
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  if (wantWrite) {
    FD_SET(AsSocket(a), &writable);
  } else {
    FD_SET(AsSocket(a), &readable);
  }
  // A failed non-blocking connect shows up among the exceptions only.
  FD_SET(AsSocket(a), &failed);
  if (wake != -1) FD_SET(AsSocket(wake), &readable);
  timeval limit{};
  // 2500 ms becomes 2 s and 500000 microseconds. Zero polls, and a negative timeoutMs passes no
  // limit at all.
  if (timeoutMs >= 0) {
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
  }
  const int n = ::select(0, &readable, &writable, &failed, timeoutMs < 0 ? nullptr : &limit);
  if (n == SOCKET_ERROR) return -1;
  if (n == 0) return 0;
  // The wake socket is looked at first, so a stop request wins over data that arrived at the same
  // time.
  if (wake != -1 && FD_ISSET(AsSocket(wake), &readable)) return 2;
  return 1;
}

}  // namespace detail

using detail::AsSocket;

void CloseSocketHandle(int socket) noexcept {
  ::closesocket(AsSocket(socket));
}

namespace {

[[noreturn]] void RaiseSocketError(int code, const std::string& what) {
  throw ESocketError(detail::WinsockToErrno(code), detail::WinsockMessage(code, what));
}

// Families other than IPv4 and IPv6 leave "?" and port 0. Ports come in network byte order: bytes
// 0x1F 0x90 give 8080.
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

// Handles are kept as int, with -1 for INVALID_SOCKET; the reason for a failure stays with
// WSAGetLastError.
int NewSocket(int family, int type, int protocol) {
  // Not inherited by programs we start: they get our standard streams only.
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

void NoDelay(int s) {
  const BOOL one = TRUE;
  // Requests and replies are single writes; do not hold them back.
  ::setsockopt(AsSocket(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof one);
}

// The largest piece one send or recv call takes (their counts are ints).
constexpr size_t kMaxPiece = size_t{1} << 30;

}  // namespace

Socket Socket::Connect(const std::string& host, int port) {
  detail::StartWinsock();
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    throw ESocketError(detail::WinsockToErrno(rc),
                       "Cannot resolve host " + host + ": " + WindowsErrorMessage(rc));
  }
  // Addresses are tried in order until one connects, and only the last failure is reported: if
  // IPv6 is refused and IPv4 then times out, the error says time-out.
  int lastError = 0;
  Socket result;
  for (addrinfo* a = found; a; a = a->ai_next) {
    Socket s(NewSocket(a->ai_family, a->ai_socktype, a->ai_protocol));
    if (!s.Valid()) {
      lastError = WSAGetLastError();
      continue;
    }
    if (::connect(AsSocket(s.Fd()), a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
      NoDelay(s.Fd());
      result = std::move(s);
      break;
    }
    lastError = WSAGetLastError();
  }
  ::freeaddrinfo(found);
  if (!result.Valid()) RaiseSocketError(lastError, "Cannot connect to " + where);
  return result;
}

// Returns once Winsock has taken all the bytes, not once the peer has read them. send may take
// fewer than asked, so p and size advance by n; 3 GiB needs at least three rounds of at most 1
// GiB.
void Socket::SendAll(const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const int n = ::send(AsSocket(fd_.Get()), p, static_cast<int>(std::min(size, kMaxPiece)), 0);
    if (n == SOCKET_ERROR) RaiseSocketError(WSAGetLastError(), "Socket send failed");
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// True also when the peer has closed or the connection has failed, since select reports those as
// well.
bool Socket::WaitReadable(int timeoutMs) {
  const int n = detail::SelectOne(fd_.Get(), false, -1, timeoutMs);
  if (n < 0) RaiseSocketError(WSAGetLastError(), "Socket wait failed");
  return n > 0;
}

// May return fewer bytes than asked. For a non-zero size, 0 means that the peer has finished
// sending.
size_t Socket::Recv(void* data, size_t size) {
  const int n = ::recv(AsSocket(fd_.Get()), static_cast<char*>(data),
                       static_cast<int>(std::min(size, kMaxPiece)), 0);
  if (n == SOCKET_ERROR) RaiseSocketError(WSAGetLastError(), "Socket receive failed");
  return static_cast<size_t>(n);
}

// Gives 0 alike for nothing waiting, an orderly close and an error; Recv tells the last two apart.
size_t Socket::RecvNow(void* data, size_t size) {
  // Winsock has no per-call "do not wait": ask whether anything is there.
  if (detail::SelectOne(fd_.Get(), false, -1, 0) != 1) return 0;
  const int n = ::recv(AsSocket(fd_.Get()), static_cast<char*>(data),
                       static_cast<int>(std::min(size, kMaxPiece)), 0);
  return n == SOCKET_ERROR ? 0 : static_cast<size_t>(n);
}

size_t Socket::Available() const {
  u_long n = 0;
  if (::ioctlsocket(AsSocket(fd_.Get()), FIONREAD, &n) != 0) return 0;
  return static_cast<size_t>(n);
}

// Ends our sending direction only: the peer sees end of stream, while its replies can still be
// received.
void Socket::ShutdownWrite() {
  if (fd_.Valid()) ::shutdown(AsSocket(fd_.Get()), SD_SEND);
}

// One best-effort attempt: what the send buffer cannot take at once is dropped, and errors are
// ignored. The socket is left in blocking mode, whatever it was before.
void Socket::SendNow(const void* data, size_t size) noexcept {
  if (!fd_.Valid()) return;
  u_long on = 1;
  u_long off = 0;
  ::ioctlsocket(AsSocket(fd_.Get()), FIONBIO, &on);
  ::send(AsSocket(fd_.Get()), static_cast<const char*>(data),
         static_cast<int>(std::min(size, kMaxPiece)), 0);
  ::ioctlsocket(AsSocket(fd_.Get()), FIONBIO, &off);
}

void Socket::CloseWithReset() {
  if (!fd_.Valid()) return;
  // Linger on with zero seconds makes the close discard unsent data and send a reset, so it has to
  // be set before Close.
  const linger reset{1, 0};
  ::setsockopt(AsSocket(fd_.Get()), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
               sizeof reset);
  Close();
}

void Socket::SetSendBuffer(int bytes) {
  if (::setsockopt(AsSocket(fd_.Get()), SOL_SOCKET, SO_SNDBUF,
                   reinterpret_cast<const char*>(&bytes), sizeof bytes) != 0) {
    RaiseSocketError(WSAGetLastError(), "Cannot set the socket send buffer");
  }
}

std::pair<Socket, Socket> SocketPair() {
  // No local stream pair here: a loopback connection that only its two
  // ends can have made (the listener is gone before anybody else could
  // connect, and the accepted peer is checked against our own end). Both
  // ends get a receive buffer as large as a local pair's, so that what one
  // end sends is queued at the other at once.
  detail::StartWinsock();
  constexpr int kBuffer = 4 << 20;
  UniqueSocket listener(NewSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  UniqueSocket own(NewSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!listener.Valid() || !own.Valid()) {
    RaiseSocketError(WSAGetLastError(), "Cannot create a socket pair");
  }
  // Set before the connection is made, because TCP agrees on window scaling during the handshake
  // and the accepted socket takes its buffer size from the listener.
  for (const int s : {listener.Get(), own.Get()}) {
    ::setsockopt(AsSocket(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&kBuffer),
                 sizeof kBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  // The order of this chain matters. The port is 0 at bind, so the system picks a free one;
  // getsockname writes it into address, where connect reads it. The backlog lets connect complete
  // before accept, so one thread can do both.
  if (::bind(AsSocket(listener.Get()), reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0 ||
      ::listen(AsSocket(listener.Get()), 1) != 0 ||
      ::getsockname(AsSocket(listener.Get()), reinterpret_cast<sockaddr*>(&address), &length) !=
          0 ||
      ::connect(AsSocket(own.Get()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    RaiseSocketError(WSAGetLastError(), "Cannot create a socket pair");
  }
  sockaddr_storage mine{};
  int mineLength = sizeof mine;
  ::getsockname(AsSocket(own.Get()), reinterpret_cast<sockaddr*>(&mine), &mineLength);
  for (;;) {
    sockaddr_storage theirs{};
    int theirsLength = sizeof theirs;
    const SOCKET other =
        ::accept(AsSocket(listener.Get()), reinterpret_cast<sockaddr*>(&theirs), &theirsLength);
    if (other == INVALID_SOCKET) RaiseSocketError(WSAGetLastError(), "Cannot create a socket pair");
    Socket accepted(static_cast<int>(other));
    // Both ends are on loopback, so the port identifies ours. If own has port 50001 and a
    // connection from 50002 comes first, that one is passed over and accept runs again.
    if (DescribePeer(theirs).port != DescribePeer(mine).port) continue;
    NoDelay(own.Get());
    NoDelay(accepted.Fd());
    // Release hands the handle to the returned Socket; with Get, two owners would hold it.
    return {Socket(own.Release()), std::move(accepted)};
  }
}

// Keeps the first resolved address that can be bound and listened on. An empty address means all
// IPv4 interfaces. With port 0 the system chooses, which is why port_ is read back from the bound
// socket.
ListenSocket ListenSocket::Listen(const std::string& address, int port, int backlog) {
  detail::StartWinsock();
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = address.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc =
      ::getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    throw ESocketError(detail::WinsockToErrno(rc),
                       "Cannot listen on \"" + address + "\": " + WindowsErrorMessage(rc));
  }
  ListenSocket result;
  int error = 0;
  for (addrinfo* ai = found; ai && !result.Valid(); ai = ai->ai_next) {
    UniqueSocket s(NewSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (!s.Valid()) {
      error = WSAGetLastError();
      continue;
    }
    // The Windows meaning of SO_REUSEADDR would let a second server take a
    // port in use; exclusive use is the safe counterpart of the POSIX one.
    const BOOL one = TRUE;
    ::setsockopt(AsSocket(s.Get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&one), sizeof one);
    if (::bind(AsSocket(s.Get()), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 ||
        ::listen(AsSocket(s.Get()), backlog) != 0) {
      error = WSAGetLastError();
      continue;
    }
    result.fd_ = std::move(s);
  }
  ::freeaddrinfo(found);
  // Accept and TakeConnection dereference shut_ once fd_ is valid, so a listener must not be
  // handed out without it.
  result.shut_ = std::make_unique<std::atomic<bool>>(false);
  const std::string where = (address.empty() ? std::string("*") : address) + " port " + service;
  if (!result.Valid()) RaiseSocketError(error, "Cannot listen on " + where);
  sockaddr_storage bound{};
  int len = sizeof bound;
  if (::getsockname(AsSocket(result.fd_.Get()), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    RaiseSocketError(WSAGetLastError(), "Cannot read the address of " + where);
  }
  result.port_ = DescribePeer(bound).port;
  return result;
}

// An empty Socket means time-out, shutdown or a connection that vanished before it was taken;
// other failures throw.
Socket ListenSocket::Accept(int timeoutMs, PeerAddress* peer) {
  if (!fd_.Valid() || *shut_) return Socket();
  const int n = detail::SelectOne(fd_.Get(), false, -1, timeoutMs);
  if (n < 0) {
    const int code = WSAGetLastError();
    // Closed by Shutdown while we waited.
    if (code == WSAENOTSOCK || code == WSAEINVAL) return Socket();
    RaiseSocketError(code, "Socket wait failed");
  }
  if (n == 0) return Socket();
  return TakeConnection(peer);
}

// Ready accepts nothing yet: TakeConnection has to follow. Stopped wins when wakeFd and a
// connection are ready together.
ListenSocket::Wait ListenSocket::WaitForConnection(int wakeFd, int timeoutMs) {
  const int n = detail::SelectOne(fd_.Get(), false, wakeFd, timeoutMs);
  if (n < 0) RaiseSocketError(WSAGetLastError(), "Socket wait failed");
  if (n == 2) return Wait::Stopped;
  return n == 1 ? Wait::Ready : Wait::Timeout;
}

Socket ListenSocket::TakeConnection(PeerAddress* peer) {
  if (!fd_.Valid() || *shut_) return Socket();
  // Accept blocks on a listening socket with nothing waiting; ask first.
  if (detail::SelectOne(fd_.Get(), false, -1, 0) != 1) return Socket();
  sockaddr_storage addr{};
  int len = sizeof addr;
  const SOCKET s = ::accept(AsSocket(fd_.Get()), reinterpret_cast<sockaddr*>(&addr), &len);
  if (s != INVALID_SOCKET) {
    // Accepted sockets inherit the listener's flags, so this one is not
    // handed to started programs either.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    NoDelay(static_cast<int>(s));
    if (peer) *peer = DescribePeer(addr);
    return Socket(static_cast<int>(s));
  }
  const int code = WSAGetLastError();
  // Shut down, or a connection that went away before we took it.
  if (code == WSAEINVAL || code == WSAENOTSOCK || code == WSAECONNRESET || code == WSAEWOULDBLOCK ||
      code == WSAEINTR) {
    return Socket();
  }
  RaiseSocketError(code, "Accept failed on port " + std::to_string(port_));
}

// The exchange lets one caller alone close the handle, even when several threads shut down at
// once. fd_ keeps the old number until Close.
void ListenSocket::Shutdown() {
  if (fd_.Valid() && !shut_->exchange(true)) ::closesocket(AsSocket(fd_.Get()));
}

// After Shutdown the handle is already closed and Windows may have given its number to a new
// socket, so fd_ only forgets it; closing again could hit that other socket. shut_ is null until
// Listen sets it, hence the first test.
void ListenSocket::Close() {
  if (shut_ && *shut_) {
    (void)fd_.Release();
  } else {
    fd_.Reset();
  }
}

}  // namespace morvex
