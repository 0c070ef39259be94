// The window system's session of the entry: command mode runs with the
// hidden main window and the progress window, silent unless the descriptor
// says verbose=1; errors are shown and end with 1, a cancel ends with 1
// silently; the recently used list is saved when the session goes; an
// interactive session shows the window and returns 0 when it is closed.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <optional>

#include "app/globals.h"
#include "base/string_list.h"
#include "tests/support/qt/fake_dialogs.h"
#include "tests/support/qt/files.h"
#include "tests/support/stepping_ticks.h"
#include "ui/frm_main.h"
#include "ui/frm_prog.h"
#include "ui/gui_entry.h"
#include "ui/gui_front.h"

namespace morvex::ui::testing {

using morvex::testing::FakeDialogs;

namespace {

using morvex::testing::SteppingTicks;
using morvex::testing::WriteFile;

// Sets `shown` when the widget is shown.
class ShowWatch : public QObject {
 public:
  ShowWatch(QWidget& widget, bool& shown) : shown_(shown) { widget.installEventFilter(this); }

 protected:
  bool eventFilter(QObject* /*watched*/, QEvent* event) override {
    if (event->type() == QEvent::Show) shown_ = true;
    return false;
  }

 private:
  bool& shown_;
};

}  // namespace

class GuiEntryTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void commandMode_data();
  void commandMode();
  void interactiveSessionEndsWithZero();
  void programOpensTheDescriptorNamedLikeIt();

 private:
  std::unique_ptr<QTemporaryDir> configDir_;
  std::unique_ptr<QTemporaryDir> dir_;
};

void GuiEntryTest::initTestCase() {
  configDir_ = std::make_unique<QTemporaryDir>();
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configDir_->path());
}

void GuiEntryTest::init() {
  QSettings("Orvane", "Morvex").clear();
  dir_ = std::make_unique<QTemporaryDir>();
  Params().Clear();
  Command.clear();
  DescriptorArg.clear();
  SilentMode = false;
}

void GuiEntryTest::cleanup() {
  Params().Clear();
  Command.clear();
  DescriptorArg.clear();
  SilentMode = false;
  dir_.reset();
}

void GuiEntryTest::commandMode_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<bool>("synced");
  QTest::addColumn<QStringList>("boxes");  // captions of the boxes shown, in order

  QTest::newRow("silent sync") << "silent" << 0 << true << QStringList{};
  QTest::newRow("verbose sync asks and reports") << "verbose" << 0 << true << QStringList{"Morvex"};
  QTest::newRow("error is shown") << "error" << 1 << false << QStringList{"Morvex"};
  QTest::newRow("cancel is silent") << "cancel" << 1 << false << QStringList{"Предупреждение"};
}

void GuiEntryTest::commandMode() {
  QFETCH(QString, kind);
  QFETCH(int, exitCode);
  QFETCH(bool, synced);
  QFETCH(QStringList, boxes);

  const QString master = dir_->filePath("master");
  const QString target = dir_->filePath("target");
  const int files = kind == "cancel" ? 3000 : 5;
  for (int i = 0; i < files; ++i) {
    WriteFile(master + QString("/d%1/f%2.txt").arg(i % 10).arg(i), QByteArray::number(i));
  }
  QDir().mkpath(target);
  const QString descriptor = target + "/app.ini";
  QByteArray ini = "[source]\r\nlist=FileList.md5\r\nmaster=";
  ini += (kind == "error" ? dir_->filePath("no master") : master).toUtf8() + "\r\n";
  if (kind == "verbose") ini += "verbose=1\r\n";
  WriteFile(descriptor, ini);

  FakeDialogs dialogs;
  bool asked = false;
  dialogs.handlers["frmEdit"] = [&](QDialog&) {
    asked = true;
    return int(QDialog::Accepted);
  };
  if (kind == "cancel") dialogs.answers.push_back(MsgResult::Yes);

  Command = "sync";
  DescriptorArg = descriptor.toStdString();
  SilentMode = true;  // as the entry sets it for a command
  int argc = 1;
  char name[] = "morvex";
  char* argv[] = {name, nullptr};
  std::unique_ptr<IGuiSession> session = GuiFactory().CreateSession(argc, argv, false);
  QVERIFY(session != nullptr);
  QVERIFY(frmMain != nullptr);
  QVERIFY(frmProg != nullptr);

  // Watch the windows while the command runs: their show events arrive
  // however short the run is.
  bool progressShown = false;
  bool mainShown = false;
  ShowWatch progressWatch(*frmProg, progressShown);
  ShowWatch mainWatch(*frmMain, mainShown);
  // The cancel is clicked from inside the run, while the engine waits for the
  // bar's update to return: when the sync step reaches its change kCancelAt.
  // From then on the tick moves on past the throttle at every reading, so
  // the very next progress text is shown and sees the cancel, whatever the
  // machine's speed.
  constexpr int kCancelAt = 100;
  std::optional<SteppingTicks> ticks;
  if (kind == "cancel") {
    connect(frmProg->pb, &QProgressBar::valueChanged, frmProg, [&](int value) {
      if (!ticks && value >= kCancelAt && frmProg->isVisible() &&
          frmProg->lTask->text() == "Синхронизация...") {
        ticks.emplace(TGUIFront::kProgressIntervalMs + 1);
        QTest::mouseClick(frmProg->bCancel, Qt::LeftButton);
      }
    });
  }
  const int code = session->Driver().RunCommand();
  QCOMPARE(ticks.has_value(), kind == "cancel");
  ticks.reset();
  const QString pane = frmMain->LogText();
  session.reset();

  QCOMPARE(code, exitCode);
  QVERIFY(frmMain == nullptr);
  QVERIFY(frmProg == nullptr);
  QVERIFY(!mainShown);
  if (kind != "error") QVERIFY(progressShown);
  // A cancel stops the sync part-way: the changes made before it stay, the
  // rest are not made.
  int copied = 0;
  for (QDirIterator it(target, {"*.txt"}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();
       it.next()) {
    ++copied;
  }
  if (synced) {
    QCOMPARE(copied, files);
  } else if (kind == "cancel") {
    QVERIFY2(copied >= kCancelAt && copied < files, qPrintable(QString::number(copied)));
  } else {
    QCOMPARE(copied, 0);
  }
  QCOMPARE(pane.contains("Операция прервана пользователем"), kind == "cancel");
  QStringList captions;
  for (const MessageRequest& box : dialogs.messages) captions << box.caption;
  QCOMPARE(captions, boxes);
  QCOMPARE(asked, kind == "verbose");
  QCOMPARE(pane.contains("ERROR: "), kind == "error");
  if (kind == "error") QCOMPARE(dialogs.messages[0].icon, MsgIcon::Error);
  // The recently used list is saved also when the window was never shown.
  const QString stored = QSettings("Orvane", "Morvex").value("IniMRU").toString();
  QCOMPARE(stored, descriptor);
}

void GuiEntryTest::interactiveSessionEndsWithZero() {
  int argc = 1;
  char name[] = "morvex";
  char* argv[] = {name, nullptr};
  std::unique_ptr<IGuiSession> session = GuiFactory().CreateSession(argc, argv, true);
  QVERIFY(session != nullptr);
  bool shown = false;
  QTimer closer;
  closer.setSingleShot(true);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    shown = frmMain->isVisible();
    frmMain->close();
  });
  closer.start(50);
  QCOMPARE(session->RunMessageLoop(), 0);
  QVERIFY(shown);
  session.reset();
  QVERIFY(frmMain == nullptr);
}

// The real program, started without arguments from a copy that has a
// descriptor named like it beside it; the screenshot automation builds the
// list and quits, so the run ends by itself.
void GuiEntryTest::programOpensTheDescriptorNamedLikeIt() {
  QTemporaryDir work;
  const QString program = work.filePath("morvex");
  QVERIFY(QFile::copy(MORVEX_BINARY, program));
  // The window comes from the module beside the program.
  QVERIFY(QFile::copy(MORVEX_GUI_MODULE, work.filePath("morvex-gui.so")));
  const QString target = work.filePath("target");
  WriteFile(target + "/a.txt", "a");
  WriteFile(target + "/sub/b.txt", "b");
  WriteFile(work.filePath("morvex.ini"),
            ("[source]\r\ndir=" + target + "\r\nlist=FileList.md5\r\n").toUtf8());

  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The entry asks for a display before it opens a window; the offscreen
  // platform never looks at it.
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("DISPLAY", ":offscreen");
  env.remove("MORVEX_FRONT");
  env.insert("HOME", work.path());
  env.insert("XDG_CONFIG_HOME", work.filePath("config"));
  env.insert("MORVEX_SCREENSHOT_DIR", work.filePath("shots"));
  env.insert("ASAN_OPTIONS", "detect_leaks=0");
  process.setProcessEnvironment(env);
  process.start(program, {});
  QVERIFY(process.waitForFinished(120000));
  QCOMPARE(process.exitStatus(), QProcess::NormalExit);
  QCOMPARE(process.exitCode(), 0);
  QVERIFY(QFile::exists(target + "/FileList.md5"));
  // A build of two files is too short to catch the progress window.
  for (const char* shot : {"main_source", "main_log", "filter"}) {
    QVERIFY2(QFile::exists(work.filePath(QString("shots/%1.png").arg(shot))), shot);
  }
  QSettings stored(work.filePath("config/Orvane/Morvex.conf"), QSettings::IniFormat);
  QCOMPARE(stored.value("IniMRU").toString(), work.filePath("morvex.ini"));
}

}  // namespace morvex::ui::testing

QTEST_MAIN(morvex::ui::testing::GuiEntryTest)
#include "gui_entry_test.moc"
