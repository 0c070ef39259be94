// UniqueFd: the one owner of a file descriptor in the program. It closes the
// descriptor when it goes, when it is reset, and when another is moved into
// it; Release hands the descriptor over without closing it. Close reports the
// error of close(2), for callers that must know a delayed write failed.
// Not thread-safe: one owner, one thread at a time.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace morvex {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  [[nodiscard]] int Get() const noexcept { return fd_; }
  [[nodiscard]] bool Valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return Valid(); }

  // The descriptor, no longer owned.
  [[nodiscard]] int Release() noexcept { return std::exchange(fd_, -1); }

  // Closes the one held (errors ignored) and takes fd.
  void Reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

  // Closes now: 0, or the errno of a failing close. The descriptor is gone
  // either way (Linux never leaves it open after close fails).
  [[nodiscard]] int Close() noexcept {
    const int old = Release();
    if (old < 0) return 0;
    return ::close(old) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace morvex
