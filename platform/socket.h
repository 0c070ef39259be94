// TCP sockets for the remote connection and the sync server: RAII owners of
// a socket descriptor with blocking connect, send and receive, readiness
// waits with a time-out, and a listening socket. Only this layer sees the
// descriptors and errno; failures raise ESocketError, an EOSError whose
// message names the peer or operation. A Socket belongs to one thread at a
// time; another thread may call ListenSocket::Shutdown to end a waiting Accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#ifdef _WIN32
#include <atomic>
#include <memory>
#endif

#include "base/errors.h"
#include "platform/unique_fd.h"

namespace morvex {

#ifdef _WIN32
// Winsock sockets are not C library descriptors and are closed with a call
// of their own; their handles fit an int, and INVALID_SOCKET becomes -1.
void CloseSocketHandle(int socket) noexcept;

class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(int socket) noexcept : socket_(socket) {}
  UniqueSocket(UniqueSocket&& other) noexcept : socket_(other.Release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { Reset(); }

  [[nodiscard]] int Get() const noexcept { return socket_; }
  [[nodiscard]] bool Valid() const noexcept { return socket_ != -1; }
  [[nodiscard]] int Release() noexcept { return std::exchange(socket_, -1); }
  void Reset(int socket = -1) noexcept {
    const int old = std::exchange(socket_, socket);
    if (old != -1) CloseSocketHandle(old);
  }

 private:
  int socket_ = -1;
};
#else
using UniqueSocket = UniqueFd;
#endif

class ESocketError : public EOSError {
 public:
  using EOSError::EOSError;
};

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&&) noexcept = default;
  Socket& operator=(Socket&&) noexcept = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Resolves host (a name or a numeric address) and connects to the first
  // address that accepts, blocking. Throws ESocketError naming host and port
  // when the name does not resolve or no address accepts.
  [[nodiscard]] static Socket Connect(const std::string& host, int port);

  [[nodiscard]] bool Valid() const { return fd_.Valid(); }
  // The descriptor, still owned here (for waits beside other descriptors).
  [[nodiscard]] int Fd() const { return fd_.Get(); }
  void Close() { fd_.Reset(); }

  // Sends all size bytes (looping over partial sends; never raises SIGPIPE).
  // Throws ESocketError on failure.
  void SendAll(const void* data, size_t size);
  // Waits up to timeoutMs (negative: no limit) for the socket to become
  // readable (data, or the peer's close). Throws ESocketError when poll fails.
  [[nodiscard]] bool WaitReadable(int timeoutMs);
  // Blocking receive of up to size bytes; 0 when the peer has closed.
  // Throws ESocketError on failure.
  [[nodiscard]] size_t Recv(void* data, size_t size);
  // Receives what is already waiting, without blocking: 0 when nothing is
  // waiting, the peer has closed, or the socket reports an error.
  [[nodiscard]] size_t RecvNow(void* data, size_t size);
  // Bytes waiting to be read.
  [[nodiscard]] size_t Available() const;
  // Sends what the kernel takes at once, never waiting; the rest is
  // dropped (a last word to a peer that is being turned away).
  void SendNow(const void* data, size_t size) noexcept;
  void ShutdownWrite();
  // Closes with a reset instead of an orderly close, so that the peer's next
  // receive fails (for tests of broken connections).
  void CloseWithReset();
  // Kernel send buffer size (tests use it to make large writes land at once).
  void SetSendBuffer(int bytes);

 private:
  UniqueSocket fd_;
};

// Memory for receive buffers. Large ones are asked to be backed by huge
// pages, so that filling a fresh 256 MiB buffer from a socket costs a few
// hundred page faults instead of tens of thousands. Throws std::bad_alloc.
// One freed large buffer is kept as a spare for the next allocation of a
// similar size (files fetched one after another), so the kernel need not
// clear fresh pages for each; ReleaseSpareReceiveBuffer gives it back, as
// closing a block stream does. Any thread.
[[nodiscard]] void* AllocateReceiveBuffer(size_t size);
// size: the size it was allocated with.
void FreeReceiveBuffer(void* buffer, size_t size) noexcept;
void ReleaseSpareReceiveBuffer() noexcept;

// A connected pair of local stream sockets (for tests and fuzzing).
[[nodiscard]] std::pair<Socket, Socket> SocketPair();

// Where an accepted connection comes from: the numeric host ("?" when the
// family is not IP) and the port.
struct PeerAddress {
  std::string host;
  int port = 0;
  [[nodiscard]] std::string Text() const { return host + ":" + std::to_string(port); }
};

class ListenSocket {
 public:
  ListenSocket() = default;
  ListenSocket(ListenSocket&&) noexcept = default;
#ifdef _WIN32
  ~ListenSocket() {
    Close();
  }
  ListenSocket& operator=(ListenSocket&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::move(other.fd_);
      port_ = other.port_;
      shut_ = std::move(other.shut_);
    }
    return *this;
  }
#else
  ListenSocket& operator=(ListenSocket&&) noexcept = default;
#endif
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;

  // Binds address (a name or a numeric address, IPv4 or IPv6, e.g.
  // "127.0.0.1" or "::"; empty: every IPv4 address) and port (0: a free
  // port) and listens on the first address that binds. Throws ESocketError
  // naming the address.
  [[nodiscard]] static ListenSocket Listen(const std::string& address, int port, int backlog = 16);

  [[nodiscard]] bool Valid() const {
    return fd_.Valid();
  }
  [[nodiscard]] int Port() const {
    return port_;
  }
  // Waits up to timeoutMs (negative: no limit) for a connection; an invalid
  // Socket when none came. Throws ESocketError on failure.
  // After Shutdown (from any thread), Accept returns an invalid Socket.
  // peer, when given, receives where the connection comes from.
  [[nodiscard]] Socket Accept(int timeoutMs = -1, PeerAddress* peer = nullptr);
  enum class Wait { Ready, Timeout, Stopped };
  // Waits up to timeoutMs for a connection, or until wakeFd (-1: none)
  // becomes readable (Stopped). Throws ESocketError when poll fails.
  [[nodiscard]] Wait WaitForConnection(int wakeFd, int timeoutMs);
  // Takes a connection that is waiting, without waiting for one; an
  // invalid Socket when none is (or it went away before it was taken).
  [[nodiscard]] Socket TakeConnection(PeerAddress* peer = nullptr);
  // The descriptor, still owned here (for waits beside other descriptors).
  [[nodiscard]] int Fd() const {
    return fd_.Get();
  }
  void Shutdown();
  void Close();

 private:
  UniqueSocket fd_;
  int port_ = 0;
#ifdef _WIN32
  // Only closing a listening socket ends a wait on it under Winsock; once
  // Shutdown has closed it, the handle is no longer ours to close again.
  std::unique_ptr<std::atomic<bool>> shut_;
#endif
};

}  // namespace morvex
