// TfrmMain: the program's main window. It owns the operation driver (and
// through it the one sync object of the process) and the GUI front, shows
// the settings of the current descriptor and lets the user edit them, offers
// the list and synchronisation commands as buttons, keeps the recently used
// descriptors in QSettings("Orvane", "Morvex") under "IniMRU", and keeps the
// time-stamped log pane. It is the driver's host and the front's window.
//
// Edits change the sync object in memory only. Every handler that runs an
// operation passes its error to the driver's error handling (the log pane,
// the application log, an error box; nothing for a cancel). In command mode
// the window is created the same way but never shown. Main thread only.
#pragma once

#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/operation_driver.h"
#include "ui/gui_front.h"
#include "ui/link_label.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTimer;

namespace morvex::ui {

class TfrmMain : public QWidget, public IDriverHost, public IFrontWindow {
  Q_OBJECT

 public:
  // Creates the driver with a new GUI front and loads the recently used list.
  explicit TfrmMain(QWidget* parent = nullptr);
  // Saves the recently used list, then destroys the driver (which saves a
  // modified descriptor) while the log pane still exists.
  ~TfrmMain() override;

  [[nodiscard]] OperationDriver& Driver() { return *driver_; }
  [[nodiscard]] const std::shared_ptr<TGUIFront>& Front() const { return front_; }

  // --- Window services.
  [[nodiscard]] std::string GetDescriptorName() const;
  void ShowDescriptorName(const std::string& path);
  void LoadRecentList();
  void SaveRecentList();
  void AddLogLineFmt(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Lines reach mLog in batches: at once when the pane can be seen (within
  // kLogBatchMs), otherwise when it is shown. FlushLog appends what waits;
  // LogText is the whole log, waiting lines included.
  void FlushLog();
  [[nodiscard]] QString LogText();

  // --- IDriverHost.
  void TaskStarted(const std::string& text) override;
  void TaskFinished() override;
  void ShowSettings() override;
  void RefreshListInfo() override;
  void AddLogLine(const std::string& text) override;
  void ShowText(const std::string& text) override;
  std::string ChooseChangeFileToSave() override;
  std::string ChooseChangeFileToOpen() override;
  void ShowMessage(const std::string& text) override;
  void ApplicationErrorHandler(const std::string& message) override;

  // --- IFrontWindow.
  uint32_t& LastProgressTick() override { return lastProgressTick_; }

  // --- Event handlers.
  void cbIniChange();
  void lSaveClick();
  void lLoadClick();
  void lDirClick();
  void bFilterClick();
  void eDirChange();
  void eMasterChange();
  void eServerChange();
  void cbListChange();
  void bSyncClick();
  void bBuildListClick();
  void bListCheckClick();
  void bSyncPrepareClick();
  void bSyncResumeClick();

  // --- Controls, named as their object names.
  QTabWidget* pcMain;
  QWidget* tsSource;
  QWidget* tsLog;
  QLabel* Label2;
  QComboBox* cbIni;
  LinkLabel* lSave;
  LinkLabel* lLoad;
  QLabel* Label1;
  QLineEdit* eDir;
  LinkLabel* lDir;
  QPushButton* bFilter;
  QGroupBox* gbList;
  QLabel* Label3;
  QComboBox* cbList;
  QLabel* lList;
  QPushButton* bBuildList;
  QPushButton* bListCheck;
  QCheckBox* cbNew;
  QGroupBox* gbSync;
  QLabel* Label4;
  QLineEdit* eMaster;
  QLabel* lbl1;
  QLineEdit* eServer;
  QPushButton* bSync;
  QPushButton* bSyncPrepare;
  QPushButton* bSyncResume;
  QPlainTextEdit* mLog;

 protected:
  // Refused while a task runs.
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildSourcePage();
  // Runs a handler's work and hands its error to the driver's error handling.
  void Guarded(const std::function<void()>& work);
  void ShowListInfo(const QString& text, bool error);

  std::shared_ptr<TGUIFront> front_;
  // Log lines not yet in mLog, and the timer that appends them while the
  // pane is visible.
  QStringList pendingLog_;
  QTimer* logFlush_;
  std::unique_ptr<OperationDriver> driver_;
  uint32_t lastProgressTick_ = 0;
};

// The process-wide main window; nullptr until the entry (or a test) sets it.
extern TfrmMain* frmMain;

// --- The recently used list, without a window.

// How long a line waits before a visible log pane shows it: a batch per
// interval costs one layout instead of one per line.
inline constexpr int kLogBatchMs = 100;

// Maximum entries kept by AddRecent.
inline constexpr int kMaxRecent = 10;

// Moves `entry` (found from the end, ignoring case; the stored text is kept)
// to the top, or inserts it there after dropping one last item when the list
// holds `maximum` items or more.
void AddRecent(QStringList& items, const QString& entry, int maximum);

}  // namespace morvex::ui
