// TConsoleFront: the front of command mode without a display. It writes task
// titles, steps, messages and log lines to standard error and shows per-file
// progress: on a terminal as one progress line that is rewritten in place (at
// most every 250 ms), otherwise as plain lines, where file-read progress
// (nfFileProgress) is thinned to one line per 250 ms and the results of file
// operations (nfProgress) are all written. Everything also goes to the
// application log exactly as the default front writes it.
//
// Questions: answered yes without asking in silent mode; otherwise asked on
// the terminal (the text, then the caption as a yes/no question); with no
// terminal to ask on, the answer is no, so nothing is changed unconfirmed.
//
// The silent switch is the program's SilentMode, handed in by the caller (the
// front does not see the program's state). Main thread only.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "front/default_front.h"

namespace morvex {

// The least time between two progress texts shown, in ticks (ms).
inline constexpr uint32_t kConsoleProgressIntervalMs = 250;

// Text as it may go to a terminal: every control character but line feed and
// tab (C0, DEL, and the C1 range U+0080..U+009F) becomes "?". Names and
// messages can come from a master or a server someone else runs; an escape
// sequence in them must not reach the terminal.
[[nodiscard]] std::string ReplaceControlChars(std::string_view text);

class TConsoleFront : public TDefAppFront {
 public:
  // Standard error and standard input; terminal when both are terminals.
  explicit TConsoleFront(bool silentMode);
  // Explicit streams (tests, redirected output). `terminal`: whether `out`
  // is a terminal of `columns` columns and `in` reads from it.
  TConsoleFront(bool silentMode, std::ostream& out, std::istream& in, bool terminal,
                int columns = 80);
  ~TConsoleFront() override;

  bool Request(const std::string& caption, const std::string& text) override;
  void Notify(const std::string& text, int32_t flags) override;
  // Remembers the position for the progress line ("[position+1/maximum+1]").
  void Progress(int32_t position, int32_t maximum) override;

  [[nodiscard]] bool SilentMode() const { return silentMode_; }
  void SetSilentMode(bool silentMode) { silentMode_ = silentMode; }

 private:
  void WriteLine(const std::string& line);
  void ShowProgressLine(const std::string& text);
  void ClearProgressLine();
  [[nodiscard]] bool ProgressDue();

  bool silentMode_;
  std::ostream& out_;
  std::istream& in_;
  bool terminal_;
  int columns_;
  bool progressLineShown_ = false;
  uint32_t lastProgressTick_ = 0;
  bool anyProgressShown_ = false;
  int32_t position_ = -1;
  int32_t maximum_ = -1;
};

}  // namespace morvex
