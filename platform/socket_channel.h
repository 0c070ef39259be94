// The server's side of one accepted connection at the socket level: a
// non-blocking socket whose waits end at a deadline or when the server's
// wake-up event fires, whichever comes first, so a thread blocked on a slow
// peer can always be told to stop. Reading and writing bytes only; blocks
// are the business of the block reader above it.
//
// WakeEvent is a descriptor that stays readable once signalled (an eventfd;
// on Windows the reading end of a loopback connection, since Winsock waits
// on sockets only); one event is shared by every channel of a server. Signal may be called from any
// thread; a channel belongs to the thread that serves its connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/socket.h"
#include "platform/unique_fd.h"

namespace morvex {

class WakeEvent {
 public:
  // Throws EOSError when no eventfd can be made.
  WakeEvent();
  void Signal() noexcept;
#ifdef _WIN32
  [[nodiscard]] int Fd() const {
    return readEnd_.Fd();
  }

 private:
  Socket readEnd_;
  Socket writeEnd_;
#else
  [[nodiscard]] int Fd() const {
    return fd_.Get();
  }

 private:
  UniqueFd fd_;
#endif
};

class SocketChannel {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Wait { Ready, Timeout, Stopped, Failed };
  enum class Recv { Data, Closed, Empty, Failed };

  // Takes the socket and makes it non-blocking. wakeFd (not owned; -1 for
  // none) interrupts every wait once readable.
  SocketChannel(Socket socket, int wakeFd);

  // What WaitFor waits for, one or both.
  static constexpr short kReadable = 0x1;
  static constexpr short kWritable = 0x4;

  // Waits until events (kReadable, kWritable) are ready, the deadline passes or
  // the wake-up fires. Failed sets LastError.
  [[nodiscard]] Wait WaitFor(short events, Clock::time_point deadline);

  // Takes what is waiting, up to size bytes, without blocking; got receives
  // the count for Data. A reset by the peer counts as Closed.
  [[nodiscard]] Recv Receive(void* data, size_t size, size_t& got);

  // Writes all bytes; every wait for the peer to take more is bounded by
  // waitSec. false (LastError set) when the peer does not take them in
  // time, the connection fails, or the wake-up fires.
  [[nodiscard]] bool WriteAll(const void* data, size_t size, int waitSec);
  // Writes count bytes of the file fileFd from offset (sendfile), with the
  // same bound and failures; also false when the file ends early.
  [[nodiscard]] bool SendFile(int fileFd, int64_t offset, int64_t count, int waitSec);

  [[nodiscard]] uint64_t BytesSent() const { return bytesSent_; }
  [[nodiscard]] const std::string& LastError() const { return lastError_; }
  [[nodiscard]] int Fd() const { return socket_.Fd(); }

 private:
  // What the system half gives (socket_channel_system.cpp): one wait of up
  // to timeoutMs for events or the wake-up (Interrupted: a signal cut it
  // short), and one send of what the socket takes now (the count, 0 when it
  // takes nothing yet, -1 when the connection failed). Failed and -1 set
  // LastError.
  enum class Polled { Ready, Nothing, Stopped, Interrupted, Failed };
  [[nodiscard]] Polled PollOnce(short events, int timeoutMs);
  [[nodiscard]] int64_t SendSome(const void* data, size_t size);
  bool WaitWritable(int waitSec);

  Socket socket_;
  int wakeFd_;
  uint64_t bytesSent_ = 0;
  std::string lastError_;
};

}  // namespace morvex
