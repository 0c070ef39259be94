#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>

#include "base/path_utils.h"
#include "platform/dir_enum.h"
#include "platform/file_ops.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace morvex {

namespace {

// Days from 1899-12-30 (date-time zero) to 1970-01-01.
constexpr double kDateTimeUnixEpochDays = 25569.0;

}  // namespace

int64_t UnixToFileTime(int64_t seconds, int64_t nanoseconds) noexcept {
  return seconds * 10000000LL + nanoseconds / 100 + kFileTimeUnixEpoch;
}

UnixFileTime FileTimeToUnix(int64_t fileTime) noexcept {
  const int64_t sinceEpoch = fileTime - kFileTimeUnixEpoch;
  UnixFileTime out{sinceEpoch / 10000000, sinceEpoch % 10000000};
  if (out.ticks < 0) {
    out.ticks += 10000000;
    --out.seconds;
  }
  return out;
}

bool FileExists(const std::string& path) noexcept {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) noexcept {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDir(const std::string& path) noexcept {
  return ::mkdir(path.c_str(), 0777) == 0;
}

std::optional<FileInfo> LookupFile(const std::string& path) noexcept {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileInfo info;
  info.size = static_cast<int64_t>(st.st_size);
  info.fileTime = UnixToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info.isDirectory = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  return info;
}

int64_t GetFileInfo(const std::string& path, bool toLocal, DateTime& time) noexcept {
  const auto info = LookupFile(path);
  if (!info || info->isDirectory) return -1;
  time = FileTimeToDateTime(info->fileTime, toLocal);
  return info->size;
}

DateTime FileTimeToDateTime(int64_t fileTime, bool toLocal) noexcept {
  if (fileTime < 0) return 0;
  const auto [unixSeconds, rest] = FileTimeToUnix(fileTime);
  int64_t seconds = unixSeconds;
  if (toLocal) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local;
    if (::localtime_r(&t, &local) == nullptr) return 0;
    seconds += local.tm_gmtoff;
  }
  return kDateTimeUnixEpochDays + (static_cast<double>(seconds) + rest / 1e7) / 86400.0;
}

std::string ReadFileToString(const std::string& path) {
  // O_NONBLOCK: a pipe named where a file is expected must not hang us.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    RaiseOSError(err, "Cannot open file \"" + path + "\"");
  }
  UniqueFd guard(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError("Cannot read file \"" + path + "\"");
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

void WriteStringToFile(const std::string& path, std::string_view data) {
  if (int error = ReplaceFileContent(path, data)) {
    RaiseOSError(error, "Cannot write file \"" + path + "\"");
  }
}

std::optional<FileReader> FileReader::Open(const std::string& path, int* error) noexcept {
  return OpenAt(AT_FDCWD, path.c_str(), error);
}

std::optional<FileReader> FileReader::OpenIn(const DirHandle& dir, const std::string& name,
                                             int* error) noexcept {
  return OpenAt(dir.Fd(), name.c_str(), error);
}

std::optional<FileReader> FileReader::OpenAt(int dirFd, const char* name, int* error) noexcept {
  // O_NONBLOCK keeps a pipe from blocking the open; it is refused right after.
  // A regular file reads the same with it, so it stays on: two fcntl calls
  // per file are a measurable share of hashing a tree of small files.
  UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) {
    if (error) *error = errno;
    return std::nullopt;
  }
  struct stat st;
  const bool statted = ::fstat(fd.Get(), &st) == 0;
  if (!statted || !S_ISREG(st.st_mode)) {
    if (error) *error = !statted ? errno : S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
    return std::nullopt;
  }
  return FileReader(std::move(fd), static_cast<int64_t>(st.st_size));
}

ptrdiff_t FileReader::Read(void* buffer, size_t size) noexcept {
  // Some file systems (network, FUSE) return short reads before the end;
  // callers take a short read as the end, so fill the request. Once the size
  // known at open is reached, a short read is the end: no extra read for 0.
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd_.Get(), out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && !blocking_) {
        // A file system that does honour O_NONBLOCK for files: wait for the
        // data like a plain open would.
        blocking_ = true;
        const int flags = ::fcntl(fd_.Get(), F_GETFL);
        if (flags >= 0 && ::fcntl(fd_.Get(), F_SETFL, flags & ~O_NONBLOCK) == 0) continue;
      }
      return done > 0 ? static_cast<ptrdiff_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    position_ += n;
    if (position_ >= sizeAtOpen_) break;
  }
  return static_cast<ptrdiff_t>(done);
}

bool ForceDirectories(std::string_view dir) {
  if (dir.empty()) return false;
  std::string path(dir);
  // All trailing separators go: "a//" names the same directory as "a".
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) return true;  // the root
  if (DirectoryExists(path)) return true;
  const std::string parent = ExtractFilePath(path);
  if (!parent.empty() && !ForceDirectories(parent)) return false;
  // The parent exists now; a concurrent creator counts as success.
  return CreateDir(path) || DirectoryExists(path);
}

void LoadFromFile(StringList& lines, const std::string& fileName) {
  lines.SetText(ReadFileToString(fileName));
}

namespace {

// lines.Text() to fd through one buffer: a list of a million files would
// otherwise be joined into a second copy of itself first.
int WriteLines(int fd, const StringList& lines) {
  constexpr size_t kChunk = size_t{1} << 20;
  std::string chunk;
  chunk.reserve(kChunk);
  for (const std::string& line : lines) {
    if (chunk.size() + line.size() + 2 > kChunk) {
      if (int error = WriteAll(fd, chunk)) return error;
      chunk.clear();
    }
    if (line.size() + 2 > kChunk) {
      if (int error = WriteAll(fd, line)) return error;
      chunk.append("\r\n");
      continue;
    }
    chunk.append(line);
    chunk.append("\r\n");
  }
  return WriteAll(fd, chunk);
}

}  // namespace

void SaveToFile(const StringList& lines, const std::string& fileName) {
  const int error =
      ReplaceFileContentWith(fileName, [&lines](int fd) { return WriteLines(fd, lines); });
  if (error) RaiseOSError(error, "Cannot write file \"" + fileName + "\"");
}

}  // namespace morvex
