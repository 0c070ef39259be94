// The link from the debug-viewer sink to a running viewer: found by name,
// one message out and the viewer's 32-bit answer back per record. On
// Windows the viewer is a top-level window of that class, sent WM_COPYDATA;
// elsewhere a listener on the local message socket of that name that runs as
// our own user (abstract names are open to every local user, the records
// are not). Movable, not copyable; one thread per object.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#ifndef _WIN32
#include "platform/local_socket.h"
#endif

namespace morvex {

class DebugWindowLink {
 public:
  DebugWindowLink() = default;

  // The viewer known under `name` now; a closed link when there is none.
  // Never blocks, never throws.
  [[nodiscard]] static DebugWindowLink Find(const std::string& name);

  [[nodiscard]] bool IsOpen() const;
  // Sends one message and waits up to timeoutMs for the answer; nullopt
  // when the viewer is gone, hangs or answers something malformed.
  [[nodiscard]] std::optional<int32_t> Exchange(std::span<const uint8_t> message, int timeoutMs);
  void Close();

 private:
#ifdef _WIN32
  uintptr_t window_ = 0;
#else
  LocalSocket socket_;
#endif
};

}  // namespace morvex
