// The main window on real temporary trees: opening descriptors and list
// files, the recently used list in QSettings, edits reaching the sync
// object, the list and synchronisation buttons with the log pane, the task
// bracket and the error handler. Dialogs are answered through the seam.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <clocale>
#include <cstdlib>

#include "app/globals.h"
#include "base/string_list.h"
#include "hashlist/file_filter.h"
#include "platform/program_path.h"
#include "platform/translation.h"
#include "sync/hash_sync.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt/fake_dialogs.h"
#include "tests/support/qt/files.h"
#include "ui/comma_text.h"
#include "ui/frm_main.h"
#include "ui/frm_prog.h"

namespace morvex::ui::testing {

using morvex::testing::FakeDialogs;
using morvex::testing::ScopedAppLog;

namespace {

using morvex::testing::ReadFile;
using morvex::testing::WriteFile;

QStringList Items(const QComboBox& box) {
  QStringList items;
  for (int i = 0; i < box.count(); ++i) items << box.itemText(i);
  return items;
}

// The pane's lines without their leading "[hh:mm:ss.zzz] " stamp, so that tests can compare the
// text alone. A line that has no stamp, such as a later line of a message of several lines, comes
// back unchanged.
QStringList PaneLines(TfrmMain& window) {
  QStringList lines = window.LogText().split('\n');
  static const QRegularExpression stamp(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] )");
  for (QString& line : lines) line.remove(stamp);
  return lines;
}

std::string Std(const QString& text) {
  return text.toStdString();
}

}  // namespace

// Each test function, and each row of a data-driven one, runs between its own init and cleanup, so
// it starts with a new window, empty settings and an empty directory. The windows are also
// reachable through the globals frmMain and frmProg, which init and cleanup keep in step with the
// owning pointers.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void layoutAndCaptions();
  void openDescriptor_data();
  void openDescriptor();
  void typedDescriptorOpensOnEnter();
  void addRecent_data();
  void addRecent();
  void sameDescriptorTwiceAndLetterCase();
  void twelveStoredKeepTwelve();
  void pathWithBlanksRoundTrips();
  void editsReachTheSyncObject();
  void listInfo_data();
  void listInfo();
  void buildCheckAndSyncFromTheButtons();
  void prepareAndCompleteFromTheButtons();
  void errorsGoToPaneLogAndBox();
  void taskBracket();
  void logPaneFillsInBatchesWhenSeen();
  void windowSpeaksEnglishWhenAskedTo();
  void fileDialogs();

 private:
  // Names a file in the current test's directory without creating it.
  QString Path(const QString& relative) const { return dir_->filePath(relative); }

  // Made once and kept for all tests of the class, because the settings path is set for the whole
  // process; dir_ is replaced for each test.
  std::unique_ptr<QTemporaryDir> configDir_;
  std::unique_ptr<QTemporaryDir> dir_;
  // These pointers own the windows, while the globals frmProg and frmMain merely point at them.
  std::unique_ptr<TfrmProg> prog_;
  std::unique_ptr<TfrmMain> window_;
  std::unique_ptr<FakeDialogs> dialogs_;
  std::unique_ptr<ScopedAppLog> log_;
};

void MainWindowTest::initTestCase() {
  configDir_ = std::make_unique<QTemporaryDir>();
  QVERIFY(configDir_->isValid());
  // Keep the user's own recently used list out of the tests.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configDir_->path());
  // Both formats are redirected, so that settings opened either way land in the temporary
  // directory.
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, configDir_->path());
  QApplication::setApplicationDisplayName("Morvex");
}

void MainWindowTest::init() {
  // Must come before the main window is built, because its constructor fills the descriptor box
  // from the stored IniMRU value.
  QSettings("Orvane", "Morvex").clear();
  dir_ = std::make_unique<QTemporaryDir>();
  QVERIFY(dir_->isValid());
  SilentMode = false;
  // The log and the dialog seam are in place before the windows, so anything logged or asked while
  // these are being built is already captured.
  log_ = std::make_unique<ScopedAppLog>();
  dialogs_ = std::make_unique<FakeDialogs>();
  prog_ = std::make_unique<TfrmProg>();
  frmProg = prog_.get();
  window_ = std::make_unique<TfrmMain>();
  frmMain = window_.get();
}

void MainWindowTest::cleanup() {
  // Taken down in the reverse order of init, so the main window goes while the progress window,
  // the dialog seam, the log and the test's files still exist. A test may have reset window_
  // itself; resetting an empty pointer does nothing.
  window_.reset();
  frmMain = nullptr;
  prog_.reset();
  frmProg = nullptr;
  dialogs_.reset();
  log_.reset();
  dir_.reset();
}

void MainWindowTest::layoutAndCaptions() {
  TfrmMain& w = *window_;
  QCOMPARE(w.windowTitle(), QString("Morvex"));
  QCOMPARE(w.pcMain->count(), 2);
  QCOMPARE(w.pcMain->tabText(0), QString("Источник"));
  QCOMPARE(w.pcMain->tabText(1), QString("Протокол"));
  QCOMPARE(w.pcMain->widget(0), w.tsSource);
  QCOMPARE(w.pcMain->widget(1), w.tsLog);
  QCOMPARE(Items(*w.cbList), QStringList({"FileList.md5", "FileList.sfv", "FileList.csv"}));
  QCOMPARE(w.gbList->title(), QString("Список файлов (sfv, md5...)"));
  QCOMPARE(w.gbSync->title(), QString("Синхронизация с эталоном"));
  QCOMPARE(w.bSync->toolTip(), QString("Выполнить синхронизацию файлов..."));
  QCOMPARE(w.bSyncPrepare->toolTip(), QString("Вычислить изменения и сохранить в файл..."));
  QCOMPARE(w.bSyncResume->toolTip(), QString("Загрузить изменения из файла и применить..."));
  QVERIFY(w.mLog->isReadOnly());
  QCOMPARE(w.mLog->lineWrapMode(), QPlainTextEdit::NoWrap);

  // The arrangement at the default size and with a large font: rows in
  // order, nothing overlapping, every caption fully shown.
  for (const int pointSize : {0, 16}) {
    if (pointSize > 0) {
      QFont big = w.font();
      big.setPointSize(pointSize);
      w.setFont(big);
    }
    w.show();
    w.resize(665, 426);
    // Positions and widths are meaningful only after the window has been laid out, so the checks
    // wait for it to appear and then let pending events run.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QApplication::processEvents();
    // A widget's own position is relative to its parent, and some of these sit inside group boxes.
    // Mapping them all to the source page makes their coordinates comparable.
    const auto at = [&](QWidget* child) { return child->mapTo(w.tsSource, QPoint(0, 0)); };
    QVERIFY(at(w.cbIni).y() < at(w.eDir).y());
    QVERIFY(at(w.eDir).y() < at(w.gbList).y());
    QVERIFY(at(w.gbList).y() + w.gbList->height() <= at(w.gbSync).y());
    QVERIFY(at(w.cbIni).x() < at(w.lSave).x());
    QVERIFY(at(w.lSave).x() + w.lSave->width() <= at(w.lLoad).x());
    QVERIFY(at(w.eMaster).x() + w.eMaster->width() < at(w.eServer).x());
    QVERIFY(at(w.bSync).x() + w.bSync->width() < at(w.bSyncPrepare).x());
    QVERIFY(at(w.bSyncPrepare).x() + w.bSyncPrepare->width() < at(w.bSyncResume).x());
    for (QPushButton* button : w.tsSource->findChildren<QPushButton*>()) {
      // The size hint is the room a button asks for to show its whole caption, so a smaller width
      // would mean a cut text.
      QVERIFY2(button->width() >= button->sizeHint().width(), qPrintable(button->objectName()));
    }
    for (QLabel* label : w.tsSource->findChildren<QLabel*>()) {
      // This label shows information about the list file that changes at run time, so it is no
      // fixed caption to measure.
      if (label == w.lList) continue;
      QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->objectName()));
    }
    QVERIFY(w.cbNew->width() >= w.cbNew->sizeHint().width());
  }
}

void MainWindowTest::openDescriptor_data() {
  QTest::addColumn<QString>("file");
  QTest::addColumn<QByteArray>("content");
  QTest::addColumn<bool>("editable");
  QTest::addColumn<bool>("shownAsDescriptor");
  QTest::addColumn<QString>("list");

  // The blanks around /m are part of the test: the master field has to show them as stored.
  QTest::newRow("ini") << "d.ini" << QByteArray("[source]\r\nmaster= /m \r\nlist=FileList.md5\r\n")
                       << true << true << "FileList.md5";
  // Here the settings sit in comment lines of a list file. The file serves as descriptor and list
  // at once, so its own name is expected as the list, and the fields for list and directory are
  // locked.
  QTest::newRow("sfv") << "d.sfv"
                       << QByteArray("; Generated by Morvex 2010 utility\r\n; $master= /m \r\n")
                       << false << true << "d.sfv";
  QTest::newRow("bare list file") << "list.md5" << QByteArray() << false << false << "";
}

void MainWindowTest::openDescriptor() {
  QFETCH(QString, file);
  QFETCH(QByteArray, content);
  QFETCH(bool, editable);
  QFETCH(bool, shownAsDescriptor);
  QFETCH(QString, list);
  const QString path = Path(file);
  WriteFile(path, content);
  const QString before = Path("before.ini");
  WriteFile(before, "[source]\r\n");
  TfrmMain& w = *window_;
  // Opening another descriptor first gives the recently used list an entry, so the checks can tell
  // that the next one goes above it. It also means the disabled fields are the result of a switch
  // and not merely of a fresh window.
  w.Driver().OpenDescriptor(Std(before), nullptr);
  w.Driver().OpenDescriptor(Std(path), nullptr);

  QCOMPARE(w.cbList->isEnabled(), editable);
  QCOMPARE(w.eDir->isEnabled(), editable);
  QCOMPARE(w.lDir->isEnabled(), editable);
  if (shownAsDescriptor) {
    QCOMPARE(w.cbIni->currentText(), path);
    QCOMPARE(Items(*w.cbIni), (QStringList{path, before}));
    // No row names a directory, so the one holding the descriptor is used, with a slash at its
    // end.
    QCOMPARE(w.eDir->text(), dir_->path() + "/");
    QCOMPARE(w.eMaster->text(), QString(" /m "));
    QCOMPARE(w.cbList->currentText(), list);
  } else {
    // A list file leaves no descriptor path: the empty entry goes to the top.
    QCOMPARE(w.cbIni->currentText(), QString());
    QCOMPARE(Items(*w.cbIni), (QStringList{QString(), before}));
    // Although no descriptor is shown, the sync object has taken a list name.
    QCOMPARE(QString::fromStdString(w.Driver().HashSync().ListName()).isEmpty(), false);
  }
}

void MainWindowTest::typedDescriptorOpensOnEnter() {
  const QString path = Path("typed.ini");
  WriteFile(path, "[source]\r\nmaster=/typed\r\n");
  TfrmMain& w = *window_;
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  w.cbIni->lineEdit()->setFocus();
  // Typing alone opens nothing, so the text being typed is not replaced.
  QTest::keyClicks(w.cbIni->lineEdit(), path);
  QCOMPARE(w.cbIni->currentText(), path);
  // Still empty, which shows that the typed path has not been opened yet.
  QCOMPARE(w.eMaster->text(), QString());
  QTest::keyClick(w.cbIni->lineEdit(), Qt::Key_Return);
  QCOMPARE(w.eMaster->text(), QString("/typed"));
  QCOMPARE(w.cbIni->currentText(), path);
  // The path shown is already the one typed, so the list is not touched.
  QCOMPARE(w.cbIni->count(), 0);
  // Choosing an entry from the list opens it as well.
  const QString other = Path("other.ini");
  WriteFile(other, "[source]\r\nmaster=/other\r\n");
  // Opened in this order, the later path ends on top, which puts the other descriptor at index 1
  // for the selection below.
  w.Driver().OpenDescriptor(Std(other), nullptr);
  w.Driver().OpenDescriptor(Std(path), nullptr);
  QCOMPARE(Items(*w.cbIni), (QStringList{path, other}));
  w.cbIni->setCurrentIndex(1);
  // QComboBox sends activated for a choice made by the user, not for setCurrentIndex called from
  // code, so the test sends the signal itself.
  emit w.cbIni->activated(1);
  QCOMPARE(w.eMaster->text(), QString("/other"));
}

void MainWindowTest::addRecent_data() {
  QTest::addColumn<QStringList>("items");
  QTest::addColumn<QString>("entry");
  QTest::addColumn<QStringList>("expected");

  QStringList ten;
  for (int i = 0; i < 10; ++i) ten << QString("/d/%1.ini").arg(i);
  // Ten entries already reach the limit, so the new one pushes out /d/9.ini and the length stays
  // at ten.
  QStringList tenPlusOne = ten;
  tenPlusOne.removeLast();
  tenPlusOne.prepend("/new.ini");
  QStringList twelve;
  for (int i = 0; i < 12; ++i) twelve << QString("/d/%1.ini").arg(i);
  // A list that is already longer than the limit is not cut down to it: /new.ini comes in,
  // /d/11.ini goes, and twelve remain.
  QStringList twelvePlusOne = twelve;
  twelvePlusOne.removeLast();
  twelvePlusOne.prepend("/new.ini");

  QTest::newRow("new entry on top")
      << QStringList{"/a.ini"} << "/b.ini" << QStringList{"/b.ini", "/a.ini"};
  QTest::newRow("present entry moves") << QStringList{"/a.ini", "/b.ini", "/c.ini"} << "/c.ini"
                                       << QStringList{"/c.ini", "/a.ini", "/b.ini"};
  // The comparison ignores letter case, for Cyrillic too. The entry that moves up is the stored
  // spelling, not the one passed in.
  QTest::newRow("other case keeps the stored text")
      << QStringList{"/a.ini", "/Дир/B.INI"} << "/дир/b.ini" << QStringList{"/Дир/B.INI", "/a.ini"};
  // With /x, /a, /X the search for /x matches both ends. The last match, /X, is the one moved to
  // the top, and the older /x stays as a second entry.
  QTest::newRow("duplicates: the last one is found")
      << QStringList{"/x", "/a", "/X"} << "/x" << QStringList{"/X", "/x", "/a"};
  QTest::newRow("ten and one more") << ten << "/new.ini" << tenPlusOne;
  QTest::newRow("twelve drop only one") << twelve << "/new.ini" << twelvePlusOne;
  // An empty entry is treated like any other; openDescriptor relies on this when a bare list file
  // is opened.
  QTest::newRow("empty entry") << QStringList{"/a"} << "" << QStringList{"", "/a"};
  QTest::newRow("empty list") << QStringList{} << "/a" << QStringList{"/a"};
}

void MainWindowTest::addRecent() {
  QFETCH(QStringList, items);
  QFETCH(QString, entry);
  QFETCH(QStringList, expected);
  ui::AddRecent(items, entry, kMaxRecent);
  QCOMPARE(items, expected);
}

void MainWindowTest::sameDescriptorTwiceAndLetterCase() {
  const QString a = Path("A.ini");
  const QString b = Path("b.ini");
  WriteFile(a, "[source]\r\n");
  WriteFile(b, "[source]\r\n");
  TfrmMain& w = *window_;
  w.Driver().OpenDescriptor(Std(a), nullptr);
  w.Driver().OpenDescriptor(Std(b), nullptr);
  QCOMPARE(Items(*w.cbIni), (QStringList{b, a}));
  // Opening the entry that is already on top adds no duplicate.
  w.Driver().OpenDescriptor(Std(b), nullptr);
  QCOMPARE(Items(*w.cbIni), (QStringList{b, a}));

  // The same path in other letter case: the stored entry moves up unchanged.
  const QString otherCase = Path("a.INI");
  // Just the name is shown here and nothing is opened, so no file with this spelling has to exist
  // on a file system that tells letter case apart.
  w.ShowDescriptorName(Std(otherCase));
  // The edit field keeps the spelling it was given, while the list below it keeps the stored one.
  QCOMPARE(w.cbIni->currentText(), otherCase);
  QCOMPARE(Items(*w.cbIni), (QStringList{a, b}));
}

void MainWindowTest::twelveStoredKeepTwelve() {
  QStringList twelve;
  for (int i = 0; i < 12; ++i) twelve << Path(QString("d%1.ini").arg(i));
  std::vector<std::string> stored;
  for (const QString& item : twelve) stored.push_back(Std(item));
  // Stored in the window's own format before a new window is built, as if an earlier run had left
  // twelve entries behind.
  QSettings("Orvane", "Morvex").setValue("IniMRU", QString::fromStdString(ToCommaText(stored)));
  // The right side is evaluated first: the new window reads the settings while the old one still
  // exists. Whatever the old one stores as it is destroyed comes too late to change what was read.
  window_ = std::make_unique<TfrmMain>();
  QCOMPARE(Items(*window_->cbIni), twelve);

  const QString fresh = Path("fresh.ini");
  WriteFile(fresh, "[source]\r\n");
  window_->Driver().OpenDescriptor(Std(fresh), nullptr);
  // One entry in and one out: the stored length is kept instead of being cut to the limit.
  QCOMPARE(window_->cbIni->count(), 12);
  QCOMPARE(window_->cbIni->itemText(0), fresh);
  // The window is destroyed before the settings are read, so that what it saves on its way out is
  // included.
  window_.reset();
  QCOMPARE(FromCommaText(Std(QSettings("Orvane", "Morvex").value("IniMRU").toString())).size(),
           size_t(12));
}

void MainWindowTest::pathWithBlanksRoundTrips() {
  const QString spaced = Path("with blanks/my desc.ini");
  WriteFile(spaced, "[source]\r\n");
  window_->Driver().OpenDescriptor(Std(spaced), nullptr);
  window_.reset();
  const QString raw = QSettings("Orvane", "Morvex").value("IniMRU").toString();
  // Blanks separate items in comma text, so a path containing them is stored in quotes; otherwise
  // it would come back as several entries.
  QCOMPARE(raw, "\"" + spaced + "\"");
  window_ = std::make_unique<TfrmMain>();
  QCOMPARE(Items(*window_->cbIni), QStringList{spaced});

  // A value written by hand without quotes.
  window_.reset();
  // The window was destroyed just above, so it can no longer write its own list over the file
  // prepared here.
  const QString conf = QSettings("Orvane", "Morvex").fileName();
  QFile file(conf);
  QVERIFY(file.open(QIODevice::WriteOnly));
  // QSettings splits an unquoted value at its comma into a string list instead of returning one
  // string, and the window has to cope with that. The unquoted blank then separates as well, so /b
  // c.ini ends up as the two entries /b and c.ini.
  file.write("[General]\nIniMRU=/a.ini, /b c.ini\n");
  file.close();
  window_ = std::make_unique<TfrmMain>();
  QCOMPARE(Items(*window_->cbIni), (QStringList{"/a.ini", "/b", "c.ini"}));
}

void MainWindowTest::editsReachTheSyncObject() {
  TfrmMain& w = *window_;
  w.eMaster->setText("  /master  ");
  w.eServer->setText("  host:7001  ");
  w.eDir->setText("  " + dir_->path() + "  ");
  THashSync& sync = w.Driver().HashSync();
  // Three fields, two rules: the master keeps its outer blanks, while server and directory lose
  // them.
  QCOMPARE(sync.Settings().Value("master"), std::string("  /master  "));
  QCOMPARE(sync.Settings().Value("server"), std::string("host:7001"));
  QCOMPARE(sync.Filter().Dir, Std(dir_->path()));
  w.eMaster->setText("");
  // Emptying the field removes the setting altogether; it does not stay behind with an empty
  // value.
  QCOMPARE(sync.Settings().IndexOfName("master"), -1);
  w.cbList->setEditText("  FileList.csv ");
  // The change handler is called directly, so the new text has reached the sync object before the
  // next line looks at it.
  w.cbListChange();
  QCOMPARE(sync.ListName(), std::string("FileList.csv"));
  // In memory only: the descriptor is not marked modified.
  QVERIFY(!sync.Modified());

  // Clearing the server makes the next operation local again.
  w.eServer->setText("");
  QCOMPARE(sync.Settings().IndexOfName("server"), -1);
}

void MainWindowTest::listInfo_data() {
  QTest::addColumn<bool>("setDir");
  QTest::addColumn<bool>("createList");
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("red");
  QTest::newRow("no directory") << false << false << "Список не используется" << false;
  QTest::newRow("missing list") << true << false << "Файл не найден" << true;
  // The test file has 2048 bytes, shown as 2 kb. The expected text stops before the date, which
  // differs from run to run.
  QTest::newRow("present list") << true << true << "Размер: 2 kb; Дата: " << false;
}

void MainWindowTest::listInfo() {
  QFETCH(bool, setDir);
  QFETCH(bool, createList);
  QFETCH(QString, text);
  QFETCH(bool, red);
  TfrmMain& w = *window_;
  w.cbList->setEditText("FileList.md5");
  w.cbListChange();
  // Written before the directory is entered, so the list is already there when the window first
  // looks for it.
  if (createList) WriteFile(Path("FileList.md5"), QByteArray(2048, 'x'));
  if (setDir) w.eDir->setText(dir_->path());
  // Asked for explicitly, so the label shows the present state of the disk whatever the edits
  // above have triggered.
  w.RefreshListInfo();
  QVERIFY2(w.lList->text().startsWith(text), qPrintable(w.lList->text()));
  const QColor colour = w.lList->palette().color(QPalette::WindowText);
  // The colour is compared in both directions: red for the missing file, and not red in the other
  // rows.
  QCOMPARE(colour == QColor(Qt::red), red);
}

void MainWindowTest::buildCheckAndSyncFromTheButtons() {
  const QString master = Path("master");
  const QString target = Path("target");
  const QStringList files{"a.txt", "sub/b.txt", "sub/deep/c.bin"};
  for (const QString& file : files) WriteFile(master + "/" + file, file.toUtf8() + " content");
  QDir().mkpath(target);
  const QString descriptor = target + "/sync.ini";
  WriteFile(descriptor, ("[source]\r\nlist=FileList.md5\r\nmaster=" + master + "\r\n").toUtf8());
  // The master has no such file, so the sync must delete it; this is the one deletion in the
  // counters and the one marked line.
  WriteFile(target + "/obsolete.txt", "gone after the sync");
  TfrmMain& w = *window_;
  w.Driver().OpenDescriptor(Std(descriptor), nullptr);
  QCOMPARE(w.lList->text(), QString("Файл не найден"));

  // Synchronise: the changes are confirmed in the list editor, the counters
  // first and the deletion marked.
  QString confirmation;
  QStringList marked;
  // The confirmation reaches the fake as a list editor. The handler notes its text and the
  // highlighted parts, then accepts, without which the changes would not be applied.
  dialogs_->handlers["frmEdit"] = [&](QDialog& dialog) {
    const auto* data = dialog.findChild<QPlainTextEdit*>("mData");
    confirmation = data->toPlainText();
    for (const auto& mark : data->extraSelections()) marked << mark.cursor.selectedText();
    return int(QDialog::Accepted);
  };
  // The dialog is answered by the fake, so the click returns after the whole sync has run and the
  // files can be checked at once.
  QTest::mouseClick(w.bSync, Qt::LeftButton);
  for (const QString& file : files) {
    QCOMPARE(ReadFile(target + "/" + file), file.toUtf8() + " content");
    // The change report writes paths with backslashes, so sub/b.txt has to be looked up as
    // sub\b.txt.
    QVERIFY2(confirmation.contains(QString(file).replace('/', '\\')), qPrintable(confirmation));
  }
  // Three master files are missing in the target and obsolete.txt is missing in the master, which
  // gives 3 added and 1 deleted. The descriptor sync.ini also lies in the target but is not
  // counted as a deletion.
  QVERIFY2(confirmation.startsWith("Неизменно: 0; Добавлено: 3; Удалено: 1; Изменено: 0\n\n"),
           qPrintable(confirmation));
  QCOMPARE(marked, QStringList{"-obsolete.txt"});
  QVERIFY(!QFile::exists(target + "/obsolete.txt"));
  // The sync wrote the target's list; its information line follows.
  QVERIFY2(w.lList->text().startsWith("Размер: "), qPrintable(w.lList->text()));
  QVERIFY(w.pcMain->isEnabled());
  QStringList pane = PaneLines(w);
  QVERIFY(pane.contains("***Операция завершена"));
  QVERIFY(pane.contains("Синхронизация..."));  // a step: the pane gets it, the log does not
  // Every line the application log got from the front is in the pane too.
  for (const auto& [source, line, level] : log_->Records()) {
    QString text = QString::fromStdString(line);
    // The log puts these words before some lines and the pane does not, so they are taken off
    // before the search.
    for (const char* prefix : {"Task: ", "Info: "}) {
      if (text.startsWith(prefix)) text.remove(0, int(strlen(prefix)));
    }
    if (text.startsWith("Request: ")) continue;  // requests are not appended to the pane
    // The pane's lines were split at LF, so a logged text of several lines must have its CR LF
    // breaks turned into LF to be found in the joined text.
    QVERIFY2(pane.join('\n').contains(text.replace("\r\n", "\n")), qPrintable(text));
  }
  QCOMPARE(dialogs_->messages.size(), size_t(1));  // "... завершена. Изменено 3 файлов."

  // Build: the list file appears, its information line and the message box.
  dialogs_->messages.clear();
  QTest::mouseClick(w.bBuildList, Qt::LeftButton);
  QVERIFY(QFile::exists(target + "/FileList.md5"));
  QVERIFY2(w.lList->text().startsWith("Размер: "), qPrintable(w.lList->text()));
  QCOMPARE(dialogs_->messages.size(), size_t(1));
  QVERIFY(dialogs_->messages[0].text.endsWith("перестроен."));
  pane = PaneLines(w);
  for (const QString& file : files) {
    // The per-file progress of the build (throttled on screen) all in the pane.
    QVERIFY2(
        pane.filter(QString(file).replace('/', '\\')).size() >= 1 || pane.filter(file).size() >= 1,
        qPrintable(file));
  }

  // Check with cbNew: a new file is reported; the report goes to the pane
  // and the list editor.
  WriteFile(target + "/new.txt", "new");
  QString report;
  dialogs_->handlers["frmEdit"] = [&](QDialog& dialog) {
    report = dialog.findChild<QPlainTextEdit*>("mData")->toPlainText();
    return int(QDialog::Accepted);
  };
  // The box decides whether files that are not in the list are looked for too; new.txt was created
  // after the list was built.
  w.cbNew->setChecked(true);
  QTest::mouseClick(w.bListCheck, Qt::LeftButton);
  QVERIFY2(report.contains("Время обработки: "), qPrintable(report));
  QVERIFY2(report.contains("new.txt"), qPrintable(report));
  QVERIFY(w.LogText().contains("Время обработки: "));

  // Without cbNew only the listed entries are re-hashed.
  report.clear();
  w.cbNew->setChecked(false);
  QTest::mouseClick(w.bListCheck, Qt::LeftButton);
  // The report was cleared before this second check, so text in it proves that the editor was
  // opened again. Otherwise the missing new.txt would also be satisfied by a check that reported
  // nothing.
  QVERIFY(!report.isEmpty());
  QVERIFY2(!report.contains("new.txt"), qPrintable(report));
}

void MainWindowTest::prepareAndCompleteFromTheButtons() {
  const QString master = Path("master");
  const QString target = Path("target");
  WriteFile(master + "/one.txt", "one");
  WriteFile(master + "/two.txt", "two");
  QDir().mkpath(target);
  const QString descriptor = target + "/sync.ini";
  WriteFile(descriptor, ("[source]\r\nlist=FileList.md5\r\nmaster=" + master + "\r\n").toUtf8());
  TfrmMain& w = *window_;
  w.Driver().OpenDescriptor(Std(descriptor), nullptr);

  // Cancelled save dialog: nothing written.
  QTest::mouseClick(w.bSyncPrepare, Qt::LeftButton);
  QCOMPARE(dialogs_->saveRequests.size(), size_t(1));
  QVERIFY(dialogs_->saveRequests[0].filter.isEmpty());
  QVERIFY(dialogs_->saveRequests[0].defaultExt.isEmpty());
  QVERIFY(!QFile::exists(Path("changes.diff")));

  // The chosen name has no extension. Two files come from it, changes.diff and changes.list, side
  // by side.
  dialogs_->fileAnswers.push_back(Path("changes"));
  QTest::mouseClick(w.bSyncPrepare, Qt::LeftButton);
  QVERIFY(QFile::exists(Path("changes.diff")));
  QVERIFY(QFile::exists(Path("changes.list")));
  // Preparing writes the change files but leaves the target as it was; the copying waits for the
  // second button.
  QVERIFY(!QFile::exists(target + "/one.txt"));

  dialogs_->fileAnswers.push_back(Path("changes.diff"));
  // Applying the prepared changes asks for confirmation through the list editor. With no handler
  // the fake would cancel it and nothing would be copied.
  dialogs_->handlers["frmEdit"] = [](QDialog&) { return int(QDialog::Accepted); };
  QTest::mouseClick(w.bSyncResume, Qt::LeftButton);
  QCOMPARE(dialogs_->openRequests.back().filter, QString("*.diff|*.diff"));
  QCOMPARE(ReadFile(target + "/one.txt"), QByteArray("one"));
  QCOMPARE(ReadFile(target + "/two.txt"), QByteArray("two"));
  QVERIFY(w.pcMain->isEnabled());
}

void MainWindowTest::errorsGoToPaneLogAndBox() {
  TfrmMain& w = *window_;
  // A directory that does not exist: the build fails.
  w.cbList->setEditText("FileList.md5");
  w.cbListChange();
  w.eDir->setText(Path("missing"));
  // The failure must not leave the click handler as an exception: the page is enabled again, and
  // the error arrives as a box, a pane line and a log record.
  QTest::mouseClick(w.bBuildList, Qt::LeftButton);
  QVERIFY(w.pcMain->isEnabled());
  QCOMPARE(dialogs_->messages.size(), size_t(1));
  const MessageRequest& box = dialogs_->messages[0];
  QCOMPARE(box.icon, MsgIcon::Error);
  QVERIFY(!box.text.isEmpty());
  const QStringList pane = PaneLines(w);
  // The same message is expected in all three places; pane and log add the prefix "ERROR: ", the
  // box does not.
  QVERIFY2(pane.contains("ERROR: " + box.text), qPrintable(pane.join('\n')));
  QVERIFY(pane.contains("***Операция завершена"));
  bool logged = false;
  for (const auto& [source, line, level] : log_->Records()) {
    // Other records may surround the error, so one that matches in both text and level is enough.
    logged |= line == "ERROR: " + Std(box.text) && level == 8;
  }
  QVERIFY(logged);
  // A failed task has to close its bracket as well. A level left above zero would keep the pages
  // disabled after later tasks.
  QCOMPARE(prog_->TaskLevel(), 0);
}

void MainWindowTest::logPaneFillsInBatchesWhenSeen() {
  TfrmMain& w = *window_;
  // Looks at the text widget itself, because LogText also includes the lines that are still
  // waiting to be put there.
  const auto paneText = [&w] { return w.mLog->document()->toPlainText(); };
  // Hidden: nothing reaches the pane, nothing is laid out, nothing is lost.
  for (int i = 0; i < 1000; ++i) w.AddLogLine("line " + std::to_string(i));
  QVERIFY(paneText().isEmpty());
  // A thousand lines have 999 breaks between them, so LogText already holds each line while the
  // pane is still empty.
  QCOMPARE(w.LogText().count('\n'), 999);
  w.AddLogLine("while hidden");
  // The window shown with the source page in front: still hidden.
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  // Two batch intervals give a pending timer time to fire, so an empty result means the lines are
  // held back and not merely late.
  QTest::qWait(2 * kLogBatchMs);
  QVERIFY(!paneText().contains("while hidden"));
  // The log page brought to front: everything that waited, in order.
  w.pcMain->setCurrentWidget(w.tsLog);
  QVERIFY(paneText().endsWith("] while hidden"));
  // The 1000 lines from the loop and the one added after them make 1001 lines, which have 1000
  // breaks between them.
  QCOMPARE(paneText().count('\n'), 1000);
  // Visible: a new line arrives within a batch interval without being asked.
  w.AddLogLine("while seen");
  QTRY_VERIFY_WITH_TIMEOUT(paneText().endsWith("] while seen"), 5000);
}

void MainWindowTest::windowSpeaksEnglishWhenAskedTo() {
  // The catalogue built beside the test programs, as the program finds its own.
  setenv("LC_ALL", "en_US.UTF-8", 1);
  // The variable has to be set first, and the window under test is built afterwards because its
  // captions are taken while it is being built. The window made by init keeps its Russian texts
  // and is not used here.
  InitTranslation(ProgramDir());
  QVERIFY2(!TranslationDir().empty(), "no catalogue beside the program");
  {
    TfrmMain w;
    QCOMPARE(w.pcMain->tabText(0), QString("Source"));
    QCOMPARE(w.bSync->text(), QString("Synchronising..."));
    QCOMPARE(w.bSync->toolTip(), QString("Synchronise the files..."));
    w.RefreshListInfo();
    QCOMPARE(w.lList->text(), QString("No list used"));
    // A started and finished task brings out the closing message, which is not one of the captions
    // and is checked in both the progress window and the pane.
    w.TaskStarted("task");
    w.TaskFinished();
    QCOMPARE(prog_->lMsg->text(), QString("Operation finished"));
    QVERIFY(PaneLines(w).contains("***Operation finished"));
  }
  // Back to the source texts for the other tests of this process.
  unsetenv("LC_ALL");
  // Removing the variable does not change a locale that the process has already set, so the
  // message category is put back to C by a call of its own. A newly built window then proves that
  // the source texts are in use again.
  std::setlocale(LC_MESSAGES, "C");
  TfrmMain russian;
  QCOMPARE(russian.pcMain->tabText(0), QString("Источник"));
}

void MainWindowTest::taskBracket() {
  TfrmMain& w = *window_;
  w.show();
  // Tasks nest and are counted: outer makes 1, inner 2, the first finish goes back to 1 and the
  // pages stay locked. The second reaches 0, which unlocks them and writes the closing line once
  // the outermost task is done.
  w.TaskStarted("outer");
  QVERIFY(!w.pcMain->isEnabled());
  // The window cannot be closed under a running task.
  QVERIFY(!w.close());
  QVERIFY(w.isVisible());
  w.TaskStarted("inner");
  w.TaskFinished();
  QVERIFY(!w.pcMain->isEnabled());
  QVERIFY(!PaneLines(w).contains("***Операция завершена"));
  w.TaskFinished();
  QVERIFY(w.pcMain->isEnabled());
  QCOMPARE(prog_->lMsg->text(), QString("Операция завершена"));
  QVERIFY(PaneLines(w).contains("***Операция завершена"));
  QVERIFY(w.close());

  w.AddLogLine("plain");
  // LogText is used because the window is closed by now, and a hidden pane does not receive new
  // lines.
  const QString last = w.LogText().split('\n').back();
  QVERIFY2(QRegularExpression(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] plain$)").match(last).hasMatch(),
           qPrintable(last));
}

void MainWindowTest::fileDialogs() {
  TfrmMain& w = *window_;
  const QString descriptor = Path("saved.ini");
  w.cbIni->setEditText("preset.ini");
  w.eMaster->setText("/m");
  // Answers are taken from a queue, so each one has to be in place before the click that opens its
  // dialog.
  dialogs_->fileAnswers.push_back(descriptor);
  QTest::mouseClick(w.lSave, Qt::LeftButton);
  // The save dialog proposes whatever stands in the descriptor box, even a name for which no file
  // exists.
  QCOMPARE(dialogs_->saveRequests.back().fileName, QString("preset.ini"));
  QCOMPARE(dialogs_->saveRequests.back().defaultExt, QString("sfv"));
  QCOMPARE(dialogs_->saveRequests.back().filter,
           QString("Файлы-описатели (*.ini; *.sfv)|*.ini;*.sfv"));
  QVERIFY(ReadFile(descriptor).contains("master=/m"));
  // Saving changes neither the combo box nor the recently used list.
  QCOMPARE(w.cbIni->currentText(), QString("preset.ini"));
  QCOMPARE(w.cbIni->count(), 0);

  dialogs_->fileAnswers.push_back(descriptor);
  QTest::mouseClick(w.lLoad, Qt::LeftButton);
  QCOMPARE(dialogs_->openRequests.back().defaultExt, QString("ini"));
  QCOMPARE(dialogs_->openRequests.back().filter,
           QString("Файлы-описатели (*.ini; *.sfv)|*.ini;*.sfv|Файлы-списки(*.md5; *.sfv; "
                   "*.csv)|*.md5;*.sfv;*.csv"));
  // Loading, unlike saving, makes the chosen file the current descriptor shown in the box.
  QCOMPARE(w.cbIni->currentText(), descriptor);

  dialogs_->fileAnswers.push_back(dir_->path());
  // The link by keyboard, as a button.
  w.show();
  // A key press needs a focused widget, and focus can be given reliably only once the window is on
  // screen.
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  w.lDir->setFocus();
  QTest::keyClick(w.lDir, Qt::Key_Space);
  QCOMPARE(dialogs_->directoryTitles.back(), QString("Выберите каталог"));
  QCOMPARE(w.eDir->text(), dir_->path());

  // The filter button edits the sync object's filter.
  dialogs_->handlers["frmFFilter"] = [](QDialog& dialog) {
    // One field is changed and the dialog accepted without a click, which is enough for the mask
    // to be copied into the filter.
    dialog.findChild<QLineEdit*>("eExFile")->setText("*.tmp");
    return int(QDialog::Accepted);
  };
  w.bFilterClick();
  // Reading the mask from the sync object shows that its own filter was edited and not a copy held
  // by the window.
  QCOMPARE(w.Driver().HashSync().Filter().ExMask, std::string("*.tmp"));
}

}  // namespace morvex::ui::testing

// The tests build real widgets, so the generated main has to create a full application object
// before the first one runs.
QTEST_MAIN(morvex::ui::testing::MainWindowTest)
#include "main_window_test.moc"
