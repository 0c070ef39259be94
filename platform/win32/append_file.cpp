#include "platform/append_file.h"

#include <windows.h>

#include <algorithm>

#include "platform/os_error.h"
#include "platform/win32/fd_handle.h"
#include "platform/win32/wide_text.h"

namespace morvex {

// FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write at
// the end of the file, as O_APPEND does, so two runs' lines never interleave.
AppendFile::AppendFile(const std::string& path) {
  const HANDLE file = CreateFileW(SystemPath(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) RaiseOSError(ErrnoOfWindowsError(GetLastError()), path);
  fd_ = UniqueFd(DescriptorOfHandle(file));
  if (!fd_) RaiseLastOSError(path);
}

bool AppendFile::Append(std::string_view text) noexcept {
  const HANDLE file = HandleOfDescriptor(fd_.Get());
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    if (!::WriteFile(file, text.data(), chunk, &written, nullptr) || written == 0) return false;
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace morvex
