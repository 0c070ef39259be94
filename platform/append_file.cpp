/*
 * Opens a file for appending and writes text through its descriptor, continuing after partial
 * writes until nothing is left.
 */
#include "platform/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace morvex {

AppendFile::AppendFile(const std::string& path) {
  fd_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd_) RaiseLastOSError(path);
}

bool AppendFile::Append(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd_.Get(), text.data(), text.size());
    // Interrupted by a signal before any byte was written, so the same remainder is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace morvex
