#include "platform/append_file.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "platform/os_error.h"
#include "platform/win32/wide_text.h"

namespace morvex {

// FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write at
// the end of the file, as O_APPEND does, so two runs' lines never interleave.
// The handle lives in fd_ (a HANDLE fits, see the static_assert).
static_assert(sizeof(int) <= sizeof(HANDLE));

namespace {

HANDLE AsHandle(int fd) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}

}  // namespace

AppendFile::AppendFile(const std::string& path) {
  const HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) RaiseOSError(ErrnoOfWindowsError(GetLastError()), path);
  // Kernel handles are multiples of 4 well below 2^31.
  fd_ = static_cast<int>(reinterpret_cast<intptr_t>(file));
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) CloseHandle(AsHandle(fd_));
}

bool AppendFile::Append(std::string_view text) noexcept {
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    if (!WriteFile(AsHandle(fd_), text.data(), chunk, &written, nullptr) || written == 0) {
      return false;
    }
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace morvex
