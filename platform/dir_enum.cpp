#include "platform/dir_enum.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/file_io.h"

namespace morvex {

namespace {

// Big enough that a directory of a few thousand entries comes in one call.
constexpr size_t kDirBufferSize = 256 << 10;

// Only what an entry needs: its kind, size and last write. A file system
// that must fetch the rest (a network one) is spared that.
constexpr unsigned kEntryFields = STATX_TYPE | STATX_SIZE | STATX_MTIME;

// What a lookup found, from either kind of lookup.
struct Found {
  mode_t mode;
  int64_t size;
  int64_t fileTime;
};

Found Of(const struct statx& st) {
  return {st.stx_mode, static_cast<int64_t>(st.stx_size),
          UnixToFileTime(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec)};
}

Found Of(const struct stat& st) {
  return {st.st_mode, static_cast<int64_t>(st.st_size),
          UnixToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

// The kind of an entry found to be f itself (or, through a link, leading to
// f), with its size and time.
void Classify(DirEntry& e, const Found& f, bool throughLink) {
  if (S_ISDIR(f.mode)) {
    e.kind = throughLink ? DirEntry::Kind::LinkToDirectory : DirEntry::Kind::Directory;
    if (throughLink) return;
  } else if (S_ISREG(f.mode)) {
    e.kind = DirEntry::Kind::File;
  } else {
    e.kind = DirEntry::Kind::Other;
    return;
  }
  e.size = f.size;
  e.fileTime = f.fileTime;
}

// Kept per thread: a walk reads one directory after another.
uint8_t* DirBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kDirBufferSize]);
  return buffer.get();
}

std::function<int(const std::string&)>& DirectoryReadFault() {
  static std::function<int(const std::string&)> fault;
  return fault;
}

}  // namespace

void SetDirectoryReadFault(std::function<int(const std::string& dir)> fault) {
  DirectoryReadFault() = std::move(fault);
}

bool ReadDirectory(const std::string& dir, std::vector<DirEntry>& entries, bool withStats) {
  entries.clear();
  if (const auto& fault = DirectoryReadFault()) {
    if (const int error = fault(dir)) {
      errno = error;
      return false;
    }
  }
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  return ReadDirectoryFd(std::move(fd), entries, withStats, nullptr);
}

bool ReadDirectoryFd(UniqueFd fd, std::vector<DirEntry>& entries, bool withStats,
                     const LinkTargetFn& linkTarget) {
  entries.clear();
  const int dfd = fd.Get();
  uint8_t* const buffer = DirBuffer();
  for (;;) {
    const ssize_t got = ::getdents64(dfd, buffer, kDirBufferSize);
    if (got == 0) break;
    if (got < 0) {
      // Part way through: the entries read so far are not the directory's
      // content.
      const int err = errno;
      entries.clear();
      fd.Reset();
      errno = err;
      return false;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* de = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += de->d_reclen;
      const char* name = de->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (!withStats && (de->d_type == DT_REG || de->d_type == DT_DIR)) {
        DirEntry& e = entries.emplace_back();
        e.name = name;
        e.kind = de->d_type == DT_REG ? DirEntry::Kind::File : DirEntry::Kind::Directory;
        continue;
      }
      struct statx st;
      // Relative to the open directory: no path building, and no race with a
      // rename of the directory itself. An entry gone by now is left out.
      if (::statx(dfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kEntryFields, &st) != 0)
        continue;
      DirEntry e;
      e.name = name;
      if (!S_ISLNK(st.stx_mode)) {
        Classify(e, Of(st), false);
      } else if (linkTarget) {
        struct stat target;
        if (linkTarget(name, target)) Classify(e, Of(target), true);  // else dangling: Other
      } else {
        struct statx target;
        // A dangling link, or a loop of links, stays Other.
        if (::statx(dfd, name, AT_NO_AUTOMOUNT, kEntryFields, &target) == 0)
          Classify(e, Of(target), true);
      }
      entries.push_back(std::move(e));
    }
  }
  return true;
}

std::optional<DirHandle> DirHandle::Open(const std::string& path) noexcept {
  // O_PATH: only ever a base for *at calls, never read itself.
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return DirHandle(fd);
}

std::optional<DirHandle> DirHandle::OpenSub(std::string_view rel) const noexcept {
  // "dir" + "/" + "/x" names dir/x, as a path joined by text would.
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) rel = ".";
  std::string path(rel);
  const int fd = ::openat(fd_.Get(), path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return DirHandle(fd);
}

}  // namespace morvex
