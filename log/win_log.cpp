/*
 * Delivers log records to a receiver looked up by name and adopts the mask it may answer with.
 * Write goes through IsEnabled, which tests the mask and, when no link is open, may search for
 * one; a refused or failed exchange closes the link, so a later call searches again.
 */
#include "log/win_log.h"

#include "log/debug_window_format.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace morvex {

TWinLog::TWinLog(std::string windowName) : windowName_(std::move(windowName)) {}

TWinLog::~TWinLog() = default;

bool TWinLog::IsEnabled(int32_t level) {
  if (!TCustomLog::IsEnabled(level)) return false;
  if (!receiver_.IsOpen()) {
    // Clearing the low 8 bits numbers the slot: ticks 1000 and 1020 both give 768, so the second
    // does not search, while 1024 does.
    const uint32_t slot = GetTickCount() & 0xFFFFFF00u;
    if (slot != lastSearch_) {
      receiver_ = DebugWindowLink::Find(windowName_);
      lastSearch_ = slot;
    }
  }
  return receiver_.IsOpen();
}

bool TWinLog::Write(TLogRecord* record) {
  if (record == nullptr || !IsEnabled(record->Level)) return false;
  try {
    // The values go into the caller's record, so it keeps this thread and time after the call.
    if (record->ThreadId == 0) {
      record->ThreadId = GetCurrentThreadId();
      record->ProcessId = GetCurrentProcessId();
      record->Time = Now();
    }
    const std::vector<uint8_t> message = EncodeDebugMessage(*record);
    const std::optional<int32_t> reply = receiver_.Exchange(message, kDebugReplyTimeoutMs);
    // A receiver that is gone, hangs or answers garbage is treated like one
    // that refused: forgotten, and searched for again later.
    if (!reply) {
      receiver_.Close();
      return false;
    }
    const int32_t answer = *reply;
    if (answer == 0) {
      receiver_.Close();
      return false;
    }
    if (answer != 1) SetMask(answer);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace morvex
