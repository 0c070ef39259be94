#include "platform/dir_enum.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_io.h"

namespace morvex {

namespace {

class ScopedDir {
 public:
  explicit ScopedDir(DIR* d) : d_(d) {}
  ~ScopedDir() {
    if (d_) ::closedir(d_);
  }
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;
  [[nodiscard]] DIR* get() const { return d_; }
  DIR* release() {
    DIR* d = d_;
    d_ = nullptr;
    return d;
  }

 private:
  DIR* d_;
};

void Fill(DirEntry& e, const struct stat& st) {
  e.size = static_cast<int64_t>(st.st_size);
  e.fileTime = UnixToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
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
  ScopedDir d(::fdopendir(fd.Get()));
  if (!d.get()) {
    const int err = errno;
    fd.Reset();
    errno = err;
    return false;
  }
  // The directory stream owns the descriptor now.
  const int dfd = fd.Release();
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(d.get());
    if (de == nullptr) {
      // The end of the directory, or an error part way through it: the
      // entries read so far are not the directory's content.
      if (errno == 0) break;
      const int err = errno;
      entries.clear();
      ::closedir(d.release());
      errno = err;
      return false;
    }
    const char* name = de->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (!withStats && (de->d_type == DT_REG || de->d_type == DT_DIR)) {
      DirEntry e;
      e.name = name;
      e.kind = de->d_type == DT_REG ? DirEntry::Kind::File : DirEntry::Kind::Directory;
      entries.push_back(std::move(e));
      continue;
    }
    struct stat st;
    // Relative to the open directory: no path building, and no race with a
    // rename of the directory itself.
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DirEntry e;
    e.name = name;
    if (S_ISLNK(st.st_mode)) {
      struct stat target;
      const bool found =
          linkTarget ? linkTarget(name, target) : ::fstatat(dfd, name, &target, 0) == 0;
      if (!found) {
        e.kind = DirEntry::Kind::Other;  // dangling
      } else if (S_ISDIR(target.st_mode)) {
        e.kind = DirEntry::Kind::LinkToDirectory;
      } else if (S_ISREG(target.st_mode)) {
        e.kind = DirEntry::Kind::File;
        Fill(e, target);
      } else {
        e.kind = DirEntry::Kind::Other;
      }
    } else if (S_ISDIR(st.st_mode)) {
      e.kind = DirEntry::Kind::Directory;
      Fill(e, st);
    } else if (S_ISREG(st.st_mode)) {
      e.kind = DirEntry::Kind::File;
      Fill(e, st);
    } else {
      e.kind = DirEntry::Kind::Other;
    }
    entries.push_back(std::move(e));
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
