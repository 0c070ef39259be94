#include "remote/block_reader.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

namespace morvex {

namespace {

// The input buffer, and the first step of a block's data buffer: a request
// grows past it only as its bytes come in.
constexpr size_t kInputBuffer = 64 * 1024;

}  // namespace

TBlockHeader DecodeBlockHeader(const uint8_t* header) {
  TBlockHeader out;
  std::memcpy(&out.signature, header, 4);
  std::memcpy(&out.length, header + 4, 4);
  return out;
}

THeaderCheck CheckBlockHeader(const TBlockHeader& header, int64_t maxLength) {
  if (!IsValidSignature(header.signature)) return THeaderCheck::InvalidSignature;
  if (header.length < 0) return THeaderCheck::NegativeLength;
  if (header.length > maxLength) return THeaderCheck::TooLong;
  return THeaderCheck::Ok;
}

const char* ReadStatusText(TReadStatus status) {
  switch (status) {
    case TReadStatus::Ok:
      return "ok";
    case TReadStatus::Closed:
      return "closed by the client";
    case TReadStatus::Idle:
      return "idle time-out";
    case TReadStatus::Stalled:
      return "stalled inside a block (I/O time-out)";
    case TReadStatus::Truncated:
      return "closed inside a block";
    case TReadStatus::Invalid:
      return "invalid block signature";
    case TReadStatus::TooLarge:
      return "block larger than the request limit";
    case TReadStatus::Stopped:
      return "server stopping";
    case TReadStatus::Failed:
      return "socket error";
  }
  return "?";
}

TBlockReader::TBlockReader(SocketChannel& channel, int idleTimeoutSec, int ioTimeoutSec,
                           int64_t maxRequest)
    : channel_(channel),
      idleTimeoutSec_(idleTimeoutSec),
      ioTimeoutSec_(ioTimeoutSec),
      maxRequest_(maxRequest) {}

TReadStatus TBlockReader::Fill(SocketChannel::Clock::time_point deadline, bool between) {
  if (in_.empty()) in_.resize(kInputBuffer);
  // Between requests the next one has usually not arrived yet: wait first
  // rather than spend a read on finding nothing.
  bool wait = between;
  for (;;) {
    if (wait) {
      switch (channel_.WaitFor(POLLIN, deadline)) {
        case SocketChannel::Wait::Ready:
          break;
        case SocketChannel::Wait::Timeout:
          return between ? TReadStatus::Idle : TReadStatus::Stalled;
        case SocketChannel::Wait::Stopped:
          return TReadStatus::Stopped;
        case SocketChannel::Wait::Failed:
          return TReadStatus::Failed;
      }
    }
    wait = true;
    size_t got = 0;
    switch (channel_.Receive(in_.data(), in_.size(), got)) {
      case SocketChannel::Recv::Data:
        inPos_ = 0;
        inEnd_ = got;
        return TReadStatus::Ok;
      case SocketChannel::Recv::Closed:
        return between ? TReadStatus::Closed : TReadStatus::Truncated;
      case SocketChannel::Recv::Failed:
        return TReadStatus::Failed;
      case SocketChannel::Recv::Empty:
        break;
    }
  }
}

TReadStatus TBlockReader::ReadExact(uint8_t* data, size_t size,
                                    SocketChannel::Clock::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    if (inPos_ == inEnd_) {
      const TReadStatus status = Fill(deadline, false);
      if (status != TReadStatus::Ok) return status;
    }
    const size_t take = std::min(size - got, inEnd_ - inPos_);
    std::memcpy(data + got, in_.data() + inPos_, take);
    inPos_ += take;
    got += take;
  }
  return TReadStatus::Ok;
}

TReadStatus TBlockReader::ReadBlock(TBlockIn& block) {
  using Clock = SocketChannel::Clock;
  if (inPos_ == inEnd_) {
    const TReadStatus status = Fill(Clock::now() + std::chrono::seconds(idleTimeoutSec_), true);
    if (status != TReadStatus::Ok) return status;
  }
  // The block has begun: all of it must be in by this one deadline.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(ioTimeoutSec_);
  uint8_t header[kBlockHeaderSize];
  TReadStatus status = ReadExact(header, sizeof header, deadline);
  if (status != TReadStatus::Ok) return status;
  const TBlockHeader h = DecodeBlockHeader(header);
  block.signature = h.signature;
  block.length = h.length;
  block.data.clear();
  switch (CheckBlockHeader(h, maxRequest_)) {
    case THeaderCheck::Ok:
      break;
    case THeaderCheck::InvalidSignature:
      return TReadStatus::Invalid;
    case THeaderCheck::NegativeLength:
    case THeaderCheck::TooLong:
      return TReadStatus::TooLarge;
  }
  const size_t length = static_cast<size_t>(h.length);
  // Grown step by step as the data come, never ahead of them by more than
  // the step.
  size_t have = 0;
  while (have < length) {
    const size_t next = std::min(length, std::max(have * 2, kInputBuffer));
    block.data.resize(next);
    status = ReadExact(block.data.data() + have, next - have, deadline);
    if (status != TReadStatus::Ok) return status;
    have = next;
  }
  return TReadStatus::Ok;
}

}  // namespace morvex
