#include "platform/local_socket.h"

#include <io.h>
#include <windows.h>

#include "platform/os_error.h"
#include "platform/win32/wide_text.h"

// Message sockets here are named pipes in message mode: local only (remote
// clients are rejected), message boundaries kept, and a name that only one
// listener can hold. The pipe handles are kept as C library descriptors, so
// UniqueFd closes them as it does files.

namespace morvex {

namespace {

std::wstring PipePath(const std::string& name) {
  return L"\\\\.\\pipe\\" + Utf8ToWide(name);
}

HANDLE HandleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// The descriptor owning `handle` (closed when none can be made).
int Adopt(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return -1;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
  if (fd < 0) CloseHandle(handle);
  return fd;
}

// Waits for an overlapped call begun on `handle`; false on time-out or
// failure, with the call cancelled. `done` receives the bytes moved.
bool Finish(HANDLE handle, OVERLAPPED& call, int timeoutMs, DWORD& done) {
  const DWORD code = GetLastError();
  if (code != ERROR_IO_PENDING && code != ERROR_MORE_DATA) return false;
  if (code == ERROR_IO_PENDING &&
      WaitForSingleObject(call.hEvent, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) !=
          WAIT_OBJECT_0) {
    CancelIo(handle);
    GetOverlappedResult(handle, &call, &done, TRUE);
    return false;
  }
  if (GetOverlappedResult(handle, &call, &done, FALSE)) return true;
  return GetLastError() == ERROR_MORE_DATA;
}

struct Event {
  HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Event() {
    if (handle) CloseHandle(handle);
  }
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
};

// What a pipe holds before a writer waits for its reader: room for one
// message of any size the program sends (a debug record with a long text).
constexpr DWORD kPipeBuffer = 1 << 20;

HANDLE NewInstance(const std::wstring& path, bool first) {
  return CreateNamedPipeW(
      path.c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, nullptr);
}

}  // namespace

LocalSocket LocalSocket::Connect(const std::string& name) {
  if (name.empty()) return LocalSocket();
  // No waiting for a busy listener: a writer is never held up by it.
  const HANDLE pipe = CreateFileW(PipePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return LocalSocket();
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
    CloseHandle(pipe);
    return LocalSocket();
  }
  return LocalSocket(Adopt(pipe));
}

std::optional<uint32_t> LocalSocket::PeerUserId() const {
  // Users are security identifiers here, not numbers; a pipe's default
  // security already keeps other (non-administrator) users out.
  return std::nullopt;
}

uint32_t EffectiveUserId() {
  return 0;
}

bool LocalSocket::Send(std::span<const uint8_t> message) {
  if (!fd_.Valid()) return false;
  const HANDLE pipe = HandleOf(fd_.Get());
  Event event;
  OVERLAPPED call{};
  call.hEvent = event.handle;
  DWORD done = 0;
  if (!WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &done, &call) &&
      !Finish(pipe, call, -1, done)) {
    return false;
  }
  if (!GetOverlappedResult(pipe, &call, &done, FALSE)) return false;
  return done == message.size();
}

std::optional<std::vector<uint8_t>> LocalSocket::Receive(size_t maxSize, int timeoutMs) {
  if (!fd_.Valid()) return std::nullopt;
  const HANDLE pipe = HandleOf(fd_.Get());
  std::vector<uint8_t> buffer(maxSize);
  Event event;
  OVERLAPPED call{};
  call.hEvent = event.handle;
  DWORD done = 0;
  bool ok = ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &done, &call) ||
            Finish(pipe, call, timeoutMs, done);
  if (!ok) return std::nullopt;
  if (!GetOverlappedResult(pipe, &call, &done, FALSE) && GetLastError() == ERROR_MORE_DATA) {
    // A longer message is cut: the rest is read and dropped.
    std::vector<uint8_t> rest(1 << 16);
    for (;;) {
      OVERLAPPED more{};
      more.hEvent = event.handle;
      ResetEvent(event.handle);
      DWORD got = 0;
      if (ReadFile(pipe, rest.data(), static_cast<DWORD>(rest.size()), &got, &more)) break;
      if (GetLastError() == ERROR_MORE_DATA) continue;
      if (!Finish(pipe, more, timeoutMs, got) || GetOverlappedResult(pipe, &more, &got, FALSE)) {
        break;
      }
    }
  }
  // An empty message reads as the end of the stream, as on the other side.
  if (done == 0) return std::nullopt;
  buffer.resize(done);
  return buffer;
}

LocalListener LocalListener::Listen(const std::string& name) {
  if (name.empty()) RaiseOSError(EINVAL, "Local socket \"\"");
  const std::wstring path = PipePath(name);
  // Not every system refuses a first instance of a name that is taken: a
  // pipe that answers at all belongs to somebody else.
  const bool taken = WaitNamedPipeW(path.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT ||
                     GetLastError() == ERROR_PIPE_BUSY;
  const HANDLE pipe = taken ? INVALID_HANDLE_VALUE : NewInstance(path, true);
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD code = taken ? ERROR_PIPE_BUSY : GetLastError();
    throw EOSError(code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY ? EADDRINUSE : EINVAL,
                   "Local socket \"" + name + "\": " + WindowsErrorMessage(code));
  }
  LocalListener listener;
  listener.fd_.Reset(Adopt(pipe));
  if (!listener.fd_.Valid()) RaiseOSError(EMFILE, "Local socket \"" + name + "\"");
  listener.name_ = name;
  return listener;
}

LocalSocket LocalListener::Accept(int timeoutMs) {
  if (!fd_.Valid()) return LocalSocket();
  const HANDLE pipe = HandleOf(fd_.Get());
  Event event;
  OVERLAPPED call{};
  call.hEvent = event.handle;
  DWORD done = 0;
  if (!ConnectNamedPipe(pipe, &call)) {
    const DWORD code = GetLastError();
    if (code == ERROR_PIPE_CONNECTED) {
      // A client came between the instance's making and this call.
    } else if (code != ERROR_IO_PENDING || !Finish(pipe, call, timeoutMs, done)) {
      return LocalSocket();
    }
  }
  // The connected instance goes to the caller; the next client meets a
  // fresh one.
  const HANDLE next = NewInstance(PipePath(name_), false);
  if (next == INVALID_HANDLE_VALUE) return LocalSocket();
  LocalSocket accepted(fd_.Release());
  fd_.Reset(Adopt(next));
  return accepted;
}

}  // namespace morvex
