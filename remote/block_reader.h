// Reading blocks off a connection. The header rule is written once here and
// applied by both roles: CheckBlockHeader says whether eight bytes are a
// block's header and whether its Length can be accepted, and the client's
// block stream and the server's BlockReader both ask it.
//
// BlockReader is the server's side: it reads whole request blocks from a
// non-blocking SocketChannel. Between requests a client may stay silent for
// the idle time-out; once a block has begun the whole of it (header and
// data) has to arrive within one I/O time-out, however the peer spreads its
// bytes, so a client dripping a byte at a time holds its connection no
// longer than one honest slow one. The data buffer grows as bytes arrive,
// so a header's word alone never makes the server allocate. One thread.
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

struct BlockIn {
  int32_t signature = 0;
  int32_t length = 0;
  std::vector<uint8_t> data;
};

class BlockReader {
 public:
  // The channel is not owned and must outlive the reader.
  BlockReader(SocketChannel& channel, int idleTimeoutSec, int ioTimeoutSec, int64_t maxRequest);

  // For Invalid and TooLarge, block carries the header that was refused.
  [[nodiscard]] ReadStatus ReadBlock(BlockIn& block);

 private:
  // Makes at least one more byte available in the input buffer, waiting up
  // to the deadline.
  ReadStatus Fill(SocketChannel::Clock::time_point deadline, bool between);
  ReadStatus ReadExact(uint8_t* data, size_t size, SocketChannel::Clock::time_point deadline);

  SocketChannel& channel_;
  int idleTimeoutSec_;
  int ioTimeoutSec_;
  int64_t maxRequest_;
  // Requests are small and usually arrive whole: one read takes the header
  // and the data together, and often the next request as well.
  std::vector<uint8_t> in_;
  size_t inPos_ = 0;
  size_t inEnd_ = 0;
};

}  // namespace morvex
