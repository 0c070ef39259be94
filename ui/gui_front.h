// TGUIFront: the progress front of the windowed program. It shows task
// titles, steps and progress texts in the progress window (frmProg), result
// messages in message boxes unless SilentMode is set, confirmations in the
// list editor, appends every notification to the main window's log pane, and
// then does what the default front does (the application log).
//
// The front does not own the window it reports to; the window attaches
// itself with SetWindow and detaches before it goes, after which Notify does
// only what the default front does. Per-file notifications are cheap: the
// progress text is shown at most once per 250 ms of the millisecond tick
// counter, the bar update does not process events, and between two texts
// shown the progress window still processes events every few tens of
// milliseconds. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "front/default_front.h"

namespace morvex::ui {

// What the front needs of the main window.
class IFrontWindow {
 public:
  virtual ~IFrontWindow() = default;
  virtual void TaskStarted(const std::string& text) = 0;
  virtual void TaskFinished() = 0;
  virtual void AddLogLine(const std::string& text) = 0;
  // Tick count of the last progress text shown; 0 when none was.
  virtual uint32_t& LastProgressTick() = 0;
};

class TGUIFront : public TDefAppFront {
 public:
  // The throttle reads the platform's tick counter (GetTickCount).
  explicit TGUIFront(IFrontWindow* window = nullptr) : window_(window) {}

  void SetWindow(IFrontWindow* window) { window_ = window; }
  [[nodiscard]] IFrontWindow* Window() const { return window_; }

  // Silent: the default front's answer (logged, true). Otherwise shows `text`
  // in the list editor (a change report with its counters first and its
  // deletions marked); true for OK.
  bool Request(const std::string& caption, const std::string& text) override;
  void Notify(const std::string& text, int32_t flags) override;
  // Sets the bar's maximum, then its position; processes no events.
  void Progress(int32_t position, int32_t maximum) override;

  // The time between progress texts shown.
  static constexpr uint32_t kProgressIntervalMs = 250;

 private:
  IFrontWindow* window_;
};

}  // namespace morvex::ui
