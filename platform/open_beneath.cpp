/*
 * Opens files and directories relative to a directory descriptor through openat2, and reads
 * metadata, contents and paths from open descriptors. A walk starts with the descriptor from
 * OpenDirectory, goes down with OpenDirBeneath, which is OpenBeneath with fixed flags, and opens
 * files with OpenBeneath itself. The opening functions hand ownership to the caller in a UniqueFd;
 * the others borrow a plain descriptor and leave it open.
 */
#include "platform/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/file_io.h"

namespace morvex {

UniqueFd OpenBeneath(int dirFd, const std::string& path, int flags, BeneathLinks links) {
  // Zeroed because openat2 rejects a nonzero mode unless the flags create a file.
  open_how how{};
  // A descriptor for the path only takes no other flags from openat2.
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY));
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (links == BeneathLinks::NoSymlinks) how.resolve |= RESOLVE_NO_SYMLINKS;
  // The kernel answers EAGAIN when a rename raced the look-up; a tree
  // renamed in a loop must not hold the caller for ever, so that is retried
  // a bounded number of times.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // EAGAIN is retried on attempts 0 to 63, so the 65th call is the last; EINTR has no limit but
    // advances the same count.
    if (errno == EINTR || (errno == EAGAIN && attempt < 64)) continue;
    return UniqueFd();
  }
}

UniqueFd OpenDirectory(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd OpenDirBeneath(int dirFd, const std::string& path) {
  return OpenBeneath(dirFd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, BeneathLinks::NoSymlinks);
}

bool StatFd(int fd, FdInfo& info) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  info.mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
  // Keeps the fraction of a second that mtimeSec drops.
  info.fileTime = UnixToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return true;
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool ReadAt(int fd, void* dest, size_t size, int64_t offset) {
  auto* p = static_cast<uint8_t*>(dest);
  size_t got = 0;
  while (got < size) {
    // A short read continues where it stopped: with size 100 and 60 bytes got, the next call asks
    // for 40 at offset + 60.
    const ssize_t n = ::pread(fd, p + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file before size bytes; dest may then be partly filled.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

std::string DescriptorPath(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  // Built from the count, since readlink writes no terminator.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace morvex
