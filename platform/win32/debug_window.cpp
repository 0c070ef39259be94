#include "platform/debug_window.h"

#include <windows.h>

#include "platform/win32/wide_text.h"

namespace morvex {

DebugWindowLink DebugWindowLink::Find(const std::string& name) {
  DebugWindowLink link;
  // By class alone: whatever the viewer's title.
  link.window_ = reinterpret_cast<uintptr_t>(FindWindowW(Utf8ToWide(name).c_str(), nullptr));
  return link;
}

bool DebugWindowLink::IsOpen() const {
  return window_ != 0;
}

std::optional<int32_t> DebugWindowLink::Exchange(std::span<const uint8_t> message, int timeoutMs) {
  if (window_ == 0) return std::nullopt;
  COPYDATASTRUCT data{};
  data.dwData = 0;
  data.cbData = static_cast<DWORD>(message.size());
  data.lpData = const_cast<uint8_t*>(message.data());
  // A plain SendMessage would wait for ever on a viewer that hangs; with a
  // bound it is forgotten like one that refused.
  DWORD_PTR answer = 0;
  const LRESULT sent = SendMessageTimeoutW(
      reinterpret_cast<HWND>(window_), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
      SMTO_ABORTIFHUNG, timeoutMs < 0 ? INFINITE : static_cast<UINT>(timeoutMs), &answer);
  if (sent == 0) return std::nullopt;
  return static_cast<int32_t>(static_cast<uint32_t>(answer));
}

void DebugWindowLink::Close() {
  window_ = 0;
}

}  // namespace morvex
