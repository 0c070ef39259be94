#include "platform/receive_buffer_system.h"

#include <cstdlib>
#include <new>

namespace morvex {

// Large pages need a privilege that ordinary accounts lack, so a large
// buffer is plain heap memory here.
void* AllocateFreshReceiveBuffer(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace morvex
