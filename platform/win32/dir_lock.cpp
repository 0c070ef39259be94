#include "platform/dir_lock.h"

#include <windows.h>

#include <cerrno>
#include <utility>

#include "platform/win32/fd_handle.h"
#include "platform/win32/wide_text.h"

namespace morvex {

// Windows cannot lock a directory with a lock call, and a lock file would
// create something in the target. The lock is the directory opened for
// DELETE while refusing to share that right: a second such open fails with
// a sharing violation, in this process as in another, while reading the
// directory and changing the files in it stay allowed (they do not ask for
// the directory's own DELETE). The system closes the handle when its holder
// ends, however it ends.
int DirectoryLock::TryAcquire(const std::string& dir, DirectoryLock& lock) noexcept {
  const HANDLE handle = CreateFileW(SystemPath(dir).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return code == ERROR_SHARING_VIOLATION ? EWOULDBLOCK : ErrnoOfWindowsError(code);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(handle);
    return ENOTDIR;
  }
  UniqueFd fd(DescriptorOfHandle(handle));
  if (!fd) return errno;
  lock.fd_ = std::move(fd);
  return 0;
}

}  // namespace morvex
