/*
 * Holds a file open through a CreateFileW handle, so that the system itself refuses conflicting
 * opens, and sets or reads the hidden attribute.
 */
#include "tests/support/win32_files.h"

#include <windows.h>

#include <stdexcept>

#include "tests/support/sandbox.h"

namespace morvex::testing {

HeldOpenFile::HeldOpenFile(const std::string& path, uint32_t share)
    : handle_(CreateFileW(U8Path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                          share == kShareRead ? FILE_SHARE_READ : 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr)) {
  // A throw here skips the destructor, so CloseHandle never gets the invalid handle.
  if (handle_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot hold open " + path);
}

HeldOpenFile::~HeldOpenFile() {
  CloseHandle(handle_);
}

void SetHidden(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(U8Path(path).c_str());
  // FILE_ATTRIBUTE_NORMAL is valid only alone, so it is cleared; other bits stay.
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      !SetFileAttributesW(U8Path(path).c_str(),
                          (attributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_HIDDEN))
    throw std::runtime_error("cannot hide " + path);
}

bool IsHidden(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(U8Path(path).c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set: unchecked, a missing file would read as hidden.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN);
}

}  // namespace morvex::testing
