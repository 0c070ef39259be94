#include "platform/dir_lock.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/win32/fd_handle.h"
#include "platform/win32/wide_text.h"

namespace morvex {

// Windows cannot lock a directory with a lock call, a lock file would create
// something in the target, and an open of the directory that refuses to
// share is refused itself wherever a process has the directory as its
// current one. The lock is a named mutex instead, named by the directory's
// identity (volume serial and file index, so that every spelling of the path
// and every link to it names one lock), held in a descriptor so that it goes
// as the other systems' lock goes. The system gives a mutex whose holder
// ended to the next one who asks (WAIT_ABANDONED), so the lock goes with its
// holder however it ends. A mutex taken again by the thread that holds it is
// granted, so the names this process holds are kept too, and a second lock
// of one of them is refused, as the other systems refuse it. A lock let go
// on another thread than the one that took it is free for others once that
// thread has ended.

namespace {

std::mutex g_heldGuard;
std::set<std::wstring> g_held;

}  // namespace

int DirectoryLock::TryAcquire(const std::string& dir, DirectoryLock& lock) noexcept {
  const HANDLE handle = CreateFileW(SystemPath(dir).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return ErrnoOfWindowsError(GetLastError());
  UniqueFd directory(DescriptorOfHandle(handle));
  if (!directory) return errno;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return ErrnoOfWindowsError(GetLastError());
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
  const std::wstring key = name;
  {
    const std::lock_guard<std::mutex> guard(g_heldGuard);
    if (!g_held.insert(key).second) {
      ReleaseMutex(mutex);
      CloseHandle(mutex);
      return EWOULDBLOCK;
    }
  }
  lock = DirectoryLock();
  lock.mutex_ = std::shared_ptr<void>(mutex, [key](void* held) {
    {
      const std::lock_guard<std::mutex> guard(g_heldGuard);
      g_held.erase(key);
    }
    ReleaseMutex(held);
    CloseHandle(held);
  });
  lock.fd_ = std::move(directory);
  return 0;
}

}  // namespace morvex
