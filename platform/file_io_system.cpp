#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/dir_enum.h"
#include "platform/file_io.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace morvex {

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

namespace {

// One read asks for at most this much: a large file is read in parts, after
// each of which afterEachRead runs. Whether the file changed meanwhile is
// told by its size and times before and after the whole read.
constexpr size_t kReadPiece = 1 << 20;
constexpr int kReadAttempts = 3;

bool SameState(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The open file read whole into out from its start; false when it is a
// regular file whose size or times moved meanwhile, then out holds no one
// state of it.
template <class Bytes>
bool ReadOpenFile(int fd, const std::string& path, Bytes& out, const PartedRead& parted,
                  const std::function<void()>& afterEachRead) {
  auto readSome = [&](char* to, size_t size) {
    for (;;) {
      const ssize_t n = ::read(fd, to, std::min(size, kReadPiece));
      if (n >= 0) {
        if (afterEachRead) afterEachRead();
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) RaiseLastOSError("Cannot read file \"" + path + "\"");
    }
  };
  out.resize(0);
  struct stat before;
  const bool regular = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
  if (regular && before.st_size > 0) {
    // Read straight into the bytes, without a buffer between: for the
    // small files most reads are, the pages of a copy cost as much as the
    // read. As much as the file held: one that grew or shrank meanwhile
    // shows at the check below.
    const auto size = static_cast<size_t>(before.st_size);
    out.resize(size);
    if (parted && size >= 2 * kReadPiece) {
      // In parts beside each other: the copy into fresh memory, whose pages
      // the system clears on first touch, is most of the time a large list
      // takes to read.
      std::atomic<bool> shortened{false};
      parted(size, [&](size_t part, size_t parts) {
        const size_t to = part + 1 == parts ? size : size / parts * (part + 1);
        for (size_t at = size / parts * part; at < to;) {
          const ssize_t n =
              ::pread(fd, out.data() + at, std::min(to - at, kReadPiece), static_cast<off_t>(at));
          if (n < 0) {
            if (errno == EINTR) continue;
            RaiseLastOSError("Cannot read file \"" + path + "\"");
          }
          if (afterEachRead) afterEachRead();
          if (n == 0) {
            shortened = true;
            return;
          }
          at += static_cast<size_t>(n);
        }
      });
      if (shortened) return false;
    } else {
      size_t got = 0;
      while (got < size) {
        const size_t n = readSome(out.data() + got, size - got);
        if (n == 0) return false;
        got += n;
      }
    }
  } else {
    // All of what has no size: a file of the system's own (under /proc), a
    // pipe. A regular file that grows meanwhile is taken up again.
    char buffer[16384];
    for (;;) {
      const size_t n = readSome(buffer, sizeof buffer);
      if (n == 0) break;
      const size_t at = out.size();
      out.resize(at + n);
      std::memcpy(out.data() + at, buffer, n);
      struct stat now;
      if (regular && (::fstat(fd, &now) != 0 || !SameState(before, now))) return false;
    }
  }
  if (!regular) return true;
  struct stat after;
  return ::fstat(fd, &after) == 0 && SameState(before, after);
}

template <class Bytes>
Bytes ReadWholeFile(const std::string& path, const PartedRead& parted,
                    const std::function<void()>& afterEachRead) {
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
  Bytes out;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (attempt > 0 && ::lseek(fd, 0, SEEK_SET) != 0) break;
    if (ReadOpenFile(fd, path, out, parted, afterEachRead)) return out;
  }
  throw Exception("Cannot read file \"" + path + "\": it was changed while it was read");
}

}  // namespace

std::string ReadFileToString(const std::string& path) {
  return ReadWholeFile<std::string>(path, {}, {});
}

FileBytes ReadFileBytes(const std::string& path, const PartedRead& parted,
                        const std::function<void()>& afterEachRead) {
  return ReadWholeFile<FileBytes>(path, parted, afterEachRead);
}

std::optional<FileReader> FileReader::Open(const std::string& path, int* error) noexcept {
  return OpenAt(AT_FDCWD, path.c_str(), error);
}

std::optional<FileReader> FileReader::OpenIn(const DirHandle& dir, const std::string& name,
                                             int* error) noexcept {
  return OpenAt(dir.Fd(), name.c_str(), error);
}

std::optional<FileReader> FileReader::OpenIn(const DirHandle& dir, const char* name,
                                             int* error) noexcept {
  return OpenAt(dir.Fd(), name, error);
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

FileStart OpenAndRead(const DirHandle& dir, const char* name, void* buffer, size_t size,
                      bool shortReadEnds, int* error) noexcept {
  FileStart start;
  if (!shortReadEnds) {
    start.rest = FileReader::OpenIn(dir, name, error);
    if (!start.rest) return start;
    start.opened = true;
    start.length = start.rest->Read(buffer, size);
    if (start.length != static_cast<ptrdiff_t>(size)) start.rest.reset();
    return start;
  }
  UniqueFd fd(::openat(dir.Fd(), name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) {
    if (error) *error = errno;
    return start;
  }
  // A positioned read: pipes, sockets and terminals refuse it before
  // anything is read, so only a file, a directory or a device gets this
  // far. A regular file that gives less than the buffer has ended there on
  // these file systems; the rest is looked up as Open would.
  const ssize_t n = size ? ::pread(fd.Get(), buffer, size, 0) : 0;
  if (n < 0 && errno == ESPIPE) {
    if (error) *error = ENODEV;
    return start;
  }
  if (n > 0 && static_cast<size_t>(n) < size) {
    start.opened = true;
    start.length = n;
    return start;
  }
  struct stat st;
  const bool statted = ::fstat(fd.Get(), &st) == 0;
  if (!statted || !S_ISREG(st.st_mode)) {
    if (error) *error = !statted ? errno : S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
    return start;
  }
  start.opened = true;
  FileReader file(std::move(fd), static_cast<int64_t>(st.st_size));
  if (n < 0) {
    // Whatever kept the positioned read from working (a file system that
    // honours O_NONBLOCK, an interruption): the plain read deals with it.
    start.length = file.Read(buffer, size);
  } else {
    start.length = n;
    file.position_ = n;
    if (n > 0 && ::lseek(file.fd_.Get(), n, SEEK_SET) != n) start.length = -1;
  }
  if (start.length == static_cast<ptrdiff_t>(size)) start.rest = std::move(file);
  return start;
}

bool ShortReadEnds(const DirHandle& dir) noexcept {
  struct statfs fs;
  if (::fstatfs(dir.Fd(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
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

}  // namespace morvex
