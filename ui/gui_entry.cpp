#include "ui/gui_entry.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <cstdlib>
#include <memory>

#include "ui/dialogs.h"
#include "ui/frm_main.h"
#include "ui/frm_prog.h"

namespace morvex::ui {

namespace {

// Answers every box with its first button and grabs each modal dialog once
// instead of waiting for a user: the automation of the screenshot run.
class ScreenshotDialogs : public IDialogs {
 public:
  explicit ScreenshotDialogs(QString dir) : dir_(std::move(dir)) {}
  MsgResult MessageBox(const MessageRequest& request) override {
    return request.buttons == MsgButtons::YesNo ? MsgResult::No : MsgResult::Ok;
  }
  std::optional<QString> OpenFileName(const FileRequest&) override { return std::nullopt; }
  std::optional<QString> SaveFileName(const FileRequest&) override { return std::nullopt; }
  std::optional<QString> ExistingDirectory(QWidget*, const QString&) override {
    return std::nullopt;
  }
  int Exec(QDialog& dialog) override {
    dialog.show();
    QCoreApplication::processEvents();
    const QString name = dialog.objectName() == "frmFFilter" ? "filter" : dialog.objectName();
    dialog.grab().save(dir_ + "/" + name + ".png");
    dialog.hide();
    return QDialog::Rejected;
  }

 private:
  QString dir_;
};

void TakeScreenshots(TfrmMain& window, const QString& dir) {
  QDir().mkpath(dir);
  static ScreenshotDialogs dialogs(dir);
  IDialogs* previous = SetDialogs(&dialogs);
  window.pcMain->setCurrentIndex(0);
  QCoreApplication::processEvents();
  window.grab().save(dir + "/main_source.png");

  window.bFilterClick();

  // The progress window is grabbed from inside the build, at the first
  // progress text it shows.
  QTimer grabber;
  grabber.setInterval(100);
  bool grabbed = false;
  QObject::connect(&grabber, &QTimer::timeout, [&] {
    if (grabbed || frmProg == nullptr || !frmProg->isVisible() || frmProg->lMsg->text().isEmpty())
      return;
    // Well into the work, so that the bar shows some progress.
    const QProgressBar& bar = *frmProg->pb;
    if (bar.maximum() <= 0 || bar.value() < bar.maximum() / 3) return;
    frmProg->grab().save(dir + "/progress.png");
    grabbed = true;
  });
  grabber.start();
  window.bBuildListClick();
  grabber.stop();

  window.pcMain->setCurrentIndex(1);
  window.mLog->moveCursor(QTextCursor::Start);
  QCoreApplication::processEvents();
  window.grab().save(dir + "/main_log.png");
  SetDialogs(previous);
  QCoreApplication::quit();
}

class GuiSession : public IGuiSession {
 public:
  GuiSession(int& argc, char** argv, bool interactive) : interactive_(interactive) {
    if (QApplication::instance() == nullptr) app_ = std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationName("Morvex");
    QApplication::setApplicationDisplayName("Morvex");
    QApplication::setOrganizationName("Orvane");
    // Without a message loop of our own, closing the last box of a command
    // must not ask the application to quit.
    QApplication::setQuitOnLastWindowClosed(interactive);
    main_ = std::make_unique<TfrmMain>();
    frmMain = main_.get();
    prog_ = std::make_unique<TfrmProg>();
    frmProg = prog_.get();
  }

  ~GuiSession() override {
    main_.reset();
    frmMain = nullptr;
    prog_.reset();
    frmProg = nullptr;
    app_.reset();
  }

  OperationDriver& Driver() override { return main_->Driver(); }

  int RunMessageLoop() override {
    if (!interactive_) return 0;
    main_->show();
    const QString shots = qEnvironmentVariable("MORVEX_SCREENSHOT_DIR");
    if (!shots.isEmpty()) {
      TfrmMain* window = main_.get();
      // A timer the window owns, so that it goes with the window.
      auto* timer = new QTimer(window);
      timer->setSingleShot(true);
      QObject::connect(timer, &QTimer::timeout, window,
                       [window, shots] { TakeScreenshots(*window, shots); });
      timer->start(300);
    }
    return QApplication::exec();
  }

 private:
  bool interactive_;
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<TfrmMain> main_;
  std::unique_ptr<TfrmProg> prog_;
};

class QtGuiFactory : public IGuiFactory {
 public:
  std::unique_ptr<IGuiSession> CreateSession(int& argc, char** argv, bool interactive) override {
    // Without a platform to open, QApplication would abort the process; the
    // caller falls back to the console instead.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
      return nullptr;
    }
    return std::make_unique<GuiSession>(argc, argv, interactive);
  }
};

}  // namespace

IGuiFactory& GuiFactory() {
  static QtGuiFactory factory;
  return factory;
}

}  // namespace morvex::ui
