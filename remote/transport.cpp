#include "remote/transport.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/translate.h"
#include "remote/block_reader.h"

namespace morvex {

// ---- interceptor registry ------------------------------------------------------

namespace {

struct InterceptorRegistry {
  std::mutex mutex;
  std::vector<std::pair<Guid, InterceptorFactory>> factories;
};

InterceptorRegistry& Registry() {
  static InterceptorRegistry registry;
  return registry;
}

}  // namespace

void RegisterInterceptorClass(const Guid& classId, InterceptorFactory factory) {
  InterceptorRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  for (auto& entry : r.factories) {
    if (entry.first == classId) {
      entry.second = std::move(factory);
      return;
    }
  }
  r.factories.emplace_back(classId, std::move(factory));
}

void UnregisterInterceptorClass(const Guid& classId) {
  InterceptorRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.factories, [&](const auto& entry) { return entry.first == classId; });
}

std::shared_ptr<IDataIntercept> CreateInterceptor(std::string_view classId) {
  const std::optional<Guid> id = StringToGUID(classId);
  if (!id) return nullptr;
  InterceptorFactory factory;
  {
    InterceptorRegistry& r = Registry();
    std::lock_guard lock(r.mutex);
    for (const auto& entry : r.factories) {
      if (entry.first == *id) factory = entry.second;
    }
  }
  if (!factory) return nullptr;
  try {
    return factory();
  } catch (...) {
    // A class that cannot be created leaves blocks unchanged, like one that
    // is not registered.
    return nullptr;
  }
}

// ---- block stream ----------------------------------------------------------------

namespace {

std::string Format(std::string_view format, auto... args) {
  char text[256];
  std::snprintf(text, sizeof text, std::string(format).c_str(), args...);
  return text;
}

// The receive-ahead buffer: room for several small blocks, each a file of
// the look-ahead of a server-backed sync.
constexpr size_t kReceiveBufferSize = 256 * 1024;

int TimeoutMs(int32_t seconds) {
  return static_cast<int>(std::min<int64_t>(int64_t{seconds} * 1000, INT_MAX));
}

}  // namespace

BlockStream::~BlockStream() {
  Close();
}

void BlockStream::Close() {
  bufferBegin_ = bufferEnd_ = 0;
  if (!socket_.Valid()) return;
  socket_.Close();
  ReleaseSpareReceiveBuffer();
}

void BlockStream::RaiseTimeout() const {
  throw ESocketConnectionError(Format(Tr(SReadTimeout.data()), static_cast<int>(ReadTimeout())));
}

int32_t BlockStream::Write(IDataBlock& block) {
  const uint8_t* memory = block.Memory();
  const int32_t size = block.HeaderSize() + block.DataSize();
  socket_.SendAll(memory, static_cast<size_t>(size));
  return size;
}

int64_t BlockStream::Write(const std::vector<TDataBlockPtr>& blocks) {
  if (blocks.size() == 1) return Write(*blocks.front());
  size_t total = 0;
  for (const TDataBlockPtr& block : blocks) {
    total += static_cast<size_t>(block->HeaderSize() + block->DataSize());
  }
  std::vector<uint8_t> wire;
  wire.reserve(total);
  for (const TDataBlockPtr& block : blocks) {
    const uint8_t* memory = block->Memory();
    wire.insert(wire.end(), memory, memory + block->HeaderSize() + block->DataSize());
  }
  socket_.SendAll(wire.data(), wire.size());
  return static_cast<int64_t>(total);
}

size_t BlockStream::Receive(uint8_t* target, size_t count) {
  if (tryFirst_) {
    const size_t n = socket_.RecvNow(target, count);
    if (n > 0) {
      tryFirst_ = n == count;
      return n;
    }
    // Nothing waiting, or the peer closed or failed: the wait and the
    // receive below tell which, as they would have without the try.
  }
  bool ready;
  try {
    ready = socket_.WaitReadable(TimeoutMs(ReadTimeout()));
  } catch (const ESocketError& e) {
    throw ESocketConnectionError(e.what());
  }
  if (!ready) RaiseTimeout();
  const size_t n = socket_.Recv(target, count);
  tryFirst_ = n == count;
  return n;
}

void BlockStream::ReadExactly(uint8_t* target, size_t count, bool header) {
  const size_t buffered = std::min(count, Buffered());
  if (buffered > 0) {
    std::memcpy(target, buffer_.get() + bufferBegin_, buffered);
    bufferBegin_ += buffered;
    target += buffered;
    count -= buffered;
  }
  bool firstEmpty = true;
  while (count > 0) {
    size_t n;
    if (count < kReceiveBufferSize) {
      // A short rest goes through the buffer, which takes whatever else is
      // waiting (the next blocks) in the same receive.
      if (!buffer_) buffer_ = std::make_unique<uint8_t[]>(kReceiveBufferSize);
      n = Receive(buffer_.get(), kReceiveBufferSize);
      const size_t used = std::min(n, count);
      std::memcpy(target, buffer_.get(), used);
      bufferBegin_ = used;
      bufferEnd_ = n;
      n = used;
    } else {
      // Large data is received in place.
      n = Receive(target, count);
    }
    if (n == 0) {
      // A header cut short means the peer closed early; inside the data area
      // one empty read is tolerated, a second one is the peer's close.
      if (header || !firstEmpty) throw ESocketConnectionError(std::string(SSocketReadError));
      firstEmpty = false;
      continue;
    }
    target += n;
    count -= n;
  }
}

void BlockStream::DiscardIncoming() {
  // Bytes received ahead are waiting garbage too.
  size_t dropped = Buffered();
  bufferBegin_ = bufferEnd_ = 0;
  constexpr size_t kLimit = size_t{kDiscardChunkLimit} * kDiscardChunkSize;
  if (!buffer_) buffer_ = std::make_unique<uint8_t[]>(kReceiveBufferSize);
  while (dropped <= kLimit) {
    const size_t n = socket_.RecvNow(buffer_.get(), kReceiveBufferSize);
    if (n == 0) return;
    dropped += n;
  }
  throw ESocketConnectionError(std::string(SSocketReadError) + ": ReceiveFlush limit");
}

TDataBlockPtr BlockStream::ReadHead(bool waitForInput, int64_t streamAbove, int64_t& pending) {
  pending = 0;
  if (!socket_.Valid()) return nullptr;
  if (Buffered() == 0) {
    if (waitForInput) {
      // The first receive tries without a wait; it waits (bounded by
      // ReadTimeout) only when nothing is there yet.
      tryFirst_ = true;
    } else {
      // Usually nothing is waiting when nothing is wanted: one poll says so.
      bool ready;
      try {
        ready = socket_.WaitReadable(0);
      } catch (const ESocketError& e) {
        throw ESocketConnectionError(e.what());
      }
      if (!ready) return nullptr;
      tryFirst_ = false;  // the socket is readable: the receive does not block
    }
  }

  uint8_t header[kBlockHeaderSize];
  ReadExactly(header, sizeof header, true);
  const BlockHeader h = DecodeBlockHeader(header);
  const int32_t signature = h.signature;
  const int32_t length = h.length;
  switch (CheckBlockHeader(h, maxBlockLength_)) {
    case HeaderCheck::Ok:
      break;
    case HeaderCheck::InvalidSignature:
      DiscardIncoming();
      throw Exception(std::string(SInvalidDataPacket) +
                      Format(" (Sign: %X, Len: %d)", static_cast<unsigned>(signature), length));
    case HeaderCheck::NegativeLength:
      // The stream cannot be followed past a header like this.
      Close();
      throw ESocketConnectionError(std::string(SInvalidDataPacket) + ": Read eof");
    case HeaderCheck::TooLong:
      Close();
      throw ESocketConnectionError(std::string(SInvalidDataPacket) +
                                   Format(" (Sign: %X, Len: %d): more than the limit of %lld bytes",
                                          static_cast<unsigned>(signature), length,
                                          static_cast<long long>(maxBlockLength_)));
  }
  auto block = std::make_shared<TDataBlock>();
  block->SetSignature(signature);
  if (length > streamAbove) {
    pending = length;
    return block;
  }
  block->SetDataSizeUninitialized(length);
  ReadExactly(block->Memory() + kBlockHeaderSize, static_cast<size_t>(length), false);
  return block;
}

// ---- socket transport ------------------------------------------------------------

TSocketTransport::~TSocketTransport() {
  interceptor_.reset();
  SetConnected(false);
}

bool TSocketTransport::Connected() const {
  return stream_ && stream_->Open();
}

void TSocketTransport::SetConnected(bool value) {
  if (value == Connected()) return;
  if (!value) {
    stream_.reset();
    return;
  }
  if (Address.empty() && Host.empty()) throw ESocketConnectionError(std::string(sNoAddress));
  stream_ = std::make_unique<BlockStream>(Socket::Connect(Address.empty() ? Host : Address, Port));
}

bool TSocketTransport::InterceptorAvailable() {
  if (!interceptor_ && !InterceptGUID.empty() && !interceptorTried_) {
    interceptorTried_ = true;
    interceptor_ = CreateInterceptor(InterceptGUID);
  }
  return interceptor_ != nullptr;
}

void TSocketTransport::InterceptIncoming(IDataBlock& block) {
  if (InterceptorAvailable()) interceptor_->ProcessIncoming(block);
}

void TSocketTransport::InterceptOutgoing(IDataBlock& block) {
  if (InterceptorAvailable()) interceptor_->ProcessOutgoing(block);
}

bool TSocketTransport::AbsorbError(const std::exception&) {
  return false;
}

int32_t TSocketTransport::Send(const TDataBlockPtr& block) {
  if (!Connected()) return 0;
  InterceptOutgoing(*block);
  try {
    return stream_->Write(*block);
  } catch (const std::exception& e) {
    if (AbsorbError(e)) return 0;
    throw;
  }
}

int64_t TSocketTransport::SendBlocks(const std::vector<TDataBlockPtr>& blocks) {
  if (!Connected() || blocks.empty()) return 0;
  for (const TDataBlockPtr& block : blocks) InterceptOutgoing(*block);
  try {
    return stream_->Write(blocks);
  } catch (const std::exception& e) {
    if (AbsorbError(e)) return 0;
    throw;
  }
}

TDataBlockPtr TSocketTransport::Receive(bool waitForInput, int32_t /*context*/) {
  if (!Connected()) return nullptr;
  TDataBlockPtr block;
  try {
    stream_->SetReadTimeout(ReadTimeout);
    stream_->SetMaxBlockLength(MaxBlockLength);
    block = stream_->Read(waitForInput);
  } catch (const std::exception& e) {
    if (AbsorbError(e)) return nullptr;
    throw;
  }
  if (block) InterceptIncoming(*block);
  return block;
}

TDataBlockPtr TSocketTransport::ReceiveHead(bool waitForInput, int64_t streamAbove,
                                            int64_t& pending) {
  pending = 0;
  // An interceptor sees blocks whole.
  if (!Connected() || InterceptorAvailable()) return Receive(waitForInput, 0);
  try {
    stream_->SetReadTimeout(ReadTimeout);
    stream_->SetMaxBlockLength(MaxBlockLength);
    return stream_->ReadHead(waitForInput, streamAbove, pending);
  } catch (const std::exception& e) {
    if (AbsorbError(e)) return nullptr;
    throw;
  }
}

void TSocketTransport::ReceiveData(uint8_t* target, size_t count) {
  if (!Connected()) throw ESocketConnectionError(std::string(SSocketReadError));
  stream_->ReadData(target, count);
}

}  // namespace morvex
