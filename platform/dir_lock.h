// An advisory lock that one run holds on the directory it changes, so that
// two runs on one target (two updates started at once, a window and a cron
// job) never interleave their changes. The lock is flock(2) on the directory
// itself: nothing is created in the target, and the kernel drops the lock
// when the holder ends, however it ends. Only runs of this program (and
// anything else that asks flock on the directory) are kept out.
//
// Move-only; the lock is released by the destructor. Any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/unique_fd.h"

namespace morvex {

class DirectoryLock {
 public:
  DirectoryLock() = default;
  DirectoryLock(DirectoryLock&& other) noexcept = default;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept = default;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock() = default;

  // One attempt, without waiting. 0 and the lock held by `lock` on success;
  // EWOULDBLOCK when another holder has it; any other errno when the
  // directory cannot be opened (ENOENT when it is not there).
  [[nodiscard]] static int TryAcquire(const std::string& dir, DirectoryLock& lock) noexcept;

  [[nodiscard]] bool Held() const { return fd_.Valid(); }

 private:
  UniqueFd fd_;
#if defined(_WIN32)
  // The named mutex that is the lock there (win32/dir_lock.cpp), let go by
  // its deleter; fd_ holds the directory.
  std::shared_ptr<void> mutex_;
#endif
};

}  // namespace morvex
