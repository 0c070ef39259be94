#include "platform/socket_channel.h"

#include <algorithm>

namespace morvex {

// The system half (socket_channel_system.cpp) makes the socket
// non-blocking and gives one wait and one send; the deadlines and what a
// failed wait tells the client are the same on every system.

SocketChannel::Wait SocketChannel::WaitFor(short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Rounded up, so a wait never ends a little before its deadline.
    const int timeoutMs = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
    switch (PollOnce(events, timeoutMs)) {
      case Polled::Ready:
        return Wait::Ready;
      case Polled::Stopped:
        return Wait::Stopped;
      case Polled::Failed:
        return Wait::Failed;
      case Polled::Interrupted:
        continue;
      case Polled::Nothing:
        if (Clock::now() < deadline) continue;
        return Wait::Timeout;
    }
  }
}

bool SocketChannel::WaitWritable(int waitSec) {
  switch (WaitFor(kWritable, Clock::now() + std::chrono::seconds(waitSec))) {
    case Wait::Ready:
      return true;
    case Wait::Timeout:
      lastError_ = "the client does not read its reply (I/O time-out)";
      return false;
    case Wait::Stopped:
      lastError_ = "server stopping";
      return false;
    case Wait::Failed:
      return false;
  }
  return false;
}

bool SocketChannel::WriteAll(const void* data, size_t size, int waitSec) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const int64_t n = SendSome(p + done, size - done);
    if (n < 0) return false;
    if (n > 0) {
      done += static_cast<size_t>(n);
      bytesSent_ += static_cast<uint64_t>(n);
      continue;
    }
    if (!WaitWritable(waitSec)) return false;
  }
  return true;
}

}  // namespace morvex
