#include "remote/block_reader.h"

#include <algorithm>
#include <cstring>

namespace morvex {

namespace {

// The input buffer, and the first step of a block's data buffer: a request
// grows past it only as its bytes come in.
constexpr size_t kInputBuffer = 64 * 1024;

}  // namespace

BlockHeader DecodeBlockHeader(const uint8_t* header) {
  BlockHeader out;
  std::memcpy(&out.signature, header, 4);
  std::memcpy(&out.length, header + 4, 4);
  return out;
}

HeaderCheck CheckBlockHeader(const BlockHeader& header, int64_t maxLength) {
  if (!IsValidSignature(header.signature)) return HeaderCheck::InvalidSignature;
  if (header.length < 0) return HeaderCheck::NegativeLength;
  if (header.length > maxLength) return HeaderCheck::TooLong;
  return HeaderCheck::Ok;
}

const char* ReadStatusText(ReadStatus status) {
  switch (status) {
    case ReadStatus::Ok:
      return "ok";
    case ReadStatus::Closed:
      return "closed by the client";
    case ReadStatus::Idle:
      return "idle time-out";
    case ReadStatus::Stalled:
      return "stalled inside a block (I/O time-out)";
    case ReadStatus::Truncated:
      return "closed inside a block";
    case ReadStatus::Invalid:
      return "invalid block signature";
    case ReadStatus::TooLarge:
      return "block larger than the request limit";
    case ReadStatus::Stopped:
      return "server stopping";
    case ReadStatus::Failed:
      return "socket error";
  }
  return "?";
}

BlockReader::BlockReader(SocketChannel& channel, int idleTimeoutSec, int ioTimeoutSec,
                         int64_t maxRequest)
    : channel_(channel),
      idleTimeoutSec_(idleTimeoutSec),
      ioTimeoutSec_(ioTimeoutSec),
      maxRequest_(maxRequest) {}

ReadStatus BlockReader::Fill(SocketChannel::Clock::time_point deadline, bool between) {
  if (in_.empty()) in_.resize(kInputBuffer);
  // Between requests the next one has usually not arrived yet: wait first
  // rather than spend a read on finding nothing.
  bool wait = between;
  for (;;) {
    if (wait) {
      switch (channel_.WaitFor(SocketChannel::kReadable, deadline)) {
        case SocketChannel::Wait::Ready:
          break;
        case SocketChannel::Wait::Timeout:
          return between ? ReadStatus::Idle : ReadStatus::Stalled;
        case SocketChannel::Wait::Stopped:
          return ReadStatus::Stopped;
        case SocketChannel::Wait::Failed:
          return ReadStatus::Failed;
      }
    }
    wait = true;
    size_t got = 0;
    switch (channel_.Receive(in_.data(), in_.size(), got)) {
      case SocketChannel::Recv::Data:
        inPos_ = 0;
        inEnd_ = got;
        return ReadStatus::Ok;
      case SocketChannel::Recv::Closed:
        return between ? ReadStatus::Closed : ReadStatus::Truncated;
      case SocketChannel::Recv::Failed:
        return ReadStatus::Failed;
      case SocketChannel::Recv::Empty:
        break;
    }
  }
}

ReadStatus BlockReader::ReadExact(uint8_t* data, size_t size,
                                  SocketChannel::Clock::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    if (inPos_ == inEnd_) {
      const ReadStatus status = Fill(deadline, false);
      if (status != ReadStatus::Ok) return status;
    }
    const size_t take = std::min(size - got, inEnd_ - inPos_);
    std::memcpy(data + got, in_.data() + inPos_, take);
    inPos_ += take;
    got += take;
  }
  return ReadStatus::Ok;
}

ReadStatus BlockReader::ReadBlock(BlockIn& block) {
  using Clock = SocketChannel::Clock;
  if (inPos_ == inEnd_) {
    const ReadStatus status = Fill(Clock::now() + std::chrono::seconds(idleTimeoutSec_), true);
    if (status != ReadStatus::Ok) return status;
  }
  // The block has begun: all of it must be in by this one deadline.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(ioTimeoutSec_);
  uint8_t header[kBlockHeaderSize];
  ReadStatus status = ReadExact(header, sizeof header, deadline);
  if (status != ReadStatus::Ok) return status;
  const BlockHeader h = DecodeBlockHeader(header);
  block.signature = h.signature;
  block.length = h.length;
  block.data.clear();
  switch (CheckBlockHeader(h, maxRequest_)) {
    case HeaderCheck::Ok:
      break;
    case HeaderCheck::InvalidSignature:
      return ReadStatus::Invalid;
    case HeaderCheck::NegativeLength:
    case HeaderCheck::TooLong:
      return ReadStatus::TooLarge;
  }
  const size_t length = static_cast<size_t>(h.length);
  // Grown step by step as the data come, never ahead of them by more than
  // the step.
  size_t have = 0;
  while (have < length) {
    const size_t next = std::min(length, std::max(have * 2, kInputBuffer));
    block.data.resize(next);
    status = ReadExact(block.data.data() + have, next - have, deadline);
    if (status != ReadStatus::Ok) return status;
    have = next;
  }
  return ReadStatus::Ok;
}

}  // namespace morvex
