// The message the debug-viewer sink sends for one record: the 44-byte record
// copy, little-endian, with the two text addresses replaced by offsets
// counted from byte 44, then the source bytes, then the text bytes, no
// terminators. The receiver answers each message with a 4-byte little-endian
// value: 0 = not taken (the sink forgets the receiver), 1 = taken, anything
// else = taken, and the value becomes the sink's new mask. Pure codec, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "log/ovlog_plugin.h"

namespace morvex {

inline constexpr size_t kDebugRecordSize = 44;
inline constexpr size_t kDebugThreadIdOffset = 0;
inline constexpr size_t kDebugProcessIdOffset = 4;
inline constexpr size_t kDebugTimeOffset = 8;
inline constexpr size_t kDebugReservedOffset = 16;
inline constexpr size_t kDebugSourceLenOffset = 24;
inline constexpr size_t kDebugSourceOffset = 28;
inline constexpr size_t kDebugTextLenOffset = 32;
inline constexpr size_t kDebugTextOffset = 36;
inline constexpr size_t kDebugLevelOffset = 40;
inline constexpr size_t kDebugReplySize = 4;
static_assert(kDebugLevelOffset + 4 == kDebugRecordSize);

// The message for `record`. A negative length, or a null text pointer, counts
// as 0 bytes.
[[nodiscard]] std::vector<uint8_t> EncodeDebugMessage(const TLogRecord& record);

// A message read back (for receivers and tests).
struct DebugMessage {
  uint32_t ThreadId = 0;
  uint32_t ProcessId = 0;
  double Time = 0;
  int32_t SourceLen = 0;
  int32_t SourceOffset = 0;
  int32_t TextLen = 0;
  int32_t TextOffset = 0;
  int32_t Level = 0;
  std::string Source;
  std::string Text;
};
// nullopt when the message is shorter than its header or its lengths and
// offsets point outside it.
[[nodiscard]] std::optional<DebugMessage> DecodeDebugMessage(std::span<const uint8_t> message);

[[nodiscard]] std::vector<uint8_t> EncodeDebugReply(int32_t reply);

}  // namespace morvex
