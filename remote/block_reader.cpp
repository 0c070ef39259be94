/*
 * Splits a stream of bytes into blocks, each a checked header followed by Length bytes of data.
 * BlockReader draws on a ByteSource through one input buffer, whose unread part lies between pos_
 * and end_ and may already hold the start of later blocks. ReadHeader comes first, then ReadData
 * or MoveData until exactly Length bytes are taken; ReadBlock does both. Data left unread would be
 * taken for the next header. StatusOf turns the source's results into statuses according to
 * whether a block had begun.
 */
#include "remote/block_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace morvex {

namespace {

// The same event reads differently by position: a close or time-out between blocks is an ordinary
// end, but inside a block it means the data are incomplete.
ReadStatus StatusOf(ByteSource::Got got, bool between) {
  switch (got) {
    case ByteSource::Got::Data:
      return ReadStatus::Ok;
    case ByteSource::Got::Closed:
      return between ? ReadStatus::Closed : ReadStatus::Truncated;
    case ByteSource::Got::Timeout:
      return between ? ReadStatus::Idle : ReadStatus::Stalled;
    case ByteSource::Got::Stopped:
      return ReadStatus::Stopped;
    case ByteSource::Got::Failed:
      return ReadStatus::Failed;
  }
  return ReadStatus::Failed;
}

}  // namespace

BlockHeader DecodeBlockHeader(const uint8_t* header) {
  BlockHeader out;
  // The bytes are taken in the machine's own order, and copied because the pointer need not be
  // aligned for an int32_t.
  std::memcpy(&out.signature, header, 4);
  std::memcpy(&out.length, header + 4, 4);
  return out;
}

HeaderCheck CheckBlockHeader(const BlockHeader& header, int64_t maxLength) {
  if (!IsValidSignature(header.signature)) return HeaderCheck::InvalidSignature;
  if (header.length < 0) return HeaderCheck::NegativeLength;
  // A length equal to the limit is still accepted.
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

// ---- sources ---------------------------------------------------------------------

ByteSource::Got ByteSource::MoveToFile(int /*fd*/, size_t /*count*/, size_t& got, int& fileError) {
  // Failed, rather than Data with nothing moved, keeps a caller that loops until its count is used
  // up from spinning.
  got = 0;
  fileError = 0;
  return Got::Failed;
}

int ByteSource::WriteToFile(int /*fd*/, const uint8_t* /*data*/, size_t /*size*/) {
  return ENOTSUP;
}

ByteSource::Got ChannelSource::Receive(uint8_t* data, size_t size, size_t& got, bool between) {
  got = 0;
  // Fixed once per call, so wake-ups that bring no data don't extend the wait. Inside a block it
  // is the deadline set by BlockBegun, which therefore has to run first.
  const SocketChannel::Clock::time_point deadline =
      between ? SocketChannel::Clock::now() + std::chrono::seconds(idleTimeoutSec_)
              : blockDeadline_;
  // Between requests the next one has usually not arrived yet: wait first
  // rather than spend a read on finding nothing.
  bool wait = between;
  for (;;) {
    if (wait) {
      switch (channel_.WaitFor(SocketChannel::kReadable, deadline)) {
        case SocketChannel::Wait::Ready:
          break;
        case SocketChannel::Wait::Timeout:
          return Got::Timeout;
        case SocketChannel::Wait::Stopped:
          return Got::Stopped;
        case SocketChannel::Wait::Failed:
          return Got::Failed;
      }
    }
    // Inside a block the first pass reads without waiting, so bytes already here are taken even
    // past the deadline; after an empty read each pass waits.
    wait = true;
    switch (channel_.Receive(data, size, got)) {
      case SocketChannel::Recv::Data:
        return Got::Data;
      case SocketChannel::Recv::Closed:
        return Got::Closed;
      case SocketChannel::Recv::Failed:
        return Got::Failed;
      case SocketChannel::Recv::Empty:
        break;
    }
  }
}

void ChannelSource::BlockBegun() {
  // The block has begun: all of it must be in by this one deadline.
  blockDeadline_ = SocketChannel::Clock::now() + std::chrono::seconds(ioTimeoutSec_);
}

size_t ChannelSource::ReceiveWaiting(uint8_t* data, size_t size) {
  size_t got = 0;
  return channel_.Receive(data, size, got) == SocketChannel::Recv::Data ? got : 0;
}

// ---- reader ----------------------------------------------------------------------

BlockReader::BlockReader(ByteSource& source, int64_t maxLength, size_t bufferSize)
    : source_(source), maxLength_(maxLength), bufferSize_(std::max<size_t>(bufferSize, 16)) {}

// Overwrites the buffer from its start, so call it only when Buffered() is 0. On failure pos_ and
// end_ keep their values and the buffer still counts as empty.
ReadStatus BlockReader::Fill(bool between) {
  if (in_.empty()) in_.resize(bufferSize_);
  size_t got = 0;
  const ByteSource::Got result = source_.Receive(in_.data(), in_.size(), got, between);
  if (result != ByteSource::Got::Data) return StatusOf(result, between);
  pos_ = 0;
  end_ = got;
  return ReadStatus::Ok;
}

// With a 65536-byte buffer holding 20 bytes and a count of 100000, the 20 are copied first and the
// other 99980 are received in place; if 60000 arrive, the last 39980 go through Fill. On failure
// the target may be partly written.
ReadStatus BlockReader::ReadData(uint8_t* target, size_t count) {
  const size_t buffered = std::min(count, Buffered());
  if (buffered > 0) {
    std::memcpy(target, in_.data() + pos_, buffered);
    pos_ += buffered;
    target += buffered;
    count -= buffered;
  }
  while (count > 0) {
    if (count >= bufferSize_) {
      // Large data are received in place.
      size_t got = 0;
      const ByteSource::Got result = source_.Receive(target, count, got, false);
      if (result != ByteSource::Got::Data) return StatusOf(result, false);
      target += got;
      count -= got;
      continue;
    }
    const ReadStatus status = Fill(false);
    if (status != ReadStatus::Ok) return status;
    const size_t take = std::min(count, Buffered());
    std::memcpy(target, in_.data() + pos_, take);
    pos_ += take;
    target += take;
    count -= take;
  }
  return ReadStatus::Ok;
}

ReadStatus BlockReader::MoveData(int fd, size_t count, size_t& moved, int& fileError) {
  moved = 0;
  fileError = 0;
  if (count == 0) return ReadStatus::Ok;
  if (Buffered() > 0) {
    // What came with the header goes first, as it is.
    moved = std::min(count, Buffered());
    // A write error still returns Ok, with fileError set, and the bytes count as consumed, so the
    // position in the stream stays right. This call may move less than count.
    fileError = source_.WriteToFile(fd, in_.data() + pos_, moved);
    pos_ += moved;
    return ReadStatus::Ok;
  }
  return StatusOf(source_.MoveToFile(fd, count, moved, fileError), false);
}

ReadStatus BlockReader::ReadHeader(BlockHeader& header) {
  header = BlockHeader{};
  if (Buffered() == 0) {
    const ReadStatus status = Fill(true);
    if (status != ReadStatus::Ok) return status;
  }
  // Leftover bytes in the buffer already belong to this block, so the idle wait above is skipped
  // for them. The block's time starts here, before ReadData can wait for the rest of the header.
  source_.BlockBegun();
  uint8_t bytes[kBlockHeaderSize];
  const ReadStatus status = ReadData(bytes, sizeof bytes);
  if (status != ReadStatus::Ok) return status;
  header = DecodeBlockHeader(bytes);
  switch (CheckBlockHeader(header, maxLength_)) {
    case HeaderCheck::Ok:
      return ReadStatus::Ok;
    case HeaderCheck::InvalidSignature:
      return ReadStatus::Invalid;
    case HeaderCheck::NegativeLength:
    case HeaderCheck::TooLong:
      return ReadStatus::TooLarge;
  }
  return ReadStatus::Invalid;
}

ReadStatus BlockReader::ReadBlock(BlockIn& block) {
  BlockHeader header;
  ReadStatus status = ReadHeader(header);
  block.signature = header.signature;
  block.length = header.length;
  block.data.clear();
  if (status != ReadStatus::Ok) return status;
  const size_t length = static_cast<size_t>(header.length);
  // Grown step by step as the data come, never ahead of them by more than
  // the step.
  size_t have = 0;
  while (have < length) {
    // For a length of 200000 and a 65536-byte buffer the sizes are 65536, 131072 and 200000. If a
    // read fails, data keeps the size of the current step, which can exceed what arrived.
    const size_t next = std::min(length, std::max(have * 2, bufferSize_));
    block.data.resize(next);
    status = ReadData(block.data.data() + have, next - have);
    if (status != ReadStatus::Ok) return status;
    have = next;
  }
  return ReadStatus::Ok;
}

bool BlockReader::DropWaiting(size_t limit) {
  size_t dropped = Buffered();
  // Emptied before in_ is reused below, so dropped bytes never show up as buffered.
  Reset();
  if (in_.empty()) in_.resize(bufferSize_);
  // Reaching the limit exactly allows one more receive: with a limit of 100 and 100 dropped,
  // finding nothing returns true, and one more byte returns false.
  while (dropped <= limit) {
    const size_t n = source_.ReceiveWaiting(in_.data(), in_.size());
    if (n == 0) return true;
    dropped += n;
  }
  return false;
}

}  // namespace morvex
