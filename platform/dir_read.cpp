/*
 * Opens a directory by path and passes the descriptor on to ReadDirectoryFd, unless the
 * process-wide test fault fails the call first.
 */
#include <cerrno>

#include "platform/dir_enum.h"
#include "platform/open_beneath.h"

namespace morvex {

namespace {

std::function<int(const std::string&)>& DirectoryReadFault() {
  static std::function<int(const std::string&)> fault;
  return fault;
}

}  // namespace

void SetDirectoryReadFault(std::function<int(const std::string& dir)> fault) {
  DirectoryReadFault() = std::move(fault);
}

bool ReadDirectory(const std::string& dir, std::vector<DirEntry>& entries, bool withStats,
                   unsigned threads) {
  // Cleared before the first early return, so a failure here leaves no entries from an earlier
  // call.
  entries.clear();
  if (const auto& fault = DirectoryReadFault()) {
    if (const int error = fault(dir)) {
      errno = error;
      return false;
    }
  }
  UniqueFd fd = OpenDirectory(dir);
  if (!fd.Valid()) return false;
  return ReadDirectoryFd(std::move(fd), entries, withStats, nullptr, threads);
}

}  // namespace morvex
