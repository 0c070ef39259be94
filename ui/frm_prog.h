// The progress window: task title, current step, latest progress text, a
// progress bar and the cancel button. There is one per process (`frmProg`),
// created at start-up and hidden; it is visible exactly while a task runs.
// Long work runs on the main thread, so every operation here lets the
// application process its pending events: the window repaints and the cancel
// button can be clicked meanwhile. A confirmed cancel takes effect as EAbort
// at the next progress text. Main thread only.
#pragma once

#include <QElapsedTimer>
#include <QWidget>
#include <string>

#include "base/translate.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace morvex::ui {

// Resource texts shared by the progress window and the main window, in their
// source texts (Tr translates them where they are shown). The cancel
// question is the warning, a line break and the question.
inline constexpr const char* kCancelWarning = TrNoop(
    "Прерывание процесса синхрониции может привести к потере изменений. Необходимо провести "
    "синхронизацию повторно, непосредственно вызвав \"Morvex.exe\" из каталога программы "
    "для устранения возможных проблем.");
inline constexpr const char* kCancelPrompt = TrNoop("Прервать операцию?");
inline constexpr const char* kOperationFinished = TrNoop("Операция завершена");

class TfrmProg : public QWidget {
  Q_OBJECT

 public:
  explicit TfrmProg(QWidget* parent = nullptr);

  // Begins a task; true when it is the outermost one (which clears a pending
  // cancel, empties the message, takes `text` as caption and shows the window).
  bool BeginTask(const std::string& text);
  // Ends a task; true when the outermost one ended (the window is then hidden
  // with `text` as the final message). At level 0 it stays at 0.
  bool EndTask(const std::string& text);
  void SetTaskText(const std::string& text);
  // Shows the latest progress text; throws EAbort after it when a cancel was
  // confirmed.
  void SetProgressText(const std::string& text);
  // Asks through the warning box whether to stop; Yes marks the cancel.
  void bCancelClick();

  // Processes pending events when the last processing is older than a few
  // tens of milliseconds; cheap enough to be called for every notification,
  // so the window stays responsive between two progress texts shown.
  void KeepAlive();

  [[nodiscard]] int TaskLevel() const { return taskLevel_; }
  [[nodiscard]] bool Cancelled() const { return cancelled_; }

  QLabel* lTask;
  QLabel* lMsg;
  QProgressBar* pb;
  QPushButton* bCancel;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void ProcessEvents();
  void CenterOnScreen();

  int taskLevel_ = 0;
  bool cancelled_ = false;
  QElapsedTimer lastProcessed_;
};

// The process-wide progress window; nullptr until the entry (or a test) sets it.
extern TfrmProg* frmProg;

}  // namespace morvex::ui
