#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/receive_buffer_system.h"
#include "platform/socket.h"

// The spare behind the receive buffers that platform/socket.h declares; only
// the fresh memory comes from the system half (receive_buffer_system.cpp).

namespace morvex {

namespace {

// Below this, malloc's own free lists serve as well.
constexpr size_t kSpareMinimum = size_t{16} << 20;

struct SpareBuffer {
  std::mutex mutex;
  void* buffer = nullptr;
  size_t size = 0;
};

SpareBuffer& Spare() {
  static SpareBuffer spare;
  return spare;
}

}  // namespace

void* AllocateReceiveBuffer(size_t size) {
  if (size >= kSpareMinimum) {
    SpareBuffer& spare = Spare();
    std::lock_guard lock(spare.mutex);
    // Not much larger than asked for, or the spare would hold memory idle.
    if (spare.buffer && spare.size >= size && spare.size / 2 <= size) {
      spare.size = 0;
      return std::exchange(spare.buffer, nullptr);
    }
  }
  return AllocateFreshReceiveBuffer(size);
}

void FreeReceiveBuffer(void* buffer, size_t size) noexcept {
  if (buffer && size >= kSpareMinimum) {
    SpareBuffer& spare = Spare();
    std::lock_guard lock(spare.mutex);
    if (spare.size < size) {
      std::swap(spare.buffer, buffer);
      spare.size = size;
    }
  }
  std::free(buffer);
}

void ReleaseSpareReceiveBuffer() noexcept {
  SpareBuffer& spare = Spare();
  void* buffer;
  {
    std::lock_guard lock(spare.mutex);
    buffer = std::exchange(spare.buffer, nullptr);
    spare.size = 0;
  }
  std::free(buffer);
}

}  // namespace morvex
