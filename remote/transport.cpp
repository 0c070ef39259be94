/*
 * Carries framed blocks over one blocking TCP socket, from raw receives up to a client transport
 * with an optional interceptor. Bytes rise from SocketSource through the BlockReader into
 * BlockStream, which turns read statuses into exceptions, and TSocketTransport adds connecting,
 * interception and the AbsorbError hook. A block is read either whole, or as a head whose data
 * area must then be taken completely before the next head, since both share one stream position.
 * Interceptors come from a mutex-guarded process-wide registry, while the connection state has no
 * lock.
 */
#include "remote/transport.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/translate.h"
#include "platform/os_error.h"
#include "platform/socket_to_file.h"
#include "remote/block_reader.h"

namespace morvex {

// ---- interceptor registry ------------------------------------------------------

namespace {

// Holds at most one factory per class identifier, because registration overwrites an existing
// entry. The mutex must be held for every access to the vector.
struct InterceptorRegistry {
  std::mutex mutex;
  std::vector<std::pair<Guid, InterceptorFactory>> factories;
};

InterceptorRegistry& Registry() {
  // Constructed on first call, so a registration made during static initialization elsewhere still
  // finds a live registry.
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
  // The factory is copied out under the lock and called after its release. A factory that itself
  // registers or creates a class would otherwise block on this non-recursive mutex.
  InterceptorFactory factory;
  {
    InterceptorRegistry& r = Registry();
    std::lock_guard lock(r.mutex);
    for (const auto& entry : r.factories) {
      if (entry.first == *id) factory = entry.second;
    }
  }
  // Covers both an identifier that was not found and one registered with an empty std::function,
  // which would throw if called.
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

// The result is cut to 255 characters plus the terminator. The format is copied into a std::string
// because a string_view need not end in a null character, which snprintf requires.
std::string Format(std::string_view format, auto... args) {
  char text[256];
  std::snprintf(text, sizeof text, std::string(format).c_str(), args...);
  return text;
}

// The receive-ahead buffer: room for several small blocks, each a file of
// the look-ahead of a server-backed sync.
constexpr size_t kReceiveBufferSize = 256 * 1024;

// Multiplies in 64 bits, then caps: 1200 seconds give 1200000 ms, while 3000000 seconds would give
// 3000000000, above the int range, and become INT_MAX.
int TimeoutMs(int32_t seconds) {
  return static_cast<int>(std::min<int64_t>(int64_t{seconds} * 1000, INT_MAX));
}

}  // namespace

// The client's bytes: a blocking socket, every wait for more bounded by the
// read time-out. A failing receive throws ESocketError, a failing wait
// ESocketConnectionError.
class SocketSource : public ByteSource {
 public:
  explicit SocketSource(Socket socket) : socket_(std::move(socket)) {}

  Socket& socket() { return socket_; }
  void SetTimeout(int32_t seconds) { timeoutSec_ = seconds; }
  [[noreturn]] void RaiseTimeout() const {
    throw ESocketConnectionError(Format(Tr(SReadTimeout.data()), static_cast<int>(timeoutSec_)));
  }
  void Close() noexcept {
    socket_.Close();
    toFile_.reset();
  }

  // Saves a wait call when data is probably there. If 4096 bytes are asked for and 4096 arrive,
  // the next call tries the socket at once; if only 1000 arrive, it waits first, unless a new
  // block begins. After the wait, a receive of 0 bytes means the peer closed.
  Got Receive(uint8_t* data, size_t size, size_t& got, bool between) override {
    // A new block is usually there already when it is asked for.
    if (between) tryFirst_ = true;
    if (tryFirst_) {
      got = socket_.RecvNow(data, size);
      if (got > 0) {
        tryFirst_ = got == size;
        return Got::Data;
      }
      // Nothing waiting, or the peer closed or failed: the wait and the
      // receive below tell which, as they would have without the try.
    }
    if (!WaitReadable()) return Got::Timeout;
    got = socket_.Recv(data, size);
    // A receive that brought less than asked for has drained the socket:
    // the next one waits first.
    tryFirst_ = got == size;
    return got > 0 ? Got::Data : Got::Closed;
  }

  size_t ReceiveWaiting(uint8_t* data, size_t size) override { return socket_.RecvNow(data, size); }

  bool MovesToFile() override {
    // Created once and kept until Close, so repeated calls reuse the same SocketToFile; Open
    // decides each time whether it can be used.
    if (!toFile_) toFile_.emplace();
    return toFile_->Open();
  }

  Got MoveToFile(int fd, size_t count, size_t& got, int& fileError) override {
    // Without a usable SocketToFile the base class does the move instead, so callers get the same
    // contract either way.
    if (!MovesToFile()) return ByteSource::MoveToFile(fd, count, got, fileError);
    // Only an empty socket repeats the loop, after a wait that succeeded; every other outcome
    // returns or throws. The time-out therefore bounds each wait, not the whole move.
    for (;;) {
      int error = 0;
      switch (toFile_->Move(socket_, fd, count, got, error)) {
        case SocketToFile::Moved::Data:
          fileError = 0;
          return Got::Data;
        case SocketToFile::Moved::FileFailed:
          // Still reported as data: the bytes have left the socket, so the caller must count them
          // to stay in step with the stream. The failure travels separately in fileError.
          fileError = error;
          return Got::Data;
        case SocketToFile::Moved::Closed:
          return Got::Closed;
        case SocketToFile::Moved::SocketFailed:
          throw ESocketError(error, "Socket receive failed: " + SysErrorMessage(error));
        case SocketToFile::Moved::Empty:
          if (!WaitReadable()) return Got::Timeout;
          break;
      }
    }
  }

  int WriteToFile(int fd, const uint8_t* data, size_t size) override {
    return SocketToFile::Put(fd, data, size);
  }

 private:
  bool WaitReadable() {
    try {
      return socket_.WaitReadable(TimeoutMs(timeoutSec_));
    } catch (const ESocketError& e) {
      throw ESocketConnectionError(e.what());
    }
  }

  Socket socket_;
  int32_t timeoutSec_ = kDefaultReadTimeoutSeconds;
  // Whether the next receive tries without waiting first.
  bool tryFirst_ = true;
  // Made at the first large file.
  std::optional<SocketToFile> toFile_;
};

BlockStream::BlockStream(Socket socket)
    : source_(std::make_unique<SocketSource>(std::move(socket))),
      reader_(std::make_unique<BlockReader>(*source_, kDefaultMaxBlockLength, kReceiveBufferSize)) {
}

BlockStream::~BlockStream() {
  Close();
}

Socket& BlockStream::socket() {
  return source_->socket();
}

bool BlockStream::Open() const {
  return source_->socket().Valid();
}

void BlockStream::Close() noexcept {
  // Done before the Open test, so the reader is reset even if the socket is already closed. A
  // repeated Close ends at that test.
  reader_->Reset();
  if (!Open()) return;
  source_->Close();
  ReleaseSpareReceiveBuffer();
}

int32_t BlockStream::Write(IDataBlock& block) {
  const uint8_t* memory = block.Memory();
  const int32_t size = block.HeaderSize() + block.DataSize();
  socket().SendAll(memory, static_cast<size_t>(size));
  return size;
}

int64_t BlockStream::Write(const std::vector<TDataBlockPtr>& blocks) {
  // A single block is sent straight from its own memory, without the copy made below.
  if (blocks.size() == 1) return Write(*blocks.front());
  size_t total = 0;
  for (const TDataBlockPtr& block : blocks) {
    total += static_cast<size_t>(block->HeaderSize() + block->DataSize());
  }
  std::vector<uint8_t> wire;
  // The total is computed first so that the inserts never reallocate. Blocks of 20 and 30 bytes,
  // headers included, become one 50-byte send.
  wire.reserve(total);
  for (const TDataBlockPtr& block : blocks) {
    const uint8_t* memory = block->Memory();
    wire.insert(wire.end(), memory, memory + block->HeaderSize() + block->DataSize());
  }
  socket().SendAll(wire.data(), wire.size());
  return static_cast<int64_t>(total);
}

// Expects a status other than Ok, since every path throws. Waiting in vain before a block and in
// the middle of one both end as a time-out.
void BlockStream::Raise(ReadStatus status) {
  switch (status) {
    case ReadStatus::Idle:
    case ReadStatus::Stalled:
      source_->RaiseTimeout();
    default:
      // The peer closed before the block was complete (the client has no
      // server to stop and its source throws its own socket errors).
      throw ESocketConnectionError(std::string(SSocketReadError));
  }
}

// Polls if asked to, reads and validates the header, then either reads the data area or leaves it
// to the caller. Null means a closed stream or, when polling, nothing waiting; failures throw.
TDataBlockPtr BlockStream::ReadHead(bool waitForInput, int64_t streamAbove, int64_t& pending) {
  pending = 0;
  if (!Open()) return nullptr;
  // The socket is polled only when the reader holds no bytes. Bytes received ahead are no longer
  // visible to the socket, so a poll alone could miss a block that is already here.
  if (!waitForInput && reader_->Buffered() == 0) {
    // Usually nothing is waiting when nothing is wanted: one poll says so.
    bool ready;
    try {
      ready = socket().WaitReadable(0);
    } catch (const ESocketError& e) {
      throw ESocketConnectionError(e.what());
    }
    if (!ready) return nullptr;
  }
  // Applied anew for each block, so a changed time-out or length limit takes effect at the next
  // header.
  source_->SetTimeout(ReadTimeout());
  reader_->SetMaxLength(maxBlockLength_);
  BlockHeader h;
  switch (const ReadStatus status = reader_->ReadHeader(h)) {
    case ReadStatus::Ok:
      break;
    case ReadStatus::Invalid:
      // Bytes received ahead are waiting garbage too.
      if (!reader_->DropWaiting(size_t{kDiscardChunkLimit} * kDiscardChunkSize)) {
        throw ESocketConnectionError(std::string(SSocketReadError) + ": ReceiveFlush limit");
      }
      throw Exception(std::string(SInvalidDataPacket) +
                      Format(" (Sign: %X, Len: %d)", static_cast<unsigned>(h.signature), h.length));
    case ReadStatus::TooLarge:
      // The stream cannot be followed past a header like this.
      Close();
      // The header was copied into h, so its values can still be reported after Close.
      if (h.length < 0) {
        throw ESocketConnectionError(std::string(SInvalidDataPacket) + ": Read eof");
      }
      throw ESocketConnectionError(std::string(SInvalidDataPacket) +
                                   Format(" (Sign: %X, Len: %d): more than the limit of %lld bytes",
                                          static_cast<unsigned>(h.signature), h.length,
                                          static_cast<long long>(maxBlockLength_)));
    default:
      Raise(status);
  }
  auto block = std::make_shared<TDataBlock>();
  block->SetSignature(h.signature);
  // The comparison is strict: with streamAbove 65536, a Length of 65536 is read whole, and one of
  // 65537 returns the signature alone with pending 65537. Read passes INT64_MAX, which no 32-bit
  // Length exceeds.
  if (h.length > streamAbove) {
    pending = h.length;
    return block;
  }
  // The area need not be cleared because ReadData fills all of it or throws, and in that case the
  // block is never returned.
  block->SetDataSizeUninitialized(h.length);
  ReadData(block->Memory() + kBlockHeaderSize, static_cast<size_t>(h.length));
  return block;
}

void BlockStream::ReadData(uint8_t* target, size_t count) {
  const ReadStatus status = reader_->ReadData(target, count);
  if (status != ReadStatus::Ok) Raise(status);
}

bool BlockStream::MovesToFile() {
  return Open() && source_->MovesToFile();
}

// One call may move less than count, so the caller repeats with the remainder until the pending
// data is used up. For 100000 pending bytes and a first result of 60000, 40000 are still due.
size_t BlockStream::MoveData(int fd, size_t count, int& fileError) {
  size_t moved = 0;
  const ReadStatus status = reader_->MoveData(fd, count, moved, fileError);
  if (status != ReadStatus::Ok) Raise(status);
  return moved;
}

// ---- socket transport ------------------------------------------------------------

TSocketTransport::~TSocketTransport() {
  interceptor_.reset();
  Disconnect();
}

void TSocketTransport::Disconnect() noexcept {
  stream_.reset();
}

bool TSocketTransport::Connected() const {
  // Both tests are needed: after an oversized Length the stream object still exists, but its
  // socket is closed.
  return stream_ && stream_->Open();
}

// Asking for the current state does nothing, so a changed Address, Host or Port is used only at
// the next connect.
void TSocketTransport::SetConnected(bool value) {
  if (value == Connected()) return;
  if (!value) {
    Disconnect();
    return;
  }
  if (Address.empty() && Host.empty()) throw ESocketConnectionError(std::string(sNoAddress));
  // The socket connects before stream_ is assigned, so a failed attempt leaves the member as it
  // was.
  stream_ = std::make_unique<BlockStream>(Socket::Connect(Address.empty() ? Host : Address, Port));
}

bool TSocketTransport::InterceptorAvailable() {
  // Creation is attempted once per transport. After a failed attempt, neither a later registration
  // nor a changed InterceptGUID causes another; an empty InterceptGUID does not count as an
  // attempt.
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

// An override returning true turns a failed send into 0 and a failed receive into null, the same
// results as when not connected.
bool TSocketTransport::AbsorbError(const std::exception&) {
  return false;
}

int32_t TSocketTransport::Send(const TDataBlockPtr& block) {
  if (!Connected()) return 0;
  // Runs before Write because it may change the block's size, and outside the try, so an
  // interceptor's own exception reaches the caller without consulting AbsorbError.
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
  // All blocks are intercepted before any is sent, so an exception here leaves the wire untouched.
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

// With an interceptor this falls back to Receive, and pending stays 0 whatever the block's length.
// The check may itself create the interceptor.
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
  // Throws where Receive would return null: the caller is owed exactly count bytes and has no
  // return value to learn of a shortfall. AbsorbError is not consulted here either.
  if (!Connected()) throw ESocketConnectionError(std::string(SSocketReadError));
  stream_->ReadData(target, count);
}

bool TSocketTransport::ReceivesToFile() {
  // An interceptor sees blocks whole, never a data area in pieces.
  return Connected() && !InterceptorAvailable() && stream_->MovesToFile();
}

size_t TSocketTransport::ReceiveDataToFile(int fd, size_t count, int& fileError) {
  if (!Connected()) throw ESocketConnectionError(std::string(SSocketReadError));
  return stream_->MoveData(fd, count, fileError);
}

}  // namespace morvex
