// Moving blocks over one TCP connection. BlockStream is the client's block
// reader and writer on a connected socket (tests and tools also use it as a
// scripted peer): one send per block, and reads through the BlockReader the
// server uses too, every wait bounded by the read time-out; it drops garbage
// after an invalid header in bounded steps and refuses a Length no real
// block can have before any allocation. TSocketTransport is the client
// transport built on it: it connects to Address or Host, and passes blocks
// through a data interceptor when one is registered for its InterceptGUID.
//
// Interceptors are created through a process-wide registry of factories
// keyed by class identifier; none is registered by default, so blocks travel
// unchanged. The registry is locked; everything else belongs to the thread
// that makes the calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/guid.h"
#include "platform/socket.h"
#include "remote/block_reader.h"
#include "remote/data_block.h"
#include "remote/protocol.h"
#include "remote/remote_errors.h"

namespace morvex {

// May change a block in place (data, size, signature) on its way out, before
// the Length field is written, and on its way in, once it is complete.
class IDataIntercept {
 public:
  virtual ~IDataIntercept() = default;
  virtual void ProcessIncoming(IDataBlock& block) = 0;
  virtual void ProcessOutgoing(IDataBlock& block) = 0;
};

using InterceptorFactory = std::function<std::shared_ptr<IDataIntercept>()>;

// Replaces any factory registered for the class.
void RegisterInterceptorClass(const Guid& classId, InterceptorFactory factory);
void UnregisterInterceptorClass(const Guid& classId);
// The interceptor of the class named in registry form
// ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", either case); null when the text
// is malformed, no factory is registered, or the factory fails or throws.
[[nodiscard]] std::shared_ptr<IDataIntercept> CreateInterceptor(std::string_view classId);

class SocketSource;

class BlockStream {
 public:
  explicit BlockStream(Socket socket);
  // Closes the socket and lets the spare receive buffer go.
  ~BlockStream();
  BlockStream(const BlockStream&) = delete;
  BlockStream& operator=(const BlockStream&) = delete;

  [[nodiscard]] Socket& socket();
  [[nodiscard]] bool Open() const;
  void Close() noexcept;

  // Seconds to wait for the first byte of a block; ≤ 0 means the default
  // of 1200. Also bounds each later wait inside a block.
  void SetReadTimeout(int32_t seconds) { readTimeout_ = seconds; }
  [[nodiscard]] int32_t ReadTimeout() const {
    return readTimeout_ > 0 ? readTimeout_ : kDefaultReadTimeoutSeconds;
  }
  void SetMaxBlockLength(int64_t bytes) { maxBlockLength_ = bytes; }
  [[nodiscard]] int64_t MaxBlockLength() const { return maxBlockLength_; }

  // Writes the Length field and sends the block in one piece; returns the
  // bytes sent. Throws ESocketError.
  int32_t Write(IDataBlock& block);
  // Several blocks in one send, in order (requests sent ahead together wake
  // the peer once); returns the bytes sent. Throws ESocketError.
  int64_t Write(const std::vector<TDataBlockPtr>& blocks);

  // waitForInput false: a poll that returns null when nothing is waiting.
  // Errors: ESocketConnectionError for a time-out, a short block, a negative
  // or oversized Length (the socket is closed then), garbage beyond the
  // discard limit; Exception for an invalid signature once the waiting
  // garbage is dropped (the stream stays usable); ESocketError when the
  // socket fails.
  TDataBlockPtr Read(bool waitForInput) {
    int64_t pending = 0;
    return ReadHead(waitForInput, INT64_MAX, pending);
  }
  // As Read, but a block whose Length is above `streamAbove` comes back with
  // its signature alone, `pending` set to its Length: the caller takes
  // exactly that many bytes with ReadData or MoveData before anything else
  // is read (or closes the stream). Otherwise `pending` is 0 and the block
  // complete.
  TDataBlockPtr ReadHead(bool waitForInput, int64_t streamAbove, int64_t& pending);
  // Part of the data area of a block ReadHead left pending; errors as Read.
  void ReadData(uint8_t* target, size_t count);
  // Whether MoveData can be used on this system.
  [[nodiscard]] bool MovesToFile();
  // Up to `count` bytes of that data area moved into the file `fd` at its
  // offset without passing through this process; returns how many were
  // taken from the socket (at least one). A write failure of the file is
  // set in `fileError`, and the bytes taken are lost. Errors as Read.
  size_t MoveData(int fd, size_t count, int& fileError);

 private:
  [[noreturn]] void Raise(ReadStatus status);
  // The bytes of the socket, the reader on top of them: on the heap, so
  // that the reader's hold on its source does not depend on where the
  // stream lives.
  std::unique_ptr<SocketSource> source_;
  std::unique_ptr<BlockReader> reader_;
  int32_t readTimeout_ = kDefaultReadTimeoutSeconds;
  int64_t maxBlockLength_ = kDefaultMaxBlockLength;
};

class ITransport {
 public:
  virtual ~ITransport() = default;
  // No asynchronous notification exists here; always -1.
  [[nodiscard]] virtual int ReadEvent() { return -1; }
  [[nodiscard]] virtual bool Connected() const = 0;
  virtual void SetConnected(bool value) = 0;
  virtual TDataBlockPtr Receive(bool waitForInput, int32_t context) = 0;
  virtual int32_t Send(const TDataBlockPtr& block) = 0;
  // Receive, leaving the data area of a block longer than `streamAbove` to
  // ReceiveData (BlockStream::ReadHead). A transport that cannot, or whose
  // blocks must be complete to be read (an interceptor), returns every block
  // whole with `pending` 0.
  virtual TDataBlockPtr ReceiveHead(bool waitForInput, int64_t /*streamAbove*/, int64_t& pending) {
    pending = 0;
    return Receive(waitForInput, 0);
  }
  virtual void ReceiveData(uint8_t* /*target*/, size_t /*count*/) {
    throw ESocketConnectionError(std::string(SSocketReadError));
  }
  // Whether ReceiveDataToFile can take the place of ReceiveData.
  [[nodiscard]] virtual bool ReceivesToFile() { return false; }
  // Up to `count` bytes of the pending data area moved into the file `fd`
  // at its offset (BlockStream::MoveData); returns how many were taken.
  virtual size_t ReceiveDataToFile(int /*fd*/, size_t /*count*/, int& /*fileError*/) {
    throw ESocketConnectionError(std::string(SSocketReadError));
  }
  // Sends the blocks in order; a transport that can puts them on the wire
  // together. Returns the bytes sent.
  virtual int64_t SendBlocks(const std::vector<TDataBlockPtr>& blocks) {
    int64_t sent = 0;
    for (const TDataBlockPtr& block : blocks) sent += Send(block);
    return sent;
  }
};

using ITransportPtr = std::shared_ptr<ITransport>;

class TSocketTransport : public ITransport {
 public:
  TSocketTransport() = default;
  ~TSocketTransport() override;

  std::string Address;  // used when not empty
  std::string Host;     // used when Address is empty
  int32_t Port = kDefaultServerPort;
  std::string InterceptGUID;                         // registry form, or empty
  int32_t ReadTimeout = kDefaultReadTimeoutSeconds;  // seconds; ≤ 0 means 1200
  int64_t MaxBlockLength = kDefaultMaxBlockLength;

  [[nodiscard]] bool Connected() const override;
  // true: throws ESocketConnectionError(sNoAddress) without address and
  // host, ESocketError when the host does not resolve or refuses.
  void SetConnected(bool value) override;
  // Does nothing (returns 0 / null) when not connected.
  TDataBlockPtr Receive(bool waitForInput, int32_t context) override;
  int32_t Send(const TDataBlockPtr& block) override;
  TDataBlockPtr ReceiveHead(bool waitForInput, int64_t streamAbove, int64_t& pending) override;
  void ReceiveData(uint8_t* target, size_t count) override;
  bool ReceivesToFile() override;
  size_t ReceiveDataToFile(int fd, size_t count, int& fileError) override;
  // Each block through the interceptor, then all of them in one send.
  int64_t SendBlocks(const std::vector<TDataBlockPtr>& blocks) override;

  [[nodiscard]] bool InterceptorTried() const { return interceptorTried_; }
  [[nodiscard]] bool HasInterceptor() const { return interceptor_ != nullptr; }

 protected:
  virtual void InterceptIncoming(IDataBlock& block);
  virtual void InterceptOutgoing(IDataBlock& block);
  // Whether an error inside Receive or Send is swallowed: never, here.
  virtual bool AbsorbError(const std::exception& error);

 private:
  bool InterceptorAvailable();
  // SetConnected(false), which cannot fail (the destructor's half of it).
  void Disconnect() noexcept;
  std::unique_ptr<BlockStream> stream_;
  std::shared_ptr<IDataIntercept> interceptor_;
  bool interceptorTried_ = false;
};

}  // namespace morvex
