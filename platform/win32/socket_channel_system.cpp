#include "platform/socket_channel.h"

#include <io.h>
#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <vector>

#include "platform/win32/socket_util.h"
#include "platform/win32/wide_text.h"

namespace morvex {

using detail::AsSocket;

WakeEvent::WakeEvent() {
  auto [readEnd, writeEnd] = SocketPair();
  readEnd_ = std::move(readEnd);
  writeEnd_ = std::move(writeEnd);
  // A signal never waits, however often it is given.
  u_long on = 1;
  ::ioctlsocket(AsSocket(writeEnd_.Fd()), FIONBIO, &on);
}

void WakeEvent::Signal() noexcept {
  // Nobody reads the byte, so the reading end stays readable and every
  // later wait on it wakes at once, as an eventfd does.
  const char one = 1;
  ::send(AsSocket(writeEnd_.Fd()), &one, 1, 0);
}

SocketChannel::SocketChannel(Socket socket, int wakeFd)
    : socket_(std::move(socket)), wakeFd_(wakeFd) {
  u_long on = 1;
  ::ioctlsocket(AsSocket(socket_.Fd()), FIONBIO, &on);
}

SocketChannel::Polled SocketChannel::PollOnce(short events, int timeoutMs) {
  const int n = detail::SelectOne(socket_.Fd(), (events & kWritable) != 0, wakeFd_, timeoutMs);
  if (n < 0) {
    lastError_ = WindowsErrorMessage(static_cast<uint32_t>(WSAGetLastError()));
    return Polled::Failed;
  }
  if (n == 2) return Polled::Stopped;
  return n == 0 ? Polled::Nothing : Polled::Ready;
}

SocketChannel::Recv SocketChannel::Receive(void* data, size_t size, size_t& got) {
  got = 0;
  const int n = ::recv(AsSocket(socket_.Fd()), static_cast<char*>(data),
                       static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  if (n > 0) {
    got = static_cast<size_t>(n);
    return Recv::Data;
  }
  if (n == 0) return Recv::Closed;
  const int code = WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return Recv::Empty;
  lastError_ = WindowsErrorMessage(static_cast<uint32_t>(code));
  return code == WSAECONNRESET || code == WSAECONNABORTED ? Recv::Closed : Recv::Failed;
}

int64_t SocketChannel::SendSome(const void* data, size_t size) {
  const int n = ::send(AsSocket(socket_.Fd()), static_cast<const char*>(data),
                       static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  if (n > 0) return n;
  const int code = WSAGetLastError();
  if (n == SOCKET_ERROR && code != WSAEWOULDBLOCK) {
    lastError_ = WindowsErrorMessage(static_cast<uint32_t>(code));
    return -1;
  }
  return 0;
}

bool SocketChannel::SendFile(int fileFd, int64_t offset, int64_t count, int waitSec) {
  // TransmitFile wants a blocking socket and ends at its own pace; reading
  // at an explicit offset and writing through the same bounded waits keeps
  // the wake-up and the time-out in force for every piece.
  const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fileFd));
  if (file == INVALID_HANDLE_VALUE) {
    lastError_ = WindowsErrorMessage(ERROR_INVALID_HANDLE);
    return false;
  }
  std::vector<char> piece(static_cast<size_t>(std::min<int64_t>(count, int64_t{1} << 20)));
  int64_t pos = offset;
  int64_t left = count;
  while (left > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(pos));
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(pos) >> 32);
    DWORD got = 0;
    const DWORD want =
        static_cast<DWORD>(std::min<int64_t>(left, static_cast<int64_t>(piece.size())));
    if (!ReadFile(file, piece.data(), want, &got, &at)) {
      const DWORD code = GetLastError();
      if (code != ERROR_HANDLE_EOF) {
        lastError_ = WindowsErrorMessage(code);
        return false;
      }
      got = 0;
    }
    if (got == 0) {
      lastError_ = "the file became shorter while it was sent";
      return false;
    }
    if (!WriteAll(piece.data(), got, waitSec)) return false;
    pos += got;
    left -= got;
  }
  return true;
}

}  // namespace morvex
