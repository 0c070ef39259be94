// The window stays alive while a list of a 20,000-file tree is built on the
// main thread: a timer keeps firing (its largest gap is printed, not
// asserted: CI machines are loaded), and the cancel button stops the build
// silently.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <optional>

#include "app/globals.h"
#include "tests/support/qt/fake_dialogs.h"
#include "tests/support/stepping_ticks.h"
#include "ui/frm_main.h"
#include "ui/frm_prog.h"
#include "ui/gui_front.h"

namespace morvex::ui::testing {

using morvex::testing::FakeDialogs;
using morvex::testing::SteppingTicks;

namespace {

constexpr int kFiles = 20000;

// Records when the event loop got to run while the progress window is up.
class Heartbeat {
 public:
  Heartbeat() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Beat(); });
  }
  void Start() {
    clock_.start();
    timer_.start();
  }
  void Stop() { timer_.stop(); }
  std::function<void(int)> onBeat;
  qint64 maxGapMs = 0;
  int beats = 0;
  // The steps shown around the largest gap.
  QString gapAfter;
  QString gapBefore;

 private:
  void Beat() {
    if (frmProg == nullptr || !frmProg->isVisible()) return;
    const qint64 now = clock_.elapsed();
    if (beats > 0 && now - last_ > maxGapMs) {
      maxGapMs = now - last_;
      gapAfter = lastStep_;
      gapBefore = frmProg->lTask->text();
    }
    lastStep_ = frmProg->lTask->text();
    last_ = now;
    ++beats;
    if (onBeat) onBeat(beats);
  }
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = 0;
  QString lastStep_;
};

}  // namespace

class ResponsivenessTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void buildStaysResponsive();
  void cancelStopsTheBuildSilently();

 private:
  std::unique_ptr<QTemporaryDir> configDir_;
  std::unique_ptr<QTemporaryDir> tree_;
  std::unique_ptr<TfrmProg> prog_;
  std::unique_ptr<TfrmMain> window_;
};

void ResponsivenessTest::initTestCase() {
  configDir_ = std::make_unique<QTemporaryDir>();
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configDir_->path());
  tree_ = std::make_unique<QTemporaryDir>();
  QVERIFY(tree_->isValid());
  for (int d = 0; d < 100; ++d) {
    const QString dir = tree_->filePath(QString("d%1").arg(d));
    QVERIFY(QDir().mkpath(dir));
    for (int f = 0; f < kFiles / 100; ++f) {
      QFile file(dir + QString("/f%1.dat").arg(f));
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(QByteArray::number(d * 1000 + f));
    }
  }
  QFile descriptor(tree_->filePath("tree.ini"));
  QVERIFY(descriptor.open(QIODevice::WriteOnly));
  descriptor.write("[source]\r\nlist=FileList.md5\r\n");
}

void ResponsivenessTest::init() {
  SilentMode = false;
  prog_ = std::make_unique<TfrmProg>();
  frmProg = prog_.get();
  window_ = std::make_unique<TfrmMain>();
  frmMain = window_.get();
  window_->show();
  QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  window_->Driver().OpenDescriptor(tree_->filePath("tree.ini").toStdString(), nullptr);
  QFile::remove(tree_->filePath("FileList.md5"));
}

void ResponsivenessTest::cleanup() {
  window_.reset();
  frmMain = nullptr;
  prog_.reset();
  frmProg = nullptr;
}

void ResponsivenessTest::buildStaysResponsive() {
  FakeDialogs dialogs;
  Heartbeat heartbeat;
  QString progressSeen;
  heartbeat.onBeat = [&](int) {
    if (progressSeen.isEmpty()) progressSeen = frmProg->lMsg->text();
  };
  heartbeat.Start();
  QTest::mouseClick(window_->bBuildList, Qt::LeftButton);
  heartbeat.Stop();

  QVERIFY(QFile::exists(tree_->filePath("FileList.md5")));
  QVERIFY(heartbeat.beats > 1);
  QVERIFY(!progressSeen.isEmpty());
  window_->FlushLog();
  QVERIFY(window_->mLog->blockCount() > kFiles);
  QCOMPARE(dialogs.messages.size(), size_t(1));
  qInfo("build of %d files: %d event batches, largest gap %lld ms (between \"%s\" and \"%s\")",
        kFiles, heartbeat.beats, static_cast<long long>(heartbeat.maxGapMs),
        qPrintable(heartbeat.gapAfter), qPrintable(heartbeat.gapBefore));
}

void ResponsivenessTest::cancelStopsTheBuildSilently() {
  FakeDialogs dialogs;
  dialogs.answers.push_back(MsgResult::Yes);
  // The cancel is clicked from inside the build, while it waits for the bar's
  // update of file kCancelAt to return. From then on the tick moves on past
  // the throttle at every reading, so the next file's progress text is shown
  // and sees the cancel, whatever the machine's speed.
  constexpr int kCancelAt = 100;
  std::optional<SteppingTicks> ticks;
  connect(frmProg->pb, &QProgressBar::valueChanged, frmProg, [&](int value) {
    if (!ticks && value >= kCancelAt && frmProg->isVisible()) {
      ticks.emplace(TGUIFront::kProgressIntervalMs + 1);
      QTest::mouseClick(frmProg->bCancel, Qt::LeftButton);
    }
  });
  QTest::mouseClick(window_->bBuildList, Qt::LeftButton);
  QVERIFY(ticks.has_value());
  ticks.reset();

  // The warning box was the only one: no error box and no success message.
  QCOMPARE(dialogs.messages.size(), size_t(1));
  QCOMPARE(dialogs.messages[0].caption, QString("Предупреждение"));
  QVERIFY(!QFile::exists(tree_->filePath("FileList.md5")));
  QVERIFY(!window_->LogText().contains("ERROR"));
  QVERIFY(window_->LogText().contains("Операция прервана пользователем"));
  QVERIFY(window_->LogText().contains("***Операция завершена"));
  window_->FlushLog();
  QVERIFY(window_->mLog->blockCount() > kCancelAt);
  QVERIFY(window_->mLog->blockCount() < kFiles);
  QVERIFY(window_->pcMain->isEnabled());
  QVERIFY(!frmProg->isVisible());
  QCOMPARE(frmProg->TaskLevel(), 0);
}

}  // namespace morvex::ui::testing

QTEST_MAIN(morvex::ui::testing::ResponsivenessTest)
#include "responsiveness_test.moc"
