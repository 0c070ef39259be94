#include "platform/dir_lock.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/win32/wide_text.h"

namespace morvex {

// Windows cannot lock a directory itself, and a lock file would create
// something in the target. The lock is a named mutex instead, named by the
// directory's identity (volume serial and file index, so that every spelling
// of the path and every link to it names one lock). The system gives a mutex
// whose holder ended to the next one who asks (WAIT_ABANDONED), so the lock
// goes with its holder however it ends, as on the other systems. The handle
// lives in fd_.

namespace {

HANDLE AsHandle(int fd) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}

// The locks this process holds, by handle: a mutex taken again by the thread
// that holds it is granted, where a second lock on the directory must be
// refused, as flock refuses it to a second open of the directory.
std::mutex g_heldGuard;
std::map<int, std::wstring> g_held;

bool HeldHere(const std::wstring& name) {
  for (const auto& [fd, held] : g_held) {
    if (held == name) return true;
  }
  return false;
}

void Drop(int fd) {
  if (fd < 0) return;
  {
    const std::lock_guard<std::mutex> guard(g_heldGuard);
    g_held.erase(fd);
  }
  // Fails harmlessly when another thread than the taker lets it go: the
  // closed handle then frees it once that thread ends.
  ReleaseMutex(AsHandle(fd));
  CloseHandle(AsHandle(fd));
}

}  // namespace

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    Drop(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  Drop(fd_);
}

int DirectoryLock::TryAcquire(const std::string& dir, DirectoryLock& lock) noexcept {
  const HANDLE handle = CreateFileW(Utf8ToWide(dir).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return ErrnoOfWindowsError(GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(handle, &info);
  const DWORD infoError = GetLastError();
  CloseHandle(handle);
  if (!known) return ErrnoOfWindowsError(infoError);
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
  wchar_t name[96];
  std::swprintf(name, sizeof name / sizeof name[0], L"Global\\morvex-dir-%08lx-%08lx%08lx",
                static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  // Without the right to the machine-wide names, the session's.
  if (mutex == nullptr) mutex = CreateMutexW(nullptr, FALSE, name + 7);
  if (mutex == nullptr) return ErrnoOfWindowsError(GetLastError());
  const DWORD waited = WaitForSingleObject(mutex, 0);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return EWOULDBLOCK;
  }
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(mutex));
  {
    const std::lock_guard<std::mutex> guard(g_heldGuard);
    if (HeldHere(name)) {
      ReleaseMutex(mutex);
      CloseHandle(mutex);
      return EWOULDBLOCK;
    }
    g_held.emplace(fd, name);
  }
  lock = DirectoryLock();
  lock.fd_ = fd;
  return 0;
}

}  // namespace morvex
