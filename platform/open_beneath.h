// Opening names beneath a directory descriptor with the kernel refusing
// every step that would leave it: "..", an absolute path, a symbolic link
// that points outside (or, with NoSymlinks, any symbolic link at all) and
// the magic links of /proc. A link planted or swapped in while a walk runs
// cannot lead out, because the check is made at each step of the one
// resolution that opens the file. Any thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

#if defined(_WIN32)
#include <fcntl.h>
// open(2) flags that the Windows C library lacks, with values clear of its
// own, for the Windows side of these calls (win32/open_beneath.cpp). The
// C library's handles are never inherited unless asked, so O_CLOEXEC asks
// for nothing; O_NONBLOCK and O_NOCTTY mean nothing for files there.
#ifndef O_DIRECTORY
#define O_DIRECTORY 0x01000000
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0x02000000
#endif
#ifndef O_PATH
#define O_PATH 0x04000000
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif
#endif

namespace morvex {

enum class BeneathLinks {
  InsideOnly,  // symbolic links are followed while they stay beneath
  NoSymlinks,  // no symbolic link is followed anywhere on the way
};

// path: relative, native separators. flags: open(2) flags (O_CLOEXEC and
// O_NOCTTY are added). Invalid on failure, with errno set (ENOSYS when the
// kernel has no openat2, EXDEV or ELOOP when a step was refused).
[[nodiscard]] UniqueFd OpenBeneath(int dirFd, const std::string& path, int flags,
                                   BeneathLinks links = BeneathLinks::InsideOnly);

// A directory by an ordinary path (links followed): the starting point the
// operator names. Invalid with errno set on failure.
[[nodiscard]] UniqueFd OpenDirectory(const std::string& path);

// A directory beneath dirFd, entered only through real directories.
[[nodiscard]] UniqueFd OpenDirBeneath(int dirFd, const std::string& path);

// What fstat says of an open descriptor, in the program's terms.
struct FdInfo {
  bool regular = false;
  bool directory = false;
  int64_t size = 0;
  int64_t mtimeSec = 0;  // seconds since 1970
  int64_t fileTime = 0;  // last write as a FILETIME count
};
// false (errno set) when fstat fails.
[[nodiscard]] bool StatFd(int fd, FdInfo& info);

// All bytes from the descriptor's position to its end ("" on error).
[[nodiscard]] std::string ReadToEnd(int fd);

// The first size bytes of a file (by position, not moving it); false when
// it ends before them or a read fails.
[[nodiscard]] bool ReadAt(int fd, void* dest, size_t size, int64_t offset = 0);

// The path the descriptor stands for now ("" when it cannot be told).
[[nodiscard]] std::string DescriptorPath(int fd);

}  // namespace morvex
