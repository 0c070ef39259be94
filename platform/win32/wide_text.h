// The one conversion between the program's UTF-8 names and texts and the
// UTF-16 of the wide-character system calls, and the system's message for a
// Win32 or Winsock error code. Windows builds only; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvex {

// Invalid UTF-8 becomes U+FFFD, so a damaged name still reaches the call
// and fails there with the system's own error.
[[nodiscard]] std::wstring Utf8ToWide(std::string_view text);
[[nodiscard]] std::string WideToUtf8(std::wstring_view text);

// The system's text for `code` (GetLastError or WSAGetLastError), without
// the trailing line break; "error N" when it has none.
[[nodiscard]] std::string WindowsErrorMessage(uint32_t code);

// The errno value the layers above decide on for a Win32 error code of a
// file or directory call (EIO for codes without a closer one).
[[nodiscard]] int ErrnoOfWindowsError(uint32_t code);

}  // namespace morvex
