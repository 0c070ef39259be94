// ConsoleFront: the front of command mode without a display. It writes task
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
// front does not see the program's state).
//
// As an IChangeReport it follows a change list being applied: on a terminal
// the progress line then shows the changes done of the total, the bytes
// done of the total, the rate and the time left. With `quiet` only errors
// (nfError) reach the terminal. With a JSON stream every change record and
// the summary go there as JSON lines (docs/json.md). Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text_utils.h"
#include "front/change_report.h"
#include "front/default_front.h"
#include "front/json_lines.h"
#include "platform/console_text.h"

namespace morvex {

// The least time between two progress texts shown, in ticks (ms).
inline constexpr uint32_t kConsoleProgressIntervalMs = 250;

class ConsoleFront : public TDefAppFront, public IChangeReport {
 public:
  // Standard error and standard input; terminal when both are terminals.
  explicit ConsoleFront(bool silentMode);
  // Explicit text streams (tests, redirected output). `terminal`: whether
  // `out` is a terminal of `columns` columns and `in` reads from it.
  ConsoleFront(bool silentMode, TextOutput& out, TextInput& in, bool terminal, int columns = 80);
  ~ConsoleFront() override;

  bool Request(const std::string& caption, const std::string& text) override;
  void Notify(const std::string& text, int32_t flags) override;
  // Remembers the position for the progress line ("[position+1/maximum+1]").
  void Progress(int32_t position, int32_t maximum) override;

  [[nodiscard]] bool SilentMode() const { return silentMode_; }
  void SetSilentMode(bool silentMode) { silentMode_ = silentMode; }

  // `quiet`: errors only on the terminal. `json` (may be null; must outlive
  // the front): where the JSON lines go, tagged with `command`.
  void SetOutput(bool quiet, TextOutput* json, std::string command, bool dryRun);

  void ChangesStarting(int32_t count, int64_t bytes) override;
  void ChangeFinished(const ChangeRecord& change) override;
  void RunFinished(const RunSummary& summary) override;
  [[nodiscard]] const RunCounts& Counts() const { return counts_; }

 private:
  // "1.2 MiB of 40.0 MiB, 3.4 MiB/s, 0:12 left" for the changes so far.
  [[nodiscard]] std::string ApplyProgressText() const;
  void WriteLine(const std::string& line);
  // `keep`: drawn again under every lasting line until the task or step
  // ends (the progress of applying changes, each of which writes a line).
  void ShowProgressLine(const std::string& text, bool keep = false);
  void ClearProgressLine();
  [[nodiscard]] bool ProgressDue();

  bool silentMode_;
  TextOutput& out_;
  TextInput& in_;
  bool terminal_;
  int columns_;
  bool progressLineShown_ = false;
  uint32_t lastProgressTick_ = 0;
  bool anyProgressShown_ = false;
  int32_t position_ = -1;
  int32_t maximum_ = -1;
  uint32_t phaseStartTick_ = 0;  // when position 0 of the current range came
  std::string shownProgress_;    // the progress line on screen, redrawn under new lines

  bool quiet_ = false;
  TextOutput* json_ = nullptr;
  std::string command_;
  bool dryRun_ = false;
  RunCounts counts_;
  int32_t applyTotal_ = 0;
  int64_t applyBytes_ = -1;
  int32_t applyDone_ = 0;
  int64_t applyBytesDone_ = 0;
  uint32_t applyStartTick_ = 0;
};

// "999 B", "1.5 KiB", "12.0 MiB": binary units, one decimal, a "." whatever
// the locale.
[[nodiscard]] std::string FormatBytes(int64_t bytes);
// "0:07", "12:34", "1:02:03".
[[nodiscard]] std::string FormatDuration(int64_t seconds);

}  // namespace morvex
