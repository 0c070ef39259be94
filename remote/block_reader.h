// Reading blocks off a connection: the one reader of both roles. The header
// rule is written once here: CheckBlockHeader says whether eight bytes are a
// block's header and whether its Length can be accepted, and BlockReader,
// which every block of the client's stream and of the server's sessions
// passes through, asks it. What differs between the roles is how long a wait
// may last, and that belongs to the ByteSource below the reader:
//
// - ChannelSource is the server's, on a non-blocking SocketChannel. Between
//   requests a client may stay silent for the idle time-out; once a block has
//   begun the whole of it (header and data) has to arrive within one I/O
//   time-out, however the peer spreads its bytes, so a client dripping a byte
//   at a time holds its connection no longer than one honest slow one.
// - The client's source (remote/transport.cpp) bounds every wait by its read
//   time-out and can move a large data area into a file without copying it.
//
// ReadBlock grows a block's data buffer as bytes arrive, so a header's word
// alone never makes the reader allocate. One thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket_channel.h"
#include "remote/protocol.h"

namespace morvex {

enum class HeaderCheck {
  Ok,
  InvalidSignature,  // not a block's signature
  NegativeLength,
  TooLong,  // Length above the reader's limit
};

struct BlockHeader {
  int32_t signature = 0;
  int32_t length = 0;
};

[[nodiscard]] BlockHeader DecodeBlockHeader(const uint8_t* header);
[[nodiscard]] HeaderCheck CheckBlockHeader(const BlockHeader& header, int64_t maxLength);

enum class ReadStatus {
  Ok,         // a complete block
  Closed,     // the peer closed between blocks
  Idle,       // nothing arrived within the idle time-out
  Stalled,    // a block began but did not complete within the I/O time-out
  Truncated,  // the peer closed inside a block
  Invalid,    // the header's signature is not a block's
  TooLarge,   // the header announces more than the request limit (or < 0)
  Stopped,    // the server is shutting down
  Failed,     // a socket error
};

[[nodiscard]] const char* ReadStatusText(ReadStatus status);

// Where a reader's bytes come from.
class ByteSource {
 public:
  enum class Got { Data, Closed, Timeout, Stopped, Failed };
  virtual ~ByteSource() = default;

  // Receives up to `size` bytes (at least one for Data), waiting as long as
  // the role allows; `between`: no block has begun yet.
  [[nodiscard]] virtual Got Receive(uint8_t* data, size_t size, size_t& got, bool between) = 0;
  // The first byte of a block is in.
  virtual void BlockBegun() {}
  // Receives what is already waiting, never waiting: 0 when nothing is (or
  // the peer has closed, or the connection failed).
  [[nodiscard]] virtual size_t ReceiveWaiting(uint8_t* data, size_t size) = 0;

  // Whether the two calls below work.
  [[nodiscard]] virtual bool MovesToFile() { return false; }
  // Moves up to `count` bytes into the file `fd` at its offset without their
  // passing through this process, waiting as Receive does inside a block;
  // `got` counts the bytes taken from the connection. A write failure of
  // the file is Data with `fileError` set (the bytes taken are lost).
  [[nodiscard]] virtual Got MoveToFile(int fd, size_t count, size_t& got, int& fileError);
  // Writes bytes received earlier to the file: 0 or the error.
  [[nodiscard]] virtual int WriteToFile(int fd, const uint8_t* data, size_t size);
};

// The server's source: waits end at a deadline or when the server stops.
class ChannelSource : public ByteSource {
 public:
  // The channel is not owned and must outlive the source.
  ChannelSource(SocketChannel& channel, int idleTimeoutSec, int ioTimeoutSec)
      : channel_(channel), idleTimeoutSec_(idleTimeoutSec), ioTimeoutSec_(ioTimeoutSec) {}

  Got Receive(uint8_t* data, size_t size, size_t& got, bool between) override;
  void BlockBegun() override;
  size_t ReceiveWaiting(uint8_t* data, size_t size) override;

 private:
  SocketChannel& channel_;
  int idleTimeoutSec_;
  int ioTimeoutSec_;
  SocketChannel::Clock::time_point blockDeadline_{};
};

// The server's input buffer, and the first step of a request's data buffer:
// requests are small and usually arrive whole, so one read takes the header
// and the data together, and often the next request as well.
constexpr size_t kRequestBufferSize = 64 * 1024;

struct BlockIn {
  int32_t signature = 0;
  int32_t length = 0;
  std::vector<uint8_t> data;
};

class BlockReader {
 public:
  // The source is not owned and must outlive the reader. Reads of at least
  // `bufferSize` bytes go straight to their target; shorter ones go through
  // an input buffer of that size (allocated at the first read), which takes
  // whatever else is waiting, often the next blocks, in the same receive.
  BlockReader(ByteSource& source, int64_t maxLength, size_t bufferSize);

  void SetMaxLength(int64_t bytes) { maxLength_ = bytes; }

  // The next block's header, checked. For Invalid and TooLarge, `header`
  // holds what was refused.
  [[nodiscard]] ReadStatus ReadHeader(BlockHeader& header);
  // Exactly `count` more bytes of the block's data.
  [[nodiscard]] ReadStatus ReadData(uint8_t* target, size_t count);
  // Up to `count` more bytes of the block's data into the file `fd` (the
  // source must move to files); `moved` counts the bytes taken, `fileError`
  // says when the file did not take them.
  [[nodiscard]] ReadStatus MoveData(int fd, size_t count, size_t& moved, int& fileError);
  // A whole block, its data buffer grown as they arrive. For Invalid and
  // TooLarge, block carries the header that was refused.
  [[nodiscard]] ReadStatus ReadBlock(BlockIn& block);

  // Bytes received ahead of what has been read.
  [[nodiscard]] size_t Buffered() const { return end_ - pos_; }
  // Drops what is buffered and what is already waiting, never waiting;
  // false when more than `limit` bytes came (the rest is left).
  [[nodiscard]] bool DropWaiting(size_t limit);
  // Forgets what is buffered (the connection is gone).
  void Reset() { pos_ = end_ = 0; }

 private:
  // Refills the empty input buffer with at least one byte.
  ReadStatus Fill(bool between);

  ByteSource& source_;
  int64_t maxLength_;
  size_t bufferSize_;
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace morvex
