/*
 * Gives the running executable's full path as UTF-8 with forward slashes, or an empty string when
 * Windows reports none.
 */
#include <windows.h>

#include <algorithm>

#include "platform/program_path.h"
#include "platform/win32/wide_text.h"

namespace morvex {

std::string LookUpProgramPath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      // Paths inside the program use "/" on every system.
      std::replace(buffer.begin(), buffer.end(), L'\\', L'/');
      return WideToUtf8(buffer);
    }
    // A filled buffer means a cut-off path, so sizes go 260, 520, 1040.
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace morvex
