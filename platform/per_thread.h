// PerThread<T, Tag>(): one T per thread, made on the thread's first call and
// destroyed when the thread ends, for buffers and states that workers keep
// between their batches. Under POSIX it is a plain thread_local. The Windows
// toolchain (mingw-w64 with its POSIX threads) runs the destructors of
// thread_local objects after it has freed the thread's storage of them, so
// there each thread's object is held in a fiber-local slot whose callback
// deletes it (win32/per_thread.cpp). Tag tells apart two uses of one type.
#pragma once

namespace morvex {

namespace detail {

using PerThreadDeleter = void (*)(void*);
// A new slot whose values are passed to `deleter` as their threads end.
[[nodiscard]] unsigned NewThreadSlot(PerThreadDeleter deleter);
[[nodiscard]] void* ThreadSlotValue(unsigned slot);
void SetThreadSlotValue(unsigned slot, void* value);

}  // namespace detail

template <class T, class Tag = T>
T& PerThread() {
#if defined(_WIN32)
  static const unsigned slot = detail::NewThreadSlot([](void* p) { delete static_cast<T*>(p); });
  void* value = detail::ThreadSlotValue(slot);
  if (value == nullptr) {
    value = new T();
    detail::SetThreadSlotValue(slot, value);
  }
  return *static_cast<T*>(value);
#else
  thread_local T value;
  return value;
#endif
}

}  // namespace morvex
