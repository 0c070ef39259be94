/*
 * Joins C library descriptors to Win32 handles and converts paths, errors and times between the
 * program's forms and the system's. PathBeneath draws on the others: it goes from descriptor to
 * handle, from handle to the directory's present path, then appends the checked parts of the
 * relative name. Those checks read the text only, so links beneath the directory are not noticed
 * here.
 */
#include "platform/win32/fd_handle.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>

#include "platform/win32/wide_text.h"

namespace morvex {

// Takes the handle over in either case: afterwards the caller closes the descriptor, never the
// handle itself.
int DescriptorOfHandle(HANDLE handle) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

HANDLE HandleOfDescriptor(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

std::wstring SystemPath(std::string_view path) {
  std::wstring wide = Utf8ToWide(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return wide;
}

std::wstring FinalPathOf(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    // On success n leaves out the terminating null; when the buffer is too small, n counts it. So
    // only a smaller n means the path fitted.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    // Asked again in a loop, as a rename in between can make the path longer still.
    path.resize(n + 1);
  }
}

std::wstring PathBeneath(int dirFd, std::string_view relative) {
  std::wstring path = FinalPathOf(HandleOfDescriptor(dirFd));
  if (path.empty()) {
    errno = EBADF;
    return {};
  }
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  size_t at = 0;
  // For "a/b" the parts start at 0 and 2, then at becomes 4, past the size of 3. An empty name
  // yields one empty part, so the directory's own path is returned.
  while (at <= relative.size()) {
    size_t end = relative.find('/', at);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    // Beneath means beneath: the way up, and names the system would read
    // as another drive, stream or device, are refused.
    if (part == ".." || part.find_first_of(":\\") != std::string_view::npos) {
      errno = EXDEV;
      return {};
    }
    path += L'\\';
    path += Utf8ToWide(part);
  }
  return path;
}

int SetErrnoFromLastError() {
  errno = ErrnoOfWindowsError(GetLastError());
  return errno;
}

int64_t FileTimeCount(const FILETIME& time) {
  // Widened before the shift, which a 32-bit value could not take: high 1 and low 5 give
  // 4294967301.
  return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                              time.dwLowDateTime);
}

FILETIME FileTimeOfCount(int64_t count) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(count));
  time.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(count) >> 32);
  return time;
}

}  // namespace morvex
