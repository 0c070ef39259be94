// The few BSD socket calls that tests speaking raw bytes to a server use,
// alike on POSIX and Winsock: a socket is an int, -1 when there is none.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>

namespace morvex::testing {

[[nodiscard]] inline int RawSocket() {
#ifdef _WIN32
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
#else
  return ::socket(AF_INET, SOCK_STREAM, 0);
#endif
}

inline void RawClose(int fd) {
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(fd));
#else
  ::close(fd);
#endif
}

// Sends without raising SIGPIPE; the count sent, or -1.
[[nodiscard]] inline long RawSend(int fd, const void* data, size_t size) {
#ifdef _WIN32
  return ::send(static_cast<SOCKET>(fd), static_cast<const char*>(data), static_cast<int>(size), 0);
#else
  return ::send(fd, data, size, MSG_NOSIGNAL);
#endif
}

[[nodiscard]] inline long RawRecv(int fd, void* data, size_t size) {
#ifdef _WIN32
  return ::recv(static_cast<SOCKET>(fd), static_cast<char*>(data), static_cast<int>(size), 0);
#else
  return ::recv(fd, data, size, 0);
#endif
}

// True when fd became readable within timeoutMs.
[[nodiscard]] inline bool RawWaitReadable(int fd, int timeoutMs) {
#ifdef _WIN32
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(static_cast<SOCKET>(fd), &readable);
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return ::select(0, &readable, nullptr, nullptr, &limit) > 0;
#else
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
#endif
}

}  // namespace morvex::testing
