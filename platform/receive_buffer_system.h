// What receive_buffer.cpp asks of the system: fresh memory for a receive
// buffer, freed with std::free. POSIX here (receive_buffer_system.cpp), Win32
// in win32/receive_buffer_system.cpp. Any thread.
#pragma once

#include <cstddef>

namespace morvex {

// size bytes (at least one) that std::free releases. Throws std::bad_alloc.
[[nodiscard]] void* AllocateFreshReceiveBuffer(size_t size);

}  // namespace morvex
