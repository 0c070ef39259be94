// The progress window and the GUI front: nesting, the progress-text throttle,
// cancel through the warning box, what goes to the log pane, the application
// log and the message boxes.
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include "app/globals.h"
#include "base/errors.h"
#include "platform/clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt/fake_dialogs.h"
#include "ui/frm_prog.h"
#include "ui/gui_front.h"

namespace morvex::ui::testing {

using morvex::testing::FakeDialogs;
using morvex::testing::ScopedAppLog;

namespace {

// Time for every test in the class comes from this variable, so elapsed milliseconds are set by
// assignment and no test has to sleep.
uint32_t fakeTick = 0;
uint32_t FakeTick() {
  return fakeTick;
}

// Records what the front asks of the main window; forwards the task bracket
// to the progress window the way the main window does.
class FakeWindow : public IFrontWindow {
 public:
  // Goes through the global frmProg, so a progress window must be alive whenever a front is given
  // a task. The recorded text lets a test tell whether the front opened a bracket at all.
  void TaskStarted(const std::string& text) override {
    started.push_back(text);
    frmProg->BeginTask(text);
  }
  void TaskFinished() override {
    ++finished;
    frmProg->EndTask("Операция завершена");
  }
  void AddLogLine(const std::string& text) override { pane.push_back(text); }
  // Handed out by reference, so the caller can store the tick of the last shown text here, and a
  // test can preset it to choose whether the next text falls inside the quiet interval.
  uint32_t& LastProgressTick() override { return lastTick; }

  std::vector<std::string> started;
  int finished = 0;
  std::vector<std::string> pane;
  uint32_t lastTick = 0;
};

}  // namespace

// Qt Test runs each private slot as a test, taking rows from the slot of the same name ending in
// _data. The init and cleanup slots run around every row, not just around every function, so rows
// never share a window, a log or a cancel state.
class ProgressTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void initialState();
  void nestedTasks();
  void longTextsDoNotWidenTheWindow();
  void endTaskAtLevelZero();
  void cancel_data();
  void cancel();
  void cancelClearedByNextOutermostTask();
  void cancelButtonAsksThroughTheWarningBox();
  void notifyRoutes_data();
  void notifyRoutes();
  void progressThrottle();
  void cancelTakesEffectAtNextProgressTextShown();
  void messageBoxUnlessSilent();
  void requestSilentAndAsked_data();
  void requestSilentAndAsked();
  void progressBar_data();
  void progressBar();
  void withoutWindowOnlyTheDefaultFront();

 private:
  // Owns the window; the global frmProg is only a second pointer to it and is valid between init
  // and cleanup.
  std::unique_ptr<TfrmProg> prog_;
  std::unique_ptr<ScopedAppLog> log_;
  // The tick source that was active before the test, put back by cleanup so that FakeTick does not
  // stay installed.
  TickSource previousTick_ = nullptr;
};

void ProgressTest::init() {
  prog_ = std::make_unique<TfrmProg>();
  frmProg = prog_.get();
  log_ = std::make_unique<ScopedAppLog>();
  SilentMode = false;
  // Starts far above 250, so a front whose last tick is 0 shows its first progress text at once.
  fakeTick = 100000;
  previousTick_ = SetTickSource(&FakeTick);
}

void ProgressTest::cleanup() {
  SetTickSource(previousTick_);
  // Cleared before the window is destroyed, so the global never points at a deleted object.
  frmProg = nullptr;
  prog_.reset();
  log_.reset();
  SilentMode = false;
}

void ProgressTest::initialState() {
  QCOMPARE(prog_->windowTitle(), QString("Обработка данных"));
  QCOMPARE(prog_->TaskLevel(), 0);
  QVERIFY(!prog_->Cancelled());
  // Construction alone shows nothing; the window appears with the first BeginTask.
  QVERIFY(!prog_->isVisible());
  QCOMPARE(prog_->pb->minimum(), 0);
  QCOMPARE(prog_->pb->maximum(), 100);
  QCOMPARE(prog_->bCancel->text(), QString("Отмена"));
  const Qt::WindowFlags flags = prog_->windowFlags();
  QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
  QVERIFY(!flags.testFlag(Qt::WindowCloseButtonHint));
  QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
  QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
}

void ProgressTest::nestedTasks() {
  // BeginTask returns true only for the outermost task. The level goes 0, 1, 2 here, the title
  // keeps the outermost text "A", and the label follows the newest text "B".
  QVERIFY(prog_->BeginTask("A"));
  QVERIFY(prog_->isVisible());
  QVERIFY(!prog_->BeginTask("B"));
  QCOMPARE(prog_->windowTitle(), QString("A"));
  QCOMPARE(prog_->lTask->text(), QString("B"));
  QCOMPARE(prog_->TaskLevel(), 2);

  // Going from level 2 to 1 returns false and drops the closing text. Only the step from 1 to 0
  // returns true, shows the text and hides the window.
  QVERIFY(!prog_->EndTask("inner done"));
  QVERIFY(prog_->isVisible());
  QVERIFY(prog_->lMsg->text() != "inner done");

  QVERIFY(prog_->EndTask("all done"));
  QVERIFY(!prog_->isVisible());
  QCOMPARE(prog_->lMsg->text(), QString("all done"));
  QCOMPARE(prog_->TaskLevel(), 0);
}

void ProgressTest::longTextsDoNotWidenTheWindow() {
  prog_->BeginTask("A");
  // Lets the pending layout work finish, so the width measured next is the settled one. The second
  // call further down serves the same end: without it a resize caused by the long texts could
  // still be queued and the comparison would pass for nothing.
  QApplication::processEvents();
  const int width = prog_->width();
  const std::string path = "/" + std::string(400, 'x') + "/file.bin";
  prog_->SetTaskText(path);
  prog_->SetProgressText(path);
  QApplication::processEvents();
  QCOMPARE(prog_->width(), width);
  prog_->EndTask("end");
}

void ProgressTest::endTaskAtLevelZero() {
  // An end without a begin counts as an outermost end: it returns true and the level stays at 0.
  // Were it to drop to -1, the next BeginTask would only bring it back to 0.
  QVERIFY(prog_->EndTask("x"));
  QCOMPARE(prog_->TaskLevel(), 0);
  QVERIFY(!prog_->isVisible());
  // A new task after a stray end still counts from zero.
  QVERIFY(prog_->BeginTask("A"));
  QVERIFY(prog_->EndTask("y"));
}

void ProgressTest::cancel_data() {
  QTest::addColumn<int>("answer");
  QTest::addColumn<bool>("aborts");
  // The enum travels as an int, a type Qt Test can store in a column without registration; the
  // test casts it back.
  QTest::newRow("Yes") << int(MsgResult::Yes) << true;
  QTest::newRow("No") << int(MsgResult::No) << false;
}

void ProgressTest::cancel() {
  QFETCH(int, answer);
  QFETCH(bool, aborts);
  FakeDialogs dialogs;
  // The answer is queued before the click, because bCancelClick asks its question and reads the
  // reply within the call.
  dialogs.answers.push_back(static_cast<MsgResult>(answer));
  prog_->BeginTask("A");
  prog_->bCancelClick();
  // The flag is set as soon as the box is answered; the exception waits for the next
  // SetProgressText.
  QCOMPARE(prog_->Cancelled(), aborts);
  // Nothing happens at the click itself; steps still go on.
  prog_->SetTaskText("step");
  QCOMPARE(prog_->lTask->text(), QString("step"));
  if (aborts) {
    QVERIFY_THROWS_EXCEPTION(EAbort, prog_->SetProgressText("file 1"));
  } else {
    prog_->SetProgressText("file 1");
  }
  // The text is shown before the abort is raised.
  QCOMPARE(prog_->lMsg->text(), QString("file 1"));
  // The exception does not unwind the task level, so the task still has to be ended by hand.
  prog_->EndTask("end");
}

void ProgressTest::cancelClearedByNextOutermostTask() {
  FakeDialogs dialogs;
  dialogs.answers.push_back(MsgResult::Yes);
  prog_->BeginTask("A");
  prog_->bCancelClick();
  // The operation ended without a progress text: the confirmation is forgotten.
  prog_->EndTask("end");
  prog_->BeginTask("B");
  QVERIFY(!prog_->Cancelled());
  // Would throw EAbort, and so fail the test, if the confirmation from task "A" had survived into
  // task "B".
  prog_->SetProgressText("file");
  prog_->EndTask("end");
}

void ProgressTest::cancelButtonAsksThroughTheWarningBox() {
  FakeDialogs dialogs;
  dialogs.answers.push_back(MsgResult::Yes);
  prog_->BeginTask("A");
  // A real click instead of a direct bCancelClick call, so the connection between button and
  // handler is covered too.
  QTest::mouseClick(prog_->bCancel, Qt::LeftButton);
  QCOMPARE(dialogs.messages.size(), size_t(1));
  const MessageRequest& box = dialogs.messages.front();
  QCOMPARE(box.caption, QString("Предупреждение"));
  QCOMPARE(box.text, QString("Прерывание процесса синхрониции может привести к потере изменений. "
                             "Необходимо провести синхронизацию повторно, непосредственно вызвав "
                             "\"Morvex.exe\" из каталога программы для устранения возможных "
                             "проблем.\r\nПрервать операцию?"));
  QCOMPARE(box.buttons, MsgButtons::YesNo);
  QCOMPARE(box.icon, MsgIcon::Warning);
  // With Yes and No the second button is No, so confirming the box by reflex leaves the operation
  // running.
  QVERIFY(box.defaultSecond);
  // The progress window stays on top of others; a box not owned by it could end up hidden behind
  // it.
  QCOMPARE(box.owner, prog_.get());
  QVERIFY(prog_->Cancelled());
  prog_->EndTask("end");
}

void ProgressTest::notifyRoutes_data() {
  QTest::addColumn<int>("flags");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("lTask");
  QTest::addColumn<QString>("appLog");
  // An empty appLog means that no record is expected at all; the level is then not compared and
  // its 0 is only a filler.
  QTest::addColumn<int>("appLevel");

  QTest::newRow("step: progress window and pane, no log") << nfStep << "Сравнение хэш-списков..."
                                                          << "Сравнение хэш-списков..."
                                                          << "" << 0;
  QTest::newRow("unlisted display kind: pane only") << 0x110 << "odd"
                                                    << ""
                                                    << "" << 0;
  QTest::newRow("error: log at level 2 and pane") << nfError << "failed"
                                                  << ""
                                                  << "failed" << 2;
  QTest::newRow("info: log and pane") << nfInfo << "line"
                                      << ""
                                      << "line" << 8;
}

void ProgressTest::notifyRoutes() {
  QFETCH(int, flags);
  QFETCH(QString, text);
  QFETCH(QString, lTask);
  QFETCH(QString, appLog);
  QFETCH(int, appLevel);
  FakeDialogs dialogs;
  FakeWindow window;
  TGUIFront front(&window);
  // Gives the label a known content, so an empty lTask in a row means the front left it alone.
  prog_->lTask->setText("");
  front.Notify(text.toStdString(), flags);
  QCOMPARE(prog_->lTask->text(), lTask);
  // Holds for every row: whatever the flags, the pane gets the text exactly once and unchanged.
  QCOMPARE(window.pane, std::vector<std::string>{text.toStdString()});
  if (appLog.isEmpty()) {
    QVERIFY(log_->Records().empty());
  } else {
    QCOMPARE(log_->Records().size(), size_t(1));
    QCOMPARE(QString::fromStdString(log_->Records()[0].text), appLog);
    QCOMPARE(log_->Records()[0].level, appLevel);
  }
  QVERIFY(dialogs.messages.empty());
  QVERIFY(window.started.empty());
  QCOMPARE(window.finished, 0);
}

void ProgressTest::progressThrottle() {
  FakeWindow window;
  TGUIFront front(&window);
  window.lastTick = 0;
  // Ticks relative to the last text shown: > 250 shows, 250 or less skips;
  // the unsigned difference makes a wrapped counter harmless.
  struct Step {
    uint32_t tick;
    const char* text;
    const char* shown;
  };
  // A skipped text must not move the stored tick. After "first" at 100000 the differences are 100,
  // 250 and 251, so only the last one shows; measured from the skipped text at 100250 it would be
  // 1 and be lost. Across the wrap, 0x10 - 0xFFFFFF00 is 272 in 32-bit unsigned arithmetic, which
  // shows, and 0x20 - 0x10 is 16, which does not.
  const Step steps[] = {
      {100000, "first", "first"},
      {100100, "100 ms later", "first"},
      {100250, "250 ms later", "first"},
      {100251, "251 ms later", "251 ms later"},
      {0xFFFFFF00u, "before wrap", "before wrap"},
      {0x10u, "after wrap", "after wrap"},
      {0x20u, "just after", "after wrap"},
  };
  int flags = nfFileProgress;
  for (const Step& step : steps) {
    fakeTick = step.tick;
    front.Notify(step.text, flags);
    QCOMPARE(prog_->lMsg->text(), QString(step.shown));
    // Alternating the two kinds proves that they share one throttle: a text of one kind holds back
    // a following text of the other. They differ in log level, 16 for nfFileProgress and 8 for
    // nfProgress, as the last two checks show.
    flags = flags == nfFileProgress ? nfProgress : nfFileProgress;
  }
  // Every notification reached the pane and the application log.
  QCOMPARE(window.pane.size(), std::size(steps));
  QCOMPARE(log_->Records().size(), std::size(steps));
  QCOMPARE(log_->Records()[1].text, std::string("100 ms later"));
  QCOMPARE(log_->Records()[1].level, 8);
  QCOMPARE(log_->Records()[0].level, 16);
}

void ProgressTest::cancelTakesEffectAtNextProgressTextShown() {
  FakeDialogs dialogs;
  dialogs.answers.push_back(MsgResult::Yes);
  FakeWindow window;
  TGUIFront front(&window);
  front.Notify("Синхронизация", nfTask);
  QCOMPARE(window.started, std::vector<std::string>{"Синхронизация"});
  QVERIFY(prog_->isVisible());
  // Makes the present moment the time of the last shown text, so the text sent 10 ms later falls
  // inside the interval.
  window.lastTick = fakeTick;
  prog_->bCancelClick();
  // Steps and skipped progress texts do not stop the work.
  front.Notify("step", nfStep);
  fakeTick += 10;
  front.Notify("skipped", nfProgress);
  // Now 310 ms after the stored tick, since the skipped text did not renew it. A skipped text
  // never gets as far as the window, which is where the abort is raised.
  fakeTick += 300;
  QVERIFY_THROWS_EXCEPTION(EAbort, front.Notify("shown", nfProgress));
  QCOMPARE(prog_->lMsg->text(), QString("shown"));
  // An nfTask notification with empty text closes the bracket that the one with text opened. It is
  // needed after the abort as well, because the exception leaves the task open.
  front.Notify("", nfTask);
  QCOMPARE(window.finished, 1);
  QVERIFY(!prog_->isVisible());
}

void ProgressTest::messageBoxUnlessSilent() {
  FakeDialogs dialogs;
  FakeWindow window;
  TGUIFront front(&window);
  // The box takes its caption from the application display name, so the test fixes that name
  // first.
  QApplication::setApplicationDisplayName("Morvex");
  front.Notify("Изменений не обнаружено", nfMessage);
  QCOMPARE(dialogs.messages.size(), size_t(1));
  QCOMPARE(dialogs.messages[0].text, QString("Изменений не обнаружено"));
  QCOMPARE(dialogs.messages[0].caption, QString("Morvex"));
  QCOMPARE(dialogs.messages[0].buttons, MsgButtons::Ok);

  SilentMode = true;
  front.Notify("silent", nfMessage);
  // Still the one box from before: silent mode suppresses the box, while the pane and the log get
  // the message as usual.
  QCOMPARE(dialogs.messages.size(), size_t(1));
  QCOMPARE(window.pane, (std::vector<std::string>{"Изменений не обнаружено", "silent"}));
  // The log entry carries an "Info: " prefix that the pane line does not have.
  QCOMPARE(log_->Records().back().text, std::string("Info: silent"));
  QCOMPARE(log_->Records().back().level, 8);
}

void ProgressTest::requestSilentAndAsked_data() {
  QTest::addColumn<bool>("silent");
  QTest::addColumn<int>("dialogResult");
  QTest::addColumn<bool>("expected");
  // The dialog result is set to Rejected on purpose: if silent mode opened the dialog after all,
  // the answer would be false and the row would fail.
  QTest::newRow("silent answers yes") << true << int(QDialog::Rejected) << true;
  QTest::newRow("OK") << false << int(QDialog::Accepted) << true;
  QTest::newRow("Cancel") << false << int(QDialog::Rejected) << false;
}

void ProgressTest::requestSilentAndAsked() {
  QFETCH(bool, silent);
  QFETCH(int, dialogResult);
  QFETCH(bool, expected);
  SilentMode = silent;
  FakeDialogs dialogs;
  QString caption;
  QString shown;
  // Stands in for running the dialog named frmEdit: it reads the contents while the dialog exists,
  // and its return value becomes the dialog's result.
  dialogs.handlers["frmEdit"] = [&](QDialog& dialog) {
    caption = dialog.windowTitle();
    // The edit field is looked up by object name, so renaming mData in the dialog breaks this line
    // at run time and not at compile time.
    shown = dialog.findChild<QPlainTextEdit*>("mData")->toPlainText();
    return dialogResult;
  };
  FakeWindow window;
  TGUIFront front(&window);
  QCOMPARE(front.Request("Синхронизация файлов", "+ a.txt\r\n- b.txt\r\n"), expected);
  // Unlike Notify, a request leaves no line in the pane, whether it is asked or answered silently.
  QVERIFY(window.pane.empty());
  if (silent) {
    QVERIFY(dialogs.execNames.empty());
    QCOMPARE(log_->Records().size(), size_t(1));
    QCOMPARE(log_->Records()[0].text, std::string("Request: Синхронизация файлов"));
  } else {
    QCOMPARE(caption, QString("Список"));
    // Line ends come back as a single \n, and the break after the last entry does not produce an
    // empty third line.
    QCOMPARE(shown, QString("+ a.txt\n- b.txt"));
  }
}

void ProgressTest::progressBar_data() {
  QTest::addColumn<int>("position");
  QTest::addColumn<int>("maximum");
  QTest::addColumn<int>("value");
  QTest::newRow("in range") << 3 << 9 << 3;
  // Position 5 of 0 has to give 0, not 5. A range of 0 to 0 is also what makes Qt draw the bar as
  // a busy indicator.
  QTest::newRow("maximum 0 clamps") << 5 << 0 << 0;
  QTest::newRow("last item") << 9 << 9 << 9;
}

void ProgressTest::progressBar() {
  QFETCH(int, position);
  QFETCH(int, maximum);
  QFETCH(int, value);
  FakeWindow window;
  TGUIFront front(&window);
  front.Progress(position, maximum);
  QCOMPARE(prog_->pb->maximum(), maximum);
  QCOMPARE(prog_->pb->value(), value);
  // Progress moves the bar only and writes no text anywhere in the pane.
  QVERIFY(window.pane.empty());
}

void ProgressTest::withoutWindowOnlyTheDefaultFront() {
  FakeDialogs dialogs;
  // A null window is a supported state: notifications then go to the log alone, with no task
  // bracket, no box and no progress text.
  TGUIFront front(nullptr);
  front.Notify("Task", nfTask);
  front.Notify("message", nfMessage);
  front.Notify("step", nfStep);
  // Moves well past the 250 ms interval, so the empty lMsg below cannot be put down to the
  // throttle.
  fakeTick += 1000;
  front.Notify("file", nfProgress);
  QVERIFY(!prog_->isVisible());
  QVERIFY(dialogs.messages.empty());
  QCOMPARE(prog_->lMsg->text(), QString());
  // Four notifications give three records, because nfStep is not logged.
  QCOMPARE(log_->Records().size(), size_t(3));
  QCOMPARE(log_->Records()[0].text, std::string("Task: Task"));
  QCOMPARE(log_->Records()[1].text, std::string("Info: message"));
  QCOMPARE(log_->Records()[2].text, std::string("file"));
  // Progress still reaches the bar.
  front.Progress(7, 10);
  QCOMPARE(prog_->pb->value(), 7);
}

}  // namespace morvex::ui::testing

// Creates the QApplication the widgets need and runs the slots. The moc include after it is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(morvex::ui::testing::ProgressTest)
#include "progress_test.moc"
