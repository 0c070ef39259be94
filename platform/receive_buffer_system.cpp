#include "platform/receive_buffer_system.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace morvex {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void* AllocateFreshReceiveBuffer(size_t size) {
  if (size < 2 * kHugePage) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    return p;
  }
  void* p = nullptr;
  if (::posix_memalign(&p, kHugePage, size) != 0) throw std::bad_alloc();
  // Only advice: without transparent huge pages the buffer works the same.
  ::madvise(p, size & ~(kHugePage - 1), MADV_HUGEPAGE);
  return p;
}

}  // namespace morvex
