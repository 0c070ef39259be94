// The window with a server-backed descriptor and two in-process sync
// servers: synchronising from the button, and editing the server field
// dropping the connection so that the next run connects to the server now
// named.
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "app/globals.h"
#include "sync/serv_sync.h"
#include "tests/support/in_process_server.h"
#include "tests/support/qt/fake_dialogs.h"
#include "tests/support/qt/files.h"
#include "ui/frm_main.h"
#include "ui/frm_prog.h"

namespace morvex::ui::testing {

using morvex::testing::FakeDialogs;

namespace {

using morvex::testing::ReadFile;
using morvex::testing::WriteFile;

// A sync server on 127.0.0.1 with a free port, run by a thread of its own.
class LocalServer {
 public:
  explicit LocalServer(const QString& root) : server_(root.toStdString()) {}
  [[nodiscard]] QString Text() const { return QString::fromStdString(server_.Text()); }
  [[nodiscard]] uint64_t Accepted() { return server_.Server().AcceptedConnections(); }

 private:
  morvex::testing::InProcessServer server_;
};

}  // namespace

class ServerSyncTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void editingTheServerConnectsAnew();

 private:
  std::unique_ptr<QTemporaryDir> configDir_;
};

void ServerSyncTest::initTestCase() {
  configDir_ = std::make_unique<QTemporaryDir>();
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configDir_->path());
}

void ServerSyncTest::editingTheServerConnectsAnew() {
  QTemporaryDir dir;
  const QString rootA = dir.filePath("rootA");
  const QString rootB = dir.filePath("rootB");
  WriteFile(rootA + "/app/readme.txt", "from A");
  WriteFile(rootA + "/app/bin/tool.bin", "tool A");
  WriteFile(rootB + "/app/readme.txt", "from B");
  WriteFile(rootB + "/app/bin/tool.bin", "tool B");
  LocalServer serverA(rootA);
  LocalServer serverB(rootB);

  const QString target = dir.filePath("target");
  const QString descriptor = target + "/App.ini";
  WriteFile(descriptor,
            ("[source]\r\nmaster=app\r\nlist=FileList.md5\r\nserver=" + serverA.Text() + "\r\n")
                .toUtf8());

  SilentMode = false;
  FakeDialogs dialogs;
  dialogs.handlers["frmEdit"] = [](QDialog&) { return int(QDialog::Accepted); };
  TfrmProg prog;
  frmProg = &prog;
  {
    TfrmMain window;
    frmMain = &window;
    window.Driver().OpenDescriptor(descriptor.toStdString(), nullptr);
    QCOMPARE(window.eServer->text(), serverA.Text());

    QTest::mouseClick(window.bSync, Qt::LeftButton);
    QCOMPARE(ReadFile(target + "/readme.txt"), QByteArray("from A"));
    QCOMPARE(ReadFile(target + "/bin/tool.bin"), QByteArray("tool A"));
    auto* served = dynamic_cast<TServSync*>(&window.Driver().HashSync());
    QVERIFY(served != nullptr);
    QVERIFY(served->Source() != nullptr);
    // The task title names the master as server + "\" + master.
    QVERIFY2(window.LogText().contains("\"" + serverA.Text() + "\\app\""),
             qPrintable(window.LogText()));

    // Editing the server drops the connection object at once.
    window.eServer->setText(" " + serverB.Text() + " ");
    QVERIFY(served->Source() == nullptr);
    QCOMPARE(window.Driver().HashSync().Settings().Value("server"), serverB.Text().toStdString());
    const uint64_t acceptedByB = serverB.Accepted();
    QTest::mouseClick(window.bSync, Qt::LeftButton);
    QVERIFY(serverB.Accepted() > acceptedByB);
    QCOMPARE(ReadFile(target + "/readme.txt"), QByteArray("from B"));
    QCOMPARE(ReadFile(target + "/bin/tool.bin"), QByteArray("tool B"));
    QVERIFY(!window.LogText().contains("ERROR"));
    QVERIFY(dynamic_cast<TServSync*>(&window.Driver().HashSync())->Source() != nullptr);
  }
  frmMain = nullptr;
  frmProg = nullptr;
}

}  // namespace morvex::ui::testing

QTEST_MAIN(morvex::ui::testing::ServerSyncTest)
#include "server_sync_test.moc"
