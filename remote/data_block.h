// TDataBlock holds one block of the block protocol while it is built, sent,
// received and read: the 8-byte header and the data area in one growable
// byte buffer, with independent read and write positions that both start
// right behind the header. The value codec appends at the write position and
// consumes from the read position.
//
// Ownership: blocks are held by std::shared_ptr; the buffer itself is a
// shared ByteBuffer, so a holder that took it with Stream() keeps it alive
// after the block is gone (DisownStream records that intent). A block is used
// by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/socket.h"
#include "remote/protocol.h"

namespace morvex {

// An allocator that leaves new bytes uninitialised, so that resizing a buffer
// for 256 MiB that the socket is about to fill does not first write zeros
// over all of it, and that takes memory fit for receiving.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {  // NOLINT(readability-identifier-naming): the allocator interface's name
    using other = DefaultInitAllocator<U>;  // NOLINT(readability-identifier-naming)
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(AllocateReceiveBuffer(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { FreeReceiveBuffer(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ByteBuffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

// The operations through which code that processes whole blocks (a data
// interceptor) sees a block.
class IDataBlock {
 public:
  virtual ~IDataBlock() = default;
  [[nodiscard]] virtual int32_t HeaderSize() const = 0;
  // Writes the data size into the Length field, then returns the block's
  // first byte. Valid until the block is resized.
  virtual uint8_t* Memory() = 0;
  [[nodiscard]] virtual int32_t DataSize() const = 0;
  // Bytes below the new size keep their content, new bytes are zero; the
  // positions are not changed. Throws std::bad_alloc (block unchanged) or
  // Exception for a negative size.
  virtual void SetDataSize(int32_t n) = 0;
  // Writes the Length field and returns the whole block as its buffer.
  virtual std::shared_ptr<ByteBuffer> Stream() = 0;
  [[nodiscard]] virtual int32_t Signature() const = 0;
  virtual void SetSignature(int32_t value) = 0;
  // Back to an 8-byte buffer with both positions at 8; the signature stays.
  virtual void Clear() = 0;
  virtual int32_t Write(const void* data, int32_t count) = 0;
  // Copies up to count bytes; fewer at the end of the data. Never an error.
  virtual int32_t Read(void* data, int32_t count) = 0;
  virtual void DisownStream() = 0;
  // Fills the block from the raw bytes of a complete block and returns the
  // input's Length field. Throws Exception(SInvalidDataPacket) for input
  // shorter than the header, an invalid signature, or (checkLength) a Length
  // that disagrees with the input; the block stays as far as it was filled.
  virtual int32_t LoadFromBuffer(const void* data, int32_t length, bool checkLength) = 0;
};

class TDataBlock final : public IDataBlock {
 public:
  TDataBlock();
  TDataBlock(const TDataBlock&) = delete;
  TDataBlock& operator=(const TDataBlock&) = delete;

  // A new block with the signature set, for building a request or reply.
  [[nodiscard]] static std::shared_ptr<TDataBlock> Create(int32_t signature = 0);

  int32_t HeaderSize() const override { return kBlockHeaderSize; }
  uint8_t* Memory() override;
  int32_t DataSize() const override;
  void SetDataSize(int32_t n) override;
  std::shared_ptr<ByteBuffer> Stream() override;
  int32_t Signature() const override;
  void SetSignature(int32_t value) override;
  void Clear() override;
  int32_t Write(const void* data, int32_t count) override;
  int32_t Read(void* data, int32_t count) override;
  void DisownStream() override { streamDisowned_ = true; }
  int32_t LoadFromBuffer(const void* data, int32_t length, bool checkLength) override;

  // Like SetDataSize, but new bytes are left uninitialised: for a receiver
  // that fills them at once.
  void SetDataSizeUninitialized(int32_t n);

  [[nodiscard]] int32_t ReadPos() const { return readPos_; }
  [[nodiscard]] int32_t WritePos() const { return writePos_; }
  // Bytes from ReadPos to the end of the buffer.
  [[nodiscard]] int32_t Remaining() const;
  // The unread bytes, without moving ReadPos.
  [[nodiscard]] const uint8_t* ReadPtr() const;
  void Skip(int32_t count);
  [[nodiscard]] bool StreamDisowned() const { return streamDisowned_; }

  // Hands the buffer to the caller: the unread tail starts at the returned
  // offset. The block is left holding only its header and the bytes before
  // ReadPos, positioned at its end. This is how a large byte array that ends
  // the block is decoded without a copy.
  [[nodiscard]] std::shared_ptr<ByteBuffer> TakeBuffer(size_t& offset);

 private:
  void EnsureSize(size_t size);
  std::shared_ptr<ByteBuffer> buffer_;
  int32_t readPos_ = kBlockHeaderSize;
  int32_t writePos_ = kBlockHeaderSize;
  bool streamDisowned_ = false;
};

using TDataBlockPtr = std::shared_ptr<TDataBlock>;

}  // namespace morvex
