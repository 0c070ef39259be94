// AppendFile: a file that text is appended to, for logs that several runs
// of the program share. Each Append is one write(2) on a descriptor opened
// with O_APPEND, so the lines of two runs writing at once never interleave
// inside a line. Not copyable; one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace morvex {

class AppendFile {
 public:
  // Opens `path` for appending, creating it (mode 0644 less the umask) when
  // it does not exist. Raises EOSError naming the path when it cannot be
  // opened (a directory, a missing directory, no room).
  explicit AppendFile(const std::string& path);
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // False when the text could not be written whole.
  bool Append(std::string_view text) noexcept;

 private:
  UniqueFd fd_;
};

}  // namespace morvex
