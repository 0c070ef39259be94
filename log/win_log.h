// TWinLog: the debug-viewer sink. The receiver is found by a name (by
// default "TDebugWindow"; platform/debug_window.h says what it is on each
// platform). The sink looks for it when a record with an enabled level is
// written and no receiver is known, at most once per 256-ms slot of the tick
// count, so writing while nobody listens stays cheap. Each record goes out
// as one message (log/debug_window_format.h) and the sink waits for the
// 4-byte answer (at most kDebugReplyTimeoutMs; a receiver that does not
// answer in time is forgotten like one that answered 0).
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "log/custom_log.h"
#include "platform/debug_window.h"

namespace morvex {

inline constexpr int kDebugReplyTimeoutMs = 5000;

class TWinLog : public TCustomLog {
 public:
  explicit TWinLog(std::string windowName);
  ~TWinLog() override;

  // Fills ThreadId, ProcessId and Time in `record` when ThreadId is 0, sends
  // it and reads the reply. False when nothing was sent, the receiver refused
  // (it is forgotten) or the exchange failed.
  bool Write(TLogRecord* record) override;
  // The mask test, and a receiver known or found now.
  bool IsEnabled(int32_t level) override;

  [[nodiscard]] bool HasReceiver() const { return receiver_.IsOpen(); }
  [[nodiscard]] const std::string& WindowName() const { return windowName_; }
  [[nodiscard]] uint32_t LastSearch() const { return lastSearch_; }

 private:
  std::string windowName_;
  DebugWindowLink receiver_;
  uint32_t lastSearch_ = 0;
};

}  // namespace morvex
