/*
 * Takes the lock with one non-blocking flock on a freshly opened descriptor.
 */
#include "platform/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace morvex {

int DirectoryLock::TryAcquire(const std::string& dir, DirectoryLock& lock) noexcept {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return errno == EAGAIN ? EWOULDBLOCK : errno;
  // Reached only with the lock held; failures leave `lock` unchanged.
  lock.fd_ = std::move(fd);
  return 0;
}

}  // namespace morvex
