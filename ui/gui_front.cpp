#include "ui/gui_front.h"

#include <QApplication>
#include <QProgressBar>
#include <algorithm>

#include "app/globals.h"
#include "platform/clock.h"
#include "ui/dialogs.h"
#include "ui/frm_edit.h"
#include "ui/frm_prog.h"

namespace morvex::ui {

bool TGUIFront::Request(const std::string& caption, const std::string& text) {
  if (SilentMode) return TDefAppFront::Request(caption, text);
  return ShowChanges(text);
}

void TGUIFront::Notify(const std::string& text, int32_t flags) {
  if (window_ != nullptr) {
    IFrontWindow& window = *window_;
    switch (flags) {
      case nfTask:
        if (!text.empty()) {
          window.TaskStarted(text);
        } else {
          window.TaskFinished();
        }
        break;
      case nfStep:
        if (frmProg != nullptr) frmProg->SetTaskText(text);
        break;
      case nfMessage:
        if (!SilentMode) {
          MessageRequest request;
          request.owner = QApplication::activeWindow();
          request.caption = QApplication::applicationDisplayName();
          request.text = QString::fromStdString(text);
          Dialogs().MessageBox(request);
        }
        break;
      case nfFileProgress:
      case nfProgress: {
        const uint32_t now = GetTickCount();
        uint32_t& last = window.LastProgressTick();
        // Unsigned difference: the counter's wrap-around is harmless.
        if (static_cast<uint32_t>(now - last) > kProgressIntervalMs) {
          last = now;
          // Raises the silent abort of a confirmed cancel.
          if (frmProg != nullptr) frmProg->SetProgressText(text);
        } else if (frmProg != nullptr) {
          frmProg->KeepAlive();
        }
        break;
      }
      default:
        break;
    }
    // Every notification, the skipped progress texts and the empty text that
    // ends a task included.
    window.AddLogLine(text);
  }
  TDefAppFront::Notify(text, flags);
}

void TGUIFront::Progress(int32_t position, int32_t maximum) {
  if (frmProg == nullptr) return;
  QProgressBar& bar = *frmProg->pb;
  // The bar repaints itself at once whenever its value moves by a pixel:
  // hundreds of synchronous paints in a long list. With updates off for the
  // change it repaints once, with the next events processed.
  bar.setUpdatesEnabled(false);
  bar.setMaximum(maximum);
  // A value outside the range would be ignored; the bar clamps it instead.
  bar.setValue(std::clamp(position, bar.minimum(), bar.maximum()));
  bar.setUpdatesEnabled(true);
}

}  // namespace morvex::ui
