/*
 * Converts log records to and from a flat byte message with explicit shifts, so the layout depends
 * on neither the host's byte order nor struct padding. Encoding fills a fixed header and appends
 * the source and text bytes; decoding reads the same header offsets back and copies the strings
 * only after both ranges have been checked against the payload. The reply encoder builds the
 * receiver's short answer. Nothing is kept between calls.
 */
#include "log/debug_window_format.h"

#include <bit>
#include <cstring>

namespace morvex {

namespace {

void Put32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void Put64(std::vector<uint8_t>& out, size_t offset, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t Get32(std::span<const uint8_t> in, size_t offset) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(in[offset + i]) << (8 * i);
  return value;
}

uint64_t Get64(std::span<const uint8_t> in, size_t offset) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(in[offset + i]) << (8 * i);
  return value;
}

// A length of -5 or a null pointer gives 0 here, and the buffer size, the header lengths and the
// copies all use this result, so they cannot disagree.
size_t UsableLength(int32_t length, const char* text) {
  return (length > 0 && text != nullptr) ? static_cast<size_t>(length) : 0;
}

}  // namespace

std::vector<uint8_t> EncodeDebugMessage(const TLogRecord& record) {
  const size_t sourceLen = UsableLength(record.SourceLen, record.Source);
  const size_t textLen = UsableLength(record.TextLen, record.Text);
  // Put32 and Put64 index without growing the vector, so it needs its full size first: a 3-byte
  // source and a 5-byte text make 44 + 3 + 5 = 52 bytes.
  std::vector<uint8_t> out(kDebugRecordSize + sourceLen + textLen, 0);
  Put32(out, kDebugThreadIdOffset, record.ThreadId);
  Put32(out, kDebugProcessIdOffset, record.ProcessId);
  Put64(out, kDebugTimeOffset, std::bit_cast<uint64_t>(record.Time));
  std::memcpy(out.data() + kDebugReservedOffset, record.Reserved, sizeof record.Reserved);
  Put32(out, kDebugSourceLenOffset, static_cast<uint32_t>(sourceLen));
  Put32(out, kDebugSourceOffset, 0);
  Put32(out, kDebugTextLenOffset, static_cast<uint32_t>(textLen));
  // Offsets count from the end of the header, so the text starts where the source ends: after a
  // 3-byte source its offset is 3, byte 47 of the message.
  Put32(out, kDebugTextOffset, static_cast<uint32_t>(sourceLen));
  Put32(out, kDebugLevelOffset, static_cast<uint32_t>(record.Level));
  if (sourceLen > 0) std::memcpy(out.data() + kDebugRecordSize, record.Source, sourceLen);
  if (textLen > 0) std::memcpy(out.data() + kDebugRecordSize + sourceLen, record.Text, textLen);
  return out;
}

std::optional<DebugMessage> DecodeDebugMessage(std::span<const uint8_t> message) {
  if (message.size() < kDebugRecordSize) return std::nullopt;
  DebugMessage decoded;
  decoded.ThreadId = Get32(message, kDebugThreadIdOffset);
  decoded.ProcessId = Get32(message, kDebugProcessIdOffset);
  decoded.Time = std::bit_cast<double>(Get64(message, kDebugTimeOffset));
  decoded.SourceLen = static_cast<int32_t>(Get32(message, kDebugSourceLenOffset));
  decoded.SourceOffset = static_cast<int32_t>(Get32(message, kDebugSourceOffset));
  decoded.TextLen = static_cast<int32_t>(Get32(message, kDebugTextLenOffset));
  decoded.TextOffset = static_cast<int32_t>(Get32(message, kDebugTextOffset));
  decoded.Level = static_cast<int32_t>(Get32(message, kDebugLevelOffset));
  const size_t payload = message.size() - kDebugRecordSize;
  // Negative values are rejected before the casts, because offset -1 with length 1 would wrap to 0
  // and pass. Adding in 64 bits keeps two large int32 values from overflowing.
  const auto fits = [payload](int32_t offset, int32_t length) {
    return offset >= 0 && length >= 0 &&
           static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) <= payload;
  };
  if (!fits(decoded.SourceOffset, decoded.SourceLen) ||
      !fits(decoded.TextOffset, decoded.TextLen)) {
    return std::nullopt;
  }
  const auto* base = reinterpret_cast<const char*>(message.data() + kDebugRecordSize);
  // Explicit lengths are used because the payload has no terminators; zero bytes inside a string
  // are kept.
  decoded.Source.assign(base + decoded.SourceOffset, static_cast<size_t>(decoded.SourceLen));
  decoded.Text.assign(base + decoded.TextOffset, static_cast<size_t>(decoded.TextLen));
  return decoded;
}

std::vector<uint8_t> EncodeDebugReply(int32_t reply) {
  std::vector<uint8_t> out(kDebugReplySize);
  Put32(out, 0, static_cast<uint32_t>(reply));
  return out;
}

}  // namespace morvex
