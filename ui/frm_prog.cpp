/*
 * Shows the progress of long work that runs on the main thread, and lets the user cancel it. Tasks
 * nest through taskLevel_: the outermost BeginTask shows the window, and the matching EndTask
 * hides it. The methods called by the work process pending events, which is when the window
 * repaints and a click on the cancel button arrives. That click only sets cancelled_, and the next
 * SetProgressText turns it into an exception that unwinds the work.
 */
#include "ui/frm_prog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "base/errors.h"
#include "ui/dialogs.h"
#include "ui/qt_text.h"

namespace morvex::ui {

TfrmProg* frmProg = nullptr;

namespace {

// Well below the 100 ms after which a user perceives a window as stuck.
constexpr qint64 kKeepAliveMs = 30;

}  // namespace

// The customised window flags leave a title bar without a close button, so the cancel button is
// the visible way to stop a task.
TfrmProg::TfrmProg(QWidget* parent)
    : QWidget(parent,
              Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      lTask(new QLabel(this)),
      lMsg(new QLabel(this)),
      pb(new QProgressBar(this)),
      bCancel(new QPushButton(QTr("Отмена"), this)) {
  setObjectName("frmProg");
  setWindowTitle(QTr("Обработка данных"));
  lTask->setObjectName("lTask");
  lMsg->setObjectName("lMsg");
  pb->setObjectName("pb");
  bCancel->setObjectName("bCancel");

  lMsg->setWordWrap(true);
  lMsg->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Three lines of text in 49 pixels at the default font; grow with the font
  // rather than clip, but never resize with the text shown.
  lMsg->setFixedHeight(std::max(49, 3 * lMsg->fontMetrics().lineSpacing()));
  lMsg->setMinimumWidth(457);
  // Long texts (paths without blanks) are clipped rather than widening the
  // window under the user's eyes.
  lMsg->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  lTask->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  lMsg->setTextFormat(Qt::PlainText);
  lTask->setTextFormat(Qt::PlainText);
  pb->setRange(0, 100);
  pb->setValue(0);
  pb->setMinimumHeight(17);
  pb->setTextVisible(false);
  bCancel->setMinimumWidth(75);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 7, 13);
  layout->setSpacing(0);
  layout->addWidget(lTask);
  layout->addSpacing(8);
  layout->addWidget(lMsg);
  layout->addSpacing(15);
  layout->addWidget(pb);
  layout->addSpacing(15);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(bCancel);
  buttons->addSpacing(6);
  layout->addLayout(buttons);
  layout->addStretch(1);
  resize(472, 166);

  connect(bCancel, &QPushButton::clicked, this, &TfrmProg::bCancelClick);
  // KeepAlive reads this timer, and an elapsed time is defined only once it has been started.
  lastProcessed_.start();
}

bool TfrmProg::BeginTask(const std::string& text) {
  const bool outermost = taskLevel_ == 0;
  if (outermost) {
    // Only an outermost task clears the cancel; an inner one must not lose a cancel confirmed for
    // the whole operation.
    cancelled_ = false;
    lMsg->clear();
    setWindowTitle(QString::fromStdString(text));
    CenterOnScreen();
    show();
    raise();
  }
  // Raised before events are processed, so that closeEvent already refuses a close request. An
  // outer call goes from 0 to 1 and returns true, one inside it goes from 1 to 2 and returns
  // false.
  ++taskLevel_;
  lTask->setText(QString::fromStdString(text));
  ProcessEvents();
  return outermost;
}

bool TfrmProg::EndTask(const std::string& text) {
  // A surplus call at level 0 changes no count but still hides the window and returns true.
  if (taskLevel_ > 0) --taskLevel_;
  if (taskLevel_ == 0) {
    lMsg->setText(QString::fromStdString(text));
    hide();
  }
  ProcessEvents();
  return taskLevel_ == 0;
}

void TfrmProg::SetTaskText(const std::string& text) {
  lTask->setText(QString::fromStdString(text));
  ProcessEvents();
}

void TfrmProg::SetProgressText(const std::string& text) {
  lMsg->setText(QString::fromStdString(text));
  // Checked before events are processed, so a cancel confirmed during this call takes effect at
  // the next one. The flag stays set, and later progress texts throw again until a new outermost
  // task begins.
  if (cancelled_) throw EAbort();
  ProcessEvents();
}

// Runs inside the event processing of the task, so the work stands still while the question is
// open.
void TfrmProg::bCancelClick() {
  MessageRequest request;
  request.owner = this;
  request.caption = QTr("Предупреждение");
  request.text = QTr(kCancelWarning) + QStringLiteral("\r\n") + QTr(kCancelPrompt);
  request.buttons = MsgButtons::YesNo;
  request.icon = MsgIcon::Warning;
  request.defaultSecond = true;
  // Only sets the flag, since an exception thrown here would have to pass through Qt's event
  // dispatch.
  if (Dialogs().MessageBox(request) == MsgResult::Yes) cancelled_ = true;
}

void TfrmProg::KeepAlive() {
  // With a notification per millisecond, about one in 30 processes events.
  if (lastProcessed_.elapsed() >= kKeepAliveMs) ProcessEvents();
}

void TfrmProg::closeEvent(QCloseEvent* event) {
  // No close button; a window manager's close request must not hide a
  // running task's only cancel button.
  if (taskLevel_ > 0) {
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

void TfrmProg::ProcessEvents() {
  QCoreApplication::processEvents();
  // Restarted afterwards, so time spent in the handlers does not count towards the next interval.
  lastProcessed_.restart();
}

void TfrmProg::CenterOnScreen() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  // On a free area of 1920 by 1040 at the origin, a frame of 472 by 166 goes to 724, 437.
  QRect frame = frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  move(frame.topLeft());
}

}  // namespace morvex::ui
