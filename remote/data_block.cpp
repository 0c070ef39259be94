/*
 * Keeps one protocol block, header included, in a single byte buffer. The signature sits at offset
 * 0 and Length at offset 4, but Length is not kept current while data is appended: Memory stores
 * it, so a block has to pass through Memory or Stream before its bytes are sent. Both positions
 * are offsets from the buffer's first byte, so 8 is the first data byte, and resizing leaves them
 * where they are.
 */
#include "remote/data_block.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/errors.h"

namespace morvex {

namespace {

void PutInt32(uint8_t* at, int32_t value) {
  std::memcpy(at, &value, sizeof value);
}

int32_t GetInt32(const uint8_t* at) {
  int32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

[[noreturn]] void RaiseInvalidPacket() {
  throw Exception(std::string(SInvalidDataPacket));
}

constexpr size_t kMaxBufferSize = static_cast<size_t>(std::numeric_limits<int32_t>::max());

}  // namespace

TDataBlock::TDataBlock() : buffer_(std::make_shared<ByteBuffer>(kBlockHeaderSize, 0)) {}

std::shared_ptr<TDataBlock> TDataBlock::Create(int32_t signature) {
  auto block = std::make_shared<TDataBlock>();
  block->SetSignature(signature);
  return block;
}

uint8_t* TDataBlock::Memory() {
  PutInt32(buffer_->data() + 4, DataSize());
  return buffer_->data();
}

int32_t TDataBlock::DataSize() const {
  return static_cast<int32_t>(buffer_->size()) - kBlockHeaderSize;
}

void TDataBlock::SetDataSizeUninitialized(int32_t n) {
  if (n < 0) RaiseInvalidPacket();
  buffer_->resize(static_cast<size_t>(n) + kBlockHeaderSize);
}

void TDataBlock::SetDataSize(int32_t n) {
  const size_t old = buffer_->size();
  SetDataSizeUninitialized(n);
  // ByteBuffer's allocator leaves new bytes uninitialised, so growth has to be zeroed here.
  if (buffer_->size() > old) std::fill(buffer_->begin() + old, buffer_->end(), 0);
}

std::shared_ptr<ByteBuffer> TDataBlock::Stream() {
  // Length must be current before the buffer is shared. Later writes can show up in the shared
  // buffer, but its Length stays old until Memory runs again.
  Memory();
  return buffer_;
}

int32_t TDataBlock::Signature() const {
  return GetInt32(buffer_->data());
}

void TDataBlock::SetSignature(int32_t value) {
  PutInt32(buffer_->data(), value);
}

void TDataBlock::Clear() {
  // The buffer never holds less than the header, so this only shrinks.
  buffer_->erase(buffer_->begin() + kBlockHeaderSize, buffer_->end());
  buffer_->shrink_to_fit();
  readPos_ = kBlockHeaderSize;
  writePos_ = kBlockHeaderSize;
}

void TDataBlock::EnsureSize(size_t size) {
  if (size > kMaxBufferSize) throw std::bad_alloc();
  if (size <= buffer_->size()) return;
  if (size > buffer_->capacity()) {
    // Grow geometrically so that appending many small values stays linear.
    buffer_->reserve(std::min(kMaxBufferSize, std::max(size, buffer_->capacity() * 2)));
  }
  buffer_->resize(size);
}

int32_t TDataBlock::Write(const void* data, int32_t count) {
  if (count <= 0) return 0;
  // Summed in size_t because two int32_t values could overflow; EnsureSize then refuses an end
  // above INT32_MAX, so the cast back below is exact.
  const size_t end = static_cast<size_t>(writePos_) + static_cast<size_t>(count);
  EnsureSize(end);
  std::memcpy(buffer_->data() + writePos_, data, static_cast<size_t>(count));
  writePos_ = static_cast<int32_t>(end);
  return count;
}

int32_t TDataBlock::Remaining() const {
  const auto size = static_cast<int64_t>(buffer_->size());
  // SetDataSize may cut the buffer below ReadPos: with readPos_ 20 and a 12-byte buffer this gives
  // 0, not -8, so the clamps in Skip and Read keep a valid upper bound.
  return static_cast<int32_t>(std::max<int64_t>(0, size - readPos_));
}

const uint8_t* TDataBlock::ReadPtr() const {
  return buffer_->data() + readPos_;
}

void TDataBlock::Skip(int32_t count) {
  readPos_ += std::clamp(count, 0, Remaining());
}

int32_t TDataBlock::Read(void* data, int32_t count) {
  const int32_t n = std::clamp(count, 0, Remaining());
  if (n > 0) std::memcpy(data, buffer_->data() + readPos_, static_cast<size_t>(n));
  readPos_ += n;
  return n;
}

int32_t TDataBlock::LoadFromBuffer(const void* data, int32_t length, bool checkLength) {
  if (length < kBlockHeaderSize) RaiseInvalidPacket();
  const auto* bytes = static_cast<const uint8_t*>(data);
  const int32_t signature = GetInt32(bytes);
  if (!IsValidSignature(signature)) RaiseInvalidPacket();
  SetSignature(signature);
  const int32_t announced = GetInt32(bytes + 4);
  const int32_t size = checkLength ? announced : length - kBlockHeaderSize;
  // A 20-byte input must announce 12. Without checkLength the input's own length decides, and the
  // announced value is merely returned.
  if (checkLength && announced != length - kBlockHeaderSize) RaiseInvalidPacket();
  SetDataSize(size);
  if (size > 0) {
    // Write lands at WritePos; the data area is taken from its start.
    writePos_ = kBlockHeaderSize;
    Write(bytes + kBlockHeaderSize, size);
  }
  return announced;
}

std::shared_ptr<ByteBuffer> TDataBlock::TakeBuffer(size_t& offset) {
  offset = static_cast<size_t>(std::min<int64_t>(readPos_, static_cast<int64_t>(buffer_->size())));
  auto taken = std::move(buffer_);
  // With readPos_ 20 in a 100-byte buffer, the caller gets all 100 bytes and offset 20, while the
  // block keeps a copy of bytes 0 to 19.
  buffer_ = std::make_shared<ByteBuffer>(taken->begin(), taken->begin() + offset);
  readPos_ = static_cast<int32_t>(offset);
  writePos_ = std::min(writePos_, readPos_);
  if (taken.use_count() > 1) {
    // Someone else holds the buffer (through Stream): give the caller its own copy.
    auto copy = std::make_shared<ByteBuffer>(taken->begin(), taken->end());
    taken = std::move(copy);
  }
  return taken;
}

}  // namespace morvex
