#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "platform/dir_enum.h"
#include "platform/file_io.h"
#include "platform/open_beneath.h"
#include "platform/os_error.h"
#include "platform/win32/fd_handle.h"
#include "platform/win32/wide_text.h"

namespace morvex {

namespace {

// What the system knows of a path, links followed (GetFileAttributesExW
// reads a link itself, so a handle is opened for one).
bool Attributes(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA& data) {
  if (path.empty()) return false;
  const std::wstring wide = SystemPath(path);
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return false;
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  const HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(handle, &info);
  CloseHandle(handle);
  if (!ok) return false;
  data.dwFileAttributes = info.dwFileAttributes;
  data.ftLastWriteTime = info.ftLastWriteTime;
  data.nFileSizeHigh = info.nFileSizeHigh;
  data.nFileSizeLow = info.nFileSizeLow;
  return true;
}

int64_t SizeOf(DWORD high, DWORD low) {
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

}  // namespace

bool FileExists(const std::string& path) noexcept {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return Attributes(path, data) && !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) noexcept {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return Attributes(path, data) && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateDir(const std::string& path) noexcept {
  return CreateDirectoryW(SystemPath(path).c_str(), nullptr) != 0;
}

std::optional<FileInfo> LookupFile(const std::string& path) noexcept {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!Attributes(path, data)) return std::nullopt;
  FileInfo info;
  info.size = SizeOf(data.nFileSizeHigh, data.nFileSizeLow);
  info.fileTime = FileTimeCount(data.ftLastWriteTime);
  info.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.isRegular = !info.isDirectory && !(data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
  if (info.isDirectory) info.size = 0;
  return info;
}

namespace {

// One read asks for at most this much: a large file is read in parts, after
// each of which afterEachRead runs. Whether the file changed meanwhile is
// told by its size and times before and after the whole read.
constexpr DWORD kReadPiece = 1 << 20;
constexpr int kReadAttempts = 3;

// The open file read whole into out from its start; false when it is a
// regular file whose size or last-write time moved meanwhile.
template <class Bytes>
bool ReadOpenFile(HANDLE handle, int fd, const std::string& path, Bytes& out,
                  const std::function<void()>& afterEachRead) {
  out.resize(0);
  FdInfo before;
  if (StatFd(fd, before) && before.directory) {
    RaiseOSError(EISDIR, "Cannot read file \"" + path + "\"");
  }
  // As much as a regular file held, straight into the bytes (one that grew
  // or shrank meanwhile shows at the check below); all of what has no size.
  const bool sized = before.regular && before.size > 0;
  size_t got = 0;
  for (;;) {
    size_t want = kReadPiece;
    if (sized) {
      want = std::min<size_t>(want, static_cast<size_t>(before.size) - got);
      if (want == 0) break;
    }
    if (out.size() < got + want) out.resize(sized ? static_cast<size_t>(before.size) : got + want);
    DWORD n = 0;
    if (!ReadFile(handle, out.data() + got, static_cast<DWORD>(want), &n, nullptr)) {
      RaiseOSError(ErrnoOfWindowsError(GetLastError()), "Cannot read file \"" + path + "\"");
    }
    if (afterEachRead) afterEachRead();
    if (n == 0) {
      if (sized) return false;
      break;
    }
    got += n;
    FdInfo now;
    if (!sized && before.regular && (!StatFd(fd, now) || now.size != before.size)) return false;
  }
  out.resize(got);
  if (!before.regular) return true;
  FdInfo after;
  return StatFd(fd, after) && after.size == before.size && after.fileTime == before.fileTime;
}

template <class Bytes>
Bytes ReadWholeFile(const std::string& path, const std::function<void()>& afterEachRead) {
  const HANDLE handle = CreateFileW(SystemPath(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const int err = ErrnoOfWindowsError(GetLastError());
    if (err == ENOENT) return {};
    RaiseOSError(err, "Cannot open file \"" + path + "\"");
  }
  UniqueFd guard(DescriptorOfHandle(handle));
  if (!guard.Valid()) RaiseLastOSError("Cannot open file \"" + path + "\"");
  Bytes out;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    LARGE_INTEGER start{};
    if (attempt > 0 && !SetFilePointerEx(handle, start, nullptr, FILE_BEGIN)) break;
    if (ReadOpenFile(handle, guard.Get(), path, out, afterEachRead)) return out;
  }
  throw Exception("Cannot read file \"" + path + "\": it was changed while it was read");
}

}  // namespace

std::string ReadFileToString(const std::string& path) {
  return ReadWholeFile<std::string>(path, {});
}

// Parted reads of one handle wait for each other here: read in order.
FileBytes ReadFileBytes(const std::string& path, const PartedRead&,
                        const std::function<void()>& afterEachRead) {
  return ReadWholeFile<FileBytes>(path, afterEachRead);
}

std::optional<FileReader> FileReader::Open(const std::string& path, int* error) noexcept {
  return OpenAt(-1, path.c_str(), error);
}

std::optional<FileReader> FileReader::OpenIn(const DirHandle& dir, const std::string& name,
                                             int* error) noexcept {
  return OpenAt(dir.Fd(), name.c_str(), error);
}

std::optional<FileReader> FileReader::OpenIn(const DirHandle& dir, const char* name,
                                             int* error) noexcept {
  return OpenAt(dir.Fd(), name, error);
}

// dirFd -1: `name` is a path of its own.
std::optional<FileReader> FileReader::OpenAt(int dirFd, const char* name, int* error) noexcept {
  const std::wstring path = dirFd < 0 ? SystemPath(name) : PathBeneath(dirFd, name);
  if (path.empty()) {
    if (error) *error = dirFd < 0 ? ENOENT : errno;
    return std::nullopt;
  }
  const HANDLE handle = CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (error) *error = ErrnoOfWindowsError(GetLastError());
    return std::nullopt;
  }
  UniqueFd fd(DescriptorOfHandle(handle));
  FdInfo info;
  const bool statted = fd.Valid() && StatFd(fd.Get(), info);
  if (!statted || !info.regular) {
    if (error) *error = !statted ? errno : info.directory ? EISDIR : ENODEV;
    return std::nullopt;
  }
  return FileReader(std::move(fd), info.size);
}

FileStart OpenAndRead(const DirHandle& dir, const char* name, void* buffer, size_t size,
                      bool /*shortReadEnds*/, int* error) noexcept {
  // The size comes with the open here: a short read is the end already.
  FileStart start;
  start.rest = FileReader::OpenIn(dir, name, error);
  if (!start.rest) return start;
  start.opened = true;
  start.length = start.rest->Read(buffer, size);
  if (start.length != static_cast<ptrdiff_t>(size)) start.rest.reset();
  return start;
}

bool ShortReadEnds(const DirHandle& /*dir*/) noexcept {
  return false;
}

ptrdiff_t FileReader::Read(void* buffer, size_t size) noexcept {
  const HANDLE handle = HandleOfDescriptor(fd_.Get());
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
    if (!ReadFile(handle, out + done, want, &n, nullptr)) {
      return done > 0 ? static_cast<ptrdiff_t>(done) : -1;
    }
    if (n == 0) break;
    done += n;
    position_ += n;
    if (position_ >= sizeAtOpen_) break;
  }
  return static_cast<ptrdiff_t>(done);
}

}  // namespace morvex
