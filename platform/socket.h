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

#include "platform/errors.h"

namespace morvex {

class ESocketError : public EOSError {
 public:
  using EOSError::EOSError;
};

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Resolves host (a name or a numeric address) and connects to the first
  // address that accepts, blocking. Throws ESocketError naming host and port
  // when the name does not resolve or no address accepts.
  [[nodiscard]] static Socket Connect(const std::string& host, int port);

  [[nodiscard]] bool Valid() const { return fd_ >= 0; }
  void Close();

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
  void ShutdownWrite();
  // Closes with a reset instead of an orderly close, so that the peer's next
  // receive fails (for tests of broken connections).
  void CloseWithReset();
  // Kernel send buffer size (tests use it to make large writes land at once).
  void SetSendBuffer(int bytes);

 private:
  int fd_ = -1;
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

class ListenSocket {
 public:
  ListenSocket() = default;
  ~ListenSocket();
  ListenSocket(ListenSocket&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  ListenSocket& operator=(ListenSocket&& other) noexcept;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;

  // Binds address (numeric, e.g. "127.0.0.1"; empty: every IPv4 address) and
  // port (0: a free port) and listens. Throws ESocketError.
  [[nodiscard]] static ListenSocket Listen(const std::string& address, int port, int backlog = 16);

  [[nodiscard]] bool Valid() const { return fd_ >= 0; }
  [[nodiscard]] int Port() const { return port_; }
  // Waits up to timeoutMs (negative: no limit) for a connection; an invalid
  // Socket when none came. Throws ESocketError on failure.
  // After Shutdown (from any thread), Accept returns an invalid Socket.
  [[nodiscard]] Socket Accept(int timeoutMs = -1);
  void Shutdown();
  void Close();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace morvex
