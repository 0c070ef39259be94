/*
 * Turns POSIX-style open flags and names relative to a directory descriptor into Win32 handles
 * held as descriptors, and answers stat, read and path questions about them. An open goes through
 * Open, which maps the flags, then Wrap, which tests for a directory and passes ownership to a
 * UniqueFd; OpenBeneath puts its link test before that pair and its final-path test after it.
 * Refused opens return an invalid UniqueFd and report through errno. ReadToEnd moves the
 * descriptor's file position, while ReadAt restores it.
 */
#include "platform/open_beneath.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_io.h"
#include "platform/win32/fd_handle.h"
#include "platform/win32/wide_text.h"

namespace morvex {

// Windows has no resolution that the kernel keeps beneath a directory. The
// name is joined to the directory's own path with ".." and drive letters
// refused; links on the way are refused before the open where no link may
// be followed, and otherwise the opened file's final path must still lie
// beneath the directory's.

namespace {

// The reparse attribute marks junctions as well as symbolic links. A path whose attributes cannot
// be read counts as no link, so a name still to be created passes.
bool IsLink(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool Beneath(const std::wstring& path, const std::wstring& dir) {
  if (path.size() < dir.size()) return false;
  if (CompareStringOrdinal(path.data(), static_cast<int>(dir.size()), dir.data(),
                           static_cast<int>(dir.size()), TRUE) != CSTR_EQUAL) {
    return false;
  }
  return path.size() == dir.size() || path[dir.size()] == L'\\' || dir.back() == L'\\';
}

HANDLE Open(const std::wstring& path, int flags) {
  DWORD access = 0;
  if (flags & O_PATH) {
    access = FILE_READ_ATTRIBUTES;
  } else {
    switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
      case O_WRONLY:
        access = GENERIC_WRITE;
        break;
      case O_RDWR:
        access = GENERIC_READ | GENERIC_WRITE;
        break;
      default:
        access = GENERIC_READ;
    }
  }
  DWORD disposition = OPEN_EXISTING;
  // O_EXCL counts only together with O_CREAT, and is tested first so that an existing file makes
  // the open fail instead of being emptied or reused.
  if ((flags & O_CREAT) && (flags & O_EXCL)) {
    disposition = CREATE_NEW;
  } else if ((flags & O_CREAT) && (flags & O_TRUNC)) {
    disposition = CREATE_ALWAYS;
  } else if (flags & O_CREAT) {
    disposition = OPEN_ALWAYS;
  } else if (flags & O_TRUNC) {
    disposition = TRUNCATE_EXISTING;
  }
  // CreateFileW opens directories only with backup semantics.
  DWORD attributes = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
  if (flags & O_NOFOLLOW) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, disposition, attributes, nullptr);
}

// The descriptor of an opened handle, a directory where one was asked for.
UniqueFd Wrap(HANDLE handle, int flags) {
  if (handle == INVALID_HANDLE_VALUE) {
    SetErrnoFromLastError();
    return UniqueFd();
  }
  if (flags & O_DIRECTORY) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      // No UniqueFd owns the handle yet, so it must be closed by hand here.
      CloseHandle(handle);
      errno = ENOTDIR;
      return UniqueFd();
    }
  }
  return UniqueFd(DescriptorOfHandle(handle));
}

}  // namespace

UniqueFd OpenBeneath(int dirFd, const std::string& path, int flags, BeneathLinks links) {
  if (!path.empty() && path.front() == '/') {
    errno = EXDEV;
    return UniqueFd();
  }
  const std::wstring dir = FinalPathOf(HandleOfDescriptor(dirFd));
  const std::wstring full = PathBeneath(dirFd, path);
  if (dir.empty() || full.empty()) {
    if (dir.empty()) errno = EBADF;
    return UniqueFd();
  }
  if (links == BeneathLinks::NoSymlinks) {
    // Every step below the directory, the last one too.
    for (size_t at = full.find(L'\\', dir.size()); at != std::wstring::npos;
         at = full.find(L'\\', at + 1)) {
      // With dir C:\data and full C:\data\a\b, the separator at 7 is skipped, as it ends the
      // directory itself; the one at 9 tests C:\data\a. The whole name is tested after the loop.
      if (at > dir.size() && IsLink(full.substr(0, at))) {
        errno = ELOOP;
        return UniqueFd();
      }
    }
    if (full.size() > dir.size() && IsLink(full)) {
      errno = ELOOP;
      return UniqueFd();
    }
  }
  UniqueFd fd = Wrap(Open(full, flags), flags);
  // Where links led is known only from the opened handle. An empty final path is shorter than dir,
  // so it is refused too.
  if (fd.Valid() && links == BeneathLinks::InsideOnly && !(flags & O_NOFOLLOW)) {
    if (!Beneath(FinalPathOf(HandleOfDescriptor(fd.Get())), dir)) {
      errno = EXDEV;
      return UniqueFd();
    }
  }
  return fd;
}

UniqueFd OpenDirectory(const std::string& path) {
  return Wrap(Open(SystemPath(path), O_RDONLY | O_DIRECTORY), O_DIRECTORY);
}

UniqueFd OpenDirBeneath(int dirFd, const std::string& path) {
  return OpenBeneath(dirFd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, BeneathLinks::NoSymlinks);
}

bool StatFd(int fd, FdInfo& info) {
  const HANDLE handle = HandleOfDescriptor(fd);
  BY_HANDLE_FILE_INFORMATION st{};
  if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &st)) {
    SetErrnoFromLastError();
    return false;
  }
  info.directory = (st.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.regular = !info.directory && GetFileType(handle) == FILE_TYPE_DISK;
  // The high half is widened before the shift: high 1 and low 0 give 4294967296.
  info.size =
      static_cast<int64_t>((static_cast<uint64_t>(st.nFileSizeHigh) << 32) | st.nFileSizeLow);
  info.fileTime = FileTimeCount(st.ftLastWriteTime);
  // Floor division: a time before 1970 keeps its second right.
  const int64_t ticks = info.fileTime - kFileTimeUnixEpoch;
  // One tick before 1970 gives -((1 + 9999999) / 10000000) = -1, where plain division would give
  // 0.
  info.mtimeSec = ticks >= 0 ? ticks / 10000000 : -((-ticks + 9999999) / 10000000);
  return true;
}

std::string ReadToEnd(int fd) {
  const HANDLE handle = HandleOfDescriptor(fd);
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    // A failed read ends the loop just as the end of the file does, and what was read so far is
    // returned.
    if (!ReadFile(handle, buf, sizeof buf, &n, nullptr) || n == 0) break;
    out.append(buf, n);
  }
  return out;
}

bool ReadAt(int fd, void* dest, size_t size, int64_t offset) {
  const HANDLE handle = HandleOfDescriptor(fd);
  // A read at an offset moves the position of a synchronous handle: it is
  // put back, as pread leaves it.
  LARGE_INTEGER zero{}, position{};
  if (!SetFilePointerEx(handle, zero, &position, FILE_CURRENT)) return false;
  auto* p = static_cast<char*>(dest);
  size_t got = 0;
  bool ok = true;
  while (got < size) {
    OVERLAPPED at{};
    const uint64_t where = static_cast<uint64_t>(offset) + got;
    at.Offset = static_cast<DWORD>(where);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    DWORD n = 0;
    // ReadFile counts in 32 bits, so larger requests go in pieces of at most 1 GiB. Reaching the
    // end of the file before size bytes makes the whole call false.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size - got, 1u << 30));
    if (!ReadFile(handle, p + got, want, &n, &at) || n == 0) {
      ok = false;
      break;
    }
    got += n;
  }
  SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
  return ok;
}

std::string DescriptorPath(int fd) {
  std::wstring path = FinalPathOf(HandleOfDescriptor(fd));
  // The longer prefix goes first, since the shorter one matches it too: \\?\UNC\host\share becomes
  // //host/share, and \\?\C:\data becomes C:/data.
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    path = L"\\\\" + path.substr(8);
  } else if (path.rfind(L"\\\\?\\", 0) == 0) {
    path = path.substr(4);
  }
  std::string text = WideToUtf8(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

}  // namespace morvex
