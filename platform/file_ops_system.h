// What file_ops.cpp asks of the system half of the file operations
// (file_ops_system.cpp here, win32/file_ops_system.cpp on Windows) for the
// kept root of TreeDirs. Any thread.
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace morvex {

// Opens a tree's root as the caller gave it (links in it followed: the root
// is trusted). 0, or the errno with `out` left alone.
[[nodiscard]] int OpenTreeRoot(const std::string& root, UniqueFd& out);

// The open root has been removed since it was opened, so that the file
// operations must not go on using it.
[[nodiscard]] bool TreeRootRemoved(int rootFd);

}  // namespace morvex
