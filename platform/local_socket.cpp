#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/os_error.h"

namespace morvex {

namespace {

// An abstract address: a leading zero byte, then the name without
// terminator. False when the name does not fit.
bool AbstractAddress(const std::string& name, sockaddr_un& address, socklen_t& length) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

// poll for `events`, resuming after signals; true when ready.
bool WaitFor(int fd, short events, int timeoutMs) {
  for (;;) {
    pollfd pfd{fd, events, 0};
    const int rc = poll(&pfd, 1, timeoutMs);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

LocalSocket LocalSocket::Connect(const std::string& name) {
  sockaddr_un address{};
  socklen_t length = 0;
  if (!AbstractAddress(name, address, length)) return LocalSocket();
  // Non-blocking while connecting: a listener with a full backlog refuses at
  // once instead of holding the writer.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return LocalSocket();
  LocalSocket result(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return LocalSocket();
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return LocalSocket();
  return result;
}

std::optional<uint32_t> LocalSocket::PeerUserId() const {
  if (!fd_.Valid()) return std::nullopt;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd_.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(credentials.uid);
}

uint32_t EffectiveUserId() {
  return static_cast<uint32_t>(geteuid());
}

bool LocalSocket::Send(std::span<const uint8_t> message) {
  if (!fd_.Valid()) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ssize_t sent = send(fd_.Get(), message.data(), message.size(), MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(message.size())) return true;
    if (sent < 0 && errno == EINTR) {
      --attempt;
      continue;
    }
    // A message larger than the send buffer goes whole after enlarging it.
    if (sent < 0 && errno == EMSGSIZE && attempt == 0) {
      const int size = static_cast<int>(message.size() + 4096);
      if (setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0) continue;
    }
    return false;
  }
  return false;
}

std::optional<std::vector<uint8_t>> LocalSocket::Receive(size_t maxSize, int timeoutMs) {
  if (!fd_.Valid()) return std::nullopt;
  if (!WaitFor(fd_.Get(), POLLIN, timeoutMs)) return std::nullopt;
  std::vector<uint8_t> buffer(maxSize);
  for (;;) {
    const ssize_t received = recv(fd_.Get(), buffer.data(), buffer.size(), 0);
    if (received > 0) {
      buffer.resize(static_cast<size_t>(received));
      return buffer;
    }
    if (received < 0 && errno == EINTR) continue;
    // Zero is the end of the stream: SEQPACKET has no empty messages to tell
    // apart from it, so an empty message counts as the end too.
    return std::nullopt;
  }
}

LocalListener LocalListener::Listen(const std::string& name) {
  sockaddr_un address{};
  socklen_t length = 0;
  if (!AbstractAddress(name, address, length)) {
    RaiseOSError(ENAMETOOLONG, "Local socket \"" + name + "\"");
  }
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) RaiseLastOSError("Local socket \"" + name + "\"");
  LocalListener listener;
  listener.fd_.Reset(fd);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0) {
    RaiseLastOSError("Local socket \"" + name + "\"");
  }
  return listener;
}

LocalSocket LocalListener::Accept(int timeoutMs) {
  if (!fd_.Valid() || !WaitFor(fd_.Get(), POLLIN, timeoutMs)) return LocalSocket();
  for (;;) {
    const int fd = accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return LocalSocket(fd);
    if (errno != EINTR) return LocalSocket();
  }
}

}  // namespace morvex
