#include "server/root_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "hashlist/change_list.h"
#include "hashlist/path_utils.h"
#include "platform/os_error.h"

namespace morvex::server {

namespace {

// RESOLVE_BENEATH makes the kernel refuse "..", absolute paths and symbolic
// links that would leave the start directory, at every step of the walk.
int OpenBeneath(int dirFd, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOCTTY);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof(how));
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// A "." step stays where it is, so it adds no danger of its own; but "."
// alone names the root itself as a master, exposing the files that lie in
// the root beside the masters, and no list ever holds such a step.
bool HasDotStep(std::string_view name) {
  std::string path = "/" + std::string(name) + "/";
  std::replace(path.begin(), path.end(), '\\', '/');
  return path.find("/./") != std::string::npos;
}

bool IsServableName(std::string_view name) {
  return IsSafeRelativeName(name) && !HasDotStep(name);
}

std::string FdPath(int fd) {
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

TFd& TFd::operator=(TFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

TFd::~TFd() {
  if (fd_ >= 0) close(fd_);
}

int TFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::optional<TOpenFile> TMasterDir::OpenFile(std::string_view name) const {
  if (!IsServableName(name)) return std::nullopt;
  // Non-blocking, so that a FIFO planted in the master cannot hang the open.
  TFd fd(OpenBeneath(fd_.Get(), ListNameToNative(name), O_RDONLY | O_NONBLOCK));
  if (!fd.Valid()) return std::nullopt;
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // O_NONBLOCK has no effect on reading a regular file, so it may stay.
  return TOpenFile{std::move(fd), static_cast<int64_t>(st.st_size)};
}

bool TMasterDir::IsSymlink(std::string_view name) const {
  struct stat st {};
  return fstatat(fd_.Get(), ListNameToNative(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(st.st_mode);
}

TRootDir::TRootDir(const std::string& root) {
  fd_ = TFd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_.Valid()) RaiseLastOSError("Cannot open the root directory \"" + root + "\"");
  path_ = FdPath(fd_.Get());
  if (path_.empty()) path_ = root;
}

std::shared_ptr<const TMasterDir> TRootDir::OpenMaster(std::string_view master) const {
  // A trailing separator is how Windows users write directories.
  while (master.size() > 1 && (master.back() == '\\' || master.back() == '/')) {
    master.remove_suffix(1);
  }
  if (!IsServableName(master)) return nullptr;
  TFd fd(OpenBeneath(fd_.Get(), ListNameToNative(master), O_RDONLY | O_DIRECTORY));
  if (!fd.Valid()) return nullptr;
  std::string path = FdPath(fd.Get());
  if (path.empty()) return nullptr;
  return std::make_shared<const TMasterDir>(std::move(fd), std::move(path));
}

}  // namespace morvex::server
