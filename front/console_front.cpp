/*
 * Shows the engine's messages, questions and progress as text, and writes changes and the final
 * summary as JSON lines when an output for them is set. Notify and ChangeFinished feed two kinds
 * of output: lasting lines through WriteLine, and one line redrawn in place through
 * ShowProgressLine. The two share progressLineShown_, which says a progress line is on screen, and
 * shownProgress_, its text when it must reappear below later lines. ProgressDue limits how often
 * either source of progress is shown. Messages are also passed on to TDefAppFront, even those kept
 * off the screen.
 */
#include "front/console_front.h"

#include "base/translate.h"
#include "platform/clock.h"
#include "platform/terminal.h"

namespace morvex {

namespace {

// UTF-8 bytes after the first of a character have the form 10xxxxxx; counting the others counts
// characters.
bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

size_t CodePoints(const std::string& text) {
  size_t count = 0;
  for (const char c : text) {
    if (!IsContinuationByte(c)) ++count;
  }
  return count;
}

// The last `keep` code points of `text`.
std::string Tail(const std::string& text, size_t keep) {
  // Walks back from the end and stops on a lead byte, so a character is never cut in half. The
  // last 1 of "да" steps over one continuation byte and returns the two bytes of "а". A `keep`
  // beyond the length returns the whole text.
  size_t start = text.size();
  size_t kept = 0;
  while (start > 0 && kept < keep) {
    --start;
    if (!IsContinuationByte(text[start])) ++kept;
  }
  return text.substr(start);
}

// Answers that mean yes, in the program's languages.
bool IsYes(std::string answer) {
  while (!answer.empty() &&
         (answer.back() == ' ' || answer.back() == '\r' || answer.back() == '\t')) {
    answer.pop_back();
  }
  size_t first = answer.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  answer = answer.substr(first);
  // Lowers ASCII letters only, which is why the Cyrillic answers are listed in their capital forms
  // too. Anything not listed counts as no.
  for (char& c : answer) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return answer == "y" || answer == "yes" || answer == "д" || answer == "Д" || answer == "да" ||
         answer == "Да" || answer == "ДА";
}

}  // namespace

std::string FormatBytes(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  // Tenths of the unit, rounded, printed as integers: no locale decides the
  // point. A value that rounds up to 1024 of a unit is shown in the next one.
  // Whole units and the rest apart, so that no product overflows whatever the
  // size.
  int unit = 0;
  int64_t scale = 1024;
  // For 1536 bytes: 1 whole KiB gives 10, the rest (512 * 20 + 1024) / 2048 gives 5, so 15 tenths,
  // "1.5 KiB". For 1,048,575 bytes the KiB figure rounds to 10240, so the loop moves on and prints
  // "1.0 MiB".
  const auto tenthsOf = [&] {
    return bytes / scale * 10 + (bytes % scale * 20 + scale) / (scale * 2);
  };
  while (unit + 1 < 5 && tenthsOf() >= 10240) {
    scale *= 1024;
    ++unit;
  }
  const int64_t tenths = tenthsOf();
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[unit];
}

// Hours appear only when there are any, and the leading figure is not padded: 3725 gives
// "1:02:05", 65 gives "1:05". Negative input shows as "0:00".
std::string FormatDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  const auto two = [](int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  return h > 0 ? std::to_string(h) + ":" + two(m) + ":" + two(s) : std::to_string(m) + ":" + two(s);
}

// Counts as a terminal only when both streams are one: the question goes to standard error and the
// answer comes from standard input.
ConsoleFront::ConsoleFront(bool silentMode)
    : ConsoleFront(silentMode, StandardError(), StandardInput(),
                   StdErrIsTerminal() && StdInIsTerminal(), TerminalColumns()) {}

ConsoleFront::ConsoleFront(bool silentMode, TextOutput& out, TextInput& in, bool terminal,
                           int columns)
    : silentMode_(silentMode), out_(out), in_(in), terminal_(terminal), columns_(columns) {}

ConsoleFront::~ConsoleFront() {
  ClearProgressLine();
}

bool ConsoleFront::Request(const std::string& caption, const std::string& text) {
  if (silentMode_) return TDefAppFront::Request(caption, text);
  // Calls the base directly, since this class's own Notify would also print the line on the
  // console.
  TDefAppFront::Notify("Request: " + caption, nfInfo);
  ClearProgressLine();
  if (!text.empty()) out_.Write(text.back() != '\n' ? text + '\n' : text);
  if (!terminal_) {
    // Nobody can answer: going ahead unconfirmed would change files the
    // settings asked to confirm first.
    WriteLine(caption + ": " + Tr("нет терминала для подтверждения, ответ \"нет\""));
    return false;
  }
  out_.Write(caption + ": " + Tr("продолжить? [y/N] "));
  std::string answer;
  // End of input is a no. The newline ends the prompt line, which no typed Enter has ended.
  if (!in_.ReadLine(answer)) {
    out_.Write("\n");
    return false;
  }
  return IsYes(answer);
}

void ConsoleFront::Notify(const std::string& text, int32_t flags) {
  // Quiet mode lets only errors through to the screen; the rest still reaches the base class.
  if (quiet_ && flags != nfError) {
    TDefAppFront::Notify(text, flags);
    return;
  }
  if (flags == nfTask) {
    if (text.empty()) {
      ClearProgressLine();
      // An empty task title ends the task, so its counter must not prefix later progress lines.
      position_ = maximum_ = -1;
    } else {
      WriteLine(text);
    }
  } else if (!text.empty()) {
    if (flags == nfStep) {
      shownProgress_.clear();  // the new step's progress replaces it
      WriteLine("  " + text);
    } else if (flags == nfFileProgress) {
      if (ProgressDue()) {
        if (terminal_) {
          std::string line = text;
          const uint32_t elapsed = GetTickCount() - phaseStartTick_;
          // Scales the time spent by the items left. With maximum 99, position 25 and 10 s
          // elapsed, 75 items remain: 10000 * 75 / 25 / 1000 = 30 s. Position 0 has no rate yet
          // and would divide by zero.
          if (position_ > 0 && maximum_ >= position_) {
            const int64_t left =
                static_cast<int64_t>(elapsed) * (maximum_ + 1 - position_) / position_ / 1000;
            line = FormatDuration(left) + " left: " + text;
          }
          ShowProgressLine(line);
        } else {
          WriteLine(text);
        }
      }
    } else if (flags == nfProgress || flags == nfMessage || flags <= 255) {
      WriteLine(text);
    }
  }
  TDefAppFront::Notify(text, flags);
}

void ConsoleFront::Progress(int32_t position, int32_t maximum) {
  // A first item or a new maximum marks a new phase, so the estimate does not mix in the time of
  // the one before.
  if (position == 0 || maximum != maximum_) phaseStartTick_ = GetTickCount();
  position_ = position;
  maximum_ = maximum;
}

void ConsoleFront::SetOutput(bool quiet, TextOutput* json, std::string command, bool dryRun) {
  quiet_ = quiet;
  // The pointer is kept and used until RunFinished, so the output must live that long. Null turns
  // JSON off.
  json_ = json;
  command_ = std::move(command);
  dryRun_ = dryRun;
}

void ConsoleFront::ChangesStarting(int32_t count, int64_t bytes) {
  applyTotal_ = count;
  applyBytes_ = bytes;
  applyDone_ = 0;
  applyBytesDone_ = 0;
  applyStartTick_ = GetTickCount();
}

void ConsoleFront::ChangeFinished(const ChangeRecord& change) {
  if (change.result == ChangeResult::kFailed) {
    ++counts_.failed;
  } else {
    counts_.added += change.op == 1;
    counts_.deleted += change.op == 2;
    counts_.replaced += change.op == 3;
    if (change.size > 0) counts_.bytes += change.size;
  }
  if (json_ != nullptr) {
    json_->Write(JsonChangeLine(command_, change) + '\n');
  }
  // Planned and found changes are counted and written as JSON, but nothing was applied, so they do
  // not move the progress. Failed ones do, as they are no longer waiting.
  if (change.result != ChangeResult::kDone && change.result != ChangeResult::kFailed) return;
  ++applyDone_;
  if (change.size > 0 && change.op != 2) applyBytesDone_ += change.size;
  if (terminal_ && !quiet_ && ProgressDue()) {
    std::string name = change.name;
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    ShowProgressLine(ApplyProgressText() + ": " + name, true);
  }
}

// With 100 of 400 MiB done after 10 s this gives "100.0 MiB of 400.0 MiB, 10.0 MiB/s, 0:30 left".
// An unknown total, no elapsed time or no basis for an estimate leaves out the part concerned.
std::string ConsoleFront::ApplyProgressText() const {
  const uint32_t elapsed = GetTickCount() - applyStartTick_;
  std::string text = FormatBytes(applyBytesDone_);
  if (applyBytes_ >= 0) text += " of " + FormatBytes(applyBytes_);
  if (elapsed > 0) {
    text += ", " + FormatBytes(applyBytesDone_ * 1000 / elapsed) + "/s";
  }
  // By bytes when the sizes are known and bytes have moved, else by files.
  int64_t left = -1;
  if (applyBytes_ > 0 && applyBytesDone_ > 0) {
    left = static_cast<int64_t>(elapsed) * (applyBytes_ - applyBytesDone_) / applyBytesDone_;
  } else if (applyDone_ > 0) {
    left = static_cast<int64_t>(elapsed) * (applyTotal_ - applyDone_) / applyDone_;
  }
  if (left >= 0) text += ", " + FormatDuration(left / 1000) + " left";
  return text;
}

void ConsoleFront::RunFinished(const RunSummary& summary) {
  ClearProgressLine();
  shownProgress_.clear();
  if (json_ == nullptr) return;
  json_->Write(JsonSummaryLine(summary, counts_) + '\n');
}

void ConsoleFront::WriteLine(const std::string& line) {
  // Built first and written in one piece: standard error is unbuffered, so
  // every piece would be a write of its own.
  std::string text;
  // The 5 extra bytes are the four of the erase sequence and the newline.
  text.reserve(line.size() + 5);
  if (progressLineShown_) {
    text += "\r\x1b[K";
    progressLineShown_ = false;
  }
  AppendReplacingControlChars(text, line);
  text += '\n';
  // The progress line stays under the lines written above it.
  if (!shownProgress_.empty()) {
    text += shownProgress_;
    progressLineShown_ = true;
  }
  out_.Write(text);
}

void ConsoleFront::ShowProgressLine(const std::string& raw, bool keep) {
  const std::string text = ReplaceControlChars(raw);
  std::string line;
  if (position_ >= 0 && maximum_ >= 0) {
    line += '[';
    line += std::to_string(static_cast<int64_t>(position_) + 1);
    line += '/';
    line += std::to_string(static_cast<int64_t>(maximum_) + 1);
    line += "] ";
  }
  // One column is left free so that the cursor never wraps to a new line.
  const size_t room = columns_ > 1 ? static_cast<size_t>(columns_ - 1) : 1;
  // Widths are counted in code points. With 80 columns, room is 79; after the 8 of "[5/100] " a
  // longer text becomes "…" and its last 70, which keeps the file name at the end of a path
  // visible.
  const size_t prefix = CodePoints(line);
  if (prefix + CodePoints(text) <= room) {
    line += text;
  } else if (prefix + 1 < room) {
    line += "…";
    line += Tail(text, room - prefix - 1);
  } else {
    line = Tail(line + text, room);
  }
  line.insert(0, 1, '\r');
  line += "\x1b[K";
  out_.Write(line);
  progressLineShown_ = true;
  // A kept line is drawn again by WriteLine below each later line, until it is cleared or a new
  // step starts.
  if (keep) shownProgress_ = line;
}

void ConsoleFront::ClearProgressLine() {
  // Forgets the kept line even when none is on screen, so WriteLine cannot bring it back.
  shownProgress_.clear();
  if (!progressLineShown_) return;
  out_.Write("\r\x1b[K");
  progressLineShown_ = false;
}

// Answering true also takes the turn and restarts the interval, so callers test their other
// conditions first. The unsigned difference stays right when the tick counter wraps: from
// 0xFFFFFFF0 to 0x10 is 32 ms.
bool ConsoleFront::ProgressDue() {
  const uint32_t tick = GetTickCount();
  if (anyProgressShown_ &&
      static_cast<uint32_t>(tick - lastProgressTick_) <= kConsoleProgressIntervalMs) {
    return false;
  }
  anyProgressShown_ = true;
  lastProgressTick_ = tick;
  return true;
}

}  // namespace morvex
