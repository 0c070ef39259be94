#include "platform/per_thread.h"

#include <windows.h>

#include <cstdlib>

namespace morvex::detail {

unsigned NewThreadSlot(PerThreadDeleter deleter) {
  // The callback's calling convention is the one of every x86-64 function.
  const DWORD slot = FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(deleter));
  if (slot == FLS_OUT_OF_INDEXES) std::abort();
  return slot;
}

void* ThreadSlotValue(unsigned slot) {
  return FlsGetValue(slot);
}

void SetThreadSlotValue(unsigned slot, void* value) {
  if (!FlsSetValue(slot, value)) std::abort();
}

}  // namespace morvex::detail
