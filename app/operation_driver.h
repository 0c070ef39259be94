// The operation driver: the operations behind the main window's buttons and
// behind the command runner, kept free of any window system so that command
// mode runs over ssh and from cron. OperationDriver owns the one sync object
// of the process (a local THashSync or a server-backed TServSync, swapped by
// SelectSyncEngine) and holds the progress front, which every new sync object
// is handed. The window services it needs come through IDriverHost: the Qt
// main window implements it, and so does ConsoleHost for the console.
//
// Every operation brackets its work as one progress task: it reports its
// title with nfTask through the sync object (the front turns that into the
// host's TaskStarted) and always calls the host's TaskFinished in its
// clean-up, also when the work fails. Errors are not caught here; they leave
// the operation after the bracket is closed and the sync object's lists are
// cleared. The window passes them to HandleError; RunCommand does that itself.
//
// Main thread only. The host and the front must outlive the driver.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "front/app_front.h"
#include "front/change_report.h"
#include "platform/dir_lock.h"

namespace morvex {

class THashSync;
class StringList;

// Window services the operations call. Texts are UTF-8.
class IDriverHost {
 public:
  virtual ~IDriverHost() = default;

  // The task bracket. The front calls TaskStarted when it sees an nfTask
  // report with a text; the driver calls TaskFinished in every operation's
  // clean-up. The window disables its pages while the outermost task runs
  // and writes "***Операция завершена" to its log pane when it ends.
  virtual void TaskStarted(const std::string& text) = 0;
  virtual void TaskFinished() = 0;
  // Fill the window's controls from Driver().HashSync().
  virtual void ShowSettings() = 0;
  // Recompute the list-file information line.
  virtual void RefreshListInfo() = 0;
  // Append one time-stamped line to the log pane.
  virtual void AddLogLine(const std::string& text) = 0;
  // Show a text in the list dialog (the report of a list check).
  virtual void ShowText(const std::string& text) = 0;
  // Ask for the base name of a change file pair to write (the save dialog
  // sdSync: no default extension, no filter). Empty: cancelled.
  virtual std::string ChooseChangeFileToSave() = 0;
  // Ask for a change file to apply (the open dialog odSync, filter
  // "*.diff|*.diff"). Empty: cancelled.
  virtual std::string ChooseChangeFileToOpen() = 0;
  // A plain message box shown by the window itself, not through the front
  // (for "Список файлов "%s" перестроен.").
  virtual void ShowMessage(const std::string& text) = 0;
  // Write "ERROR: <message>" to the log pane and show the message in the
  // platform's error box. The driver has already written the line to the
  // application log and never passes the silent abort (EAbort) here.
  virtual void ApplicationErrorHandler(const std::string& message) = 0;
};

class OperationDriver {
 public:
  // Deletes the program file's leftover ".bak" (set aside by the last
  // self-update; a failure is ignored) and creates a local THashSync with
  // `front` (null: the sync object makes a default front of its own).
  OperationDriver(IDriverHost& host, IAppFrontPtr front);
  // Destroys the sync object, whose destruction saves a modified descriptor
  // (ignoring errors of that save).
  ~OperationDriver();
  OperationDriver(const OperationDriver&) = delete;
  OperationDriver& operator=(const OperationDriver&) = delete;

  // The current sync object; replaced only by SelectSyncEngine, so do not
  // keep the reference across an operation.
  [[nodiscard]] THashSync& HashSync() { return *hashSync_; }
  [[nodiscard]] const IAppFrontPtr& Front() const { return front_; }
  [[nodiscard]] IDriverHost& Host() { return host_; }

  // Loads a descriptor or list file (an empty path loads nothing), merges
  // `options` in override mode and loads the settings again, so that every
  // option (dir, list, the filter keys, error, ForceCopy, listlive too)
  // takes effect in this run; clears SilentMode when the settings say
  // verbose=1, and shows the settings.
  void OpenDescriptor(const std::string& path, const StringList* options);
  // In interactive mode (empty Command): opens the ".ini" named like the
  // program file when it exists. Called once by the entry after the window
  // has been created.
  void OpenDefaultDescriptor();
  void SaveDescriptorAs(const std::string& path);
  // Makes the sync object local or server-backed as its `server` setting
  // says; a new object takes over the old one's settings, descriptor and
  // front. On failure the old object stays and the error propagates.
  void SelectSyncEngine();

  // One-pass synchronisation of the target with the master (bSyncClick).
  void RunSync();
  // The dry run of RunSync: the same task, engine choice, adoption of the
  // master's settings and comparison, then the changes and their summary
  // are shown instead of applied. The sync object must be in dry-run mode
  // (THashSync::SetDryRun) from before its descriptor was loaded, so that
  // nothing is written. Returns the number of changes a sync would make.
  int DryRunSync();
  // First half of a two-pass synchronisation (bSyncPrepareClick). Writes
  // base+".diff" and base+".list" when changes were found. Without `base`
  // the host is asked (a cancelled choice writes nothing). With
  // `writeWhenUnchanged` and a base (the prepare command) an empty change
  // file and the list are written when nothing changed too, so that a pair
  // left by an earlier run is never applied later. Returns whether the pair
  // was written.
  bool SyncPrepare(std::optional<std::string> base = std::nullopt, bool writeWhenUnchanged = false);
  // bSyncResumeClick: asks the host for a change file; does nothing when the
  // choice is cancelled.
  void SyncResume();
  // Second half: applies a change file and the ".list" beside it (the change
  // file's extension replaced). Both files are left in place.
  void CompleteSync(const std::string& changeFile);
  // Rebuilds and saves the directory's list (bBuildListClick). With
  // `showMessage` the host shows "Список файлов "%s" перестроен."; without
  // it the text goes to the front as a message instead.
  void BuildList(bool showMessage = true);
  // Checks the directory against its list (bListCheckClick) and shows the
  // report through the host; `searchNew` is the state of cbNew. With
  // `report` the text is handed back there instead of being shown (the
  // silent check command prints it). Returns the number of differences.
  int ListCheck(bool searchNew, std::string* report = nullptr);

  // Runs Command with DescriptorArg and Params (sync, resume, run, and the
  // window operations build, check, prepare) and returns the exit code: 0
  // success, 1 any error (already reported through HandleError; nothing
  // reported for a cancellation), 2 from check when differences were found
  // and from a dry run (DryRun) when a sync would change something, 3 when a
  // sync or resume confirmation was refused (nothing was changed and the
  // `run` program is not started). sync, resume, build, check and prepare
  // refuse a descriptor argument that names no file.
  // The caller ends the process with it after destroying the driver.
  // A front that takes change records (IChangeReport) gets the changes of
  // a dry run and the differences of a check as records, and RunFinished
  // with the outcome at the end.
  [[nodiscard]] int RunCommand();

  // The application's error handling: for EAbort only the line "Операция
  // прервана пользователем" in the application log and the log pane;
  // otherwise writes
  // "ERROR: <message>" to the application log and calls the host's
  // ApplicationErrorHandler. For the window's handlers of failed operations.
  void HandleError(const std::exception& error);

 private:
  [[nodiscard]] int RunCommandBody();
  // The front's IChangeReport, or null.
  [[nodiscard]] IChangeReport* ChangeReportOfFront() const;
  void Report(const std::string& text, int32_t flags);
  [[nodiscard]] std::string Setting(const std::string& name) const;
  // The advisory lock of the target directory for one operation that
  // changes it. Held by another run: waits up to `lockwait` seconds (60 by
  // default), then raises an error naming the directory. No lock (and no
  // error) when the directory does not exist.
  [[nodiscard]] DirectoryLock LockTarget();

  IDriverHost& host_;
  IAppFrontPtr front_;
  std::unique_ptr<THashSync> hashSync_;
  std::string runError_;  // the error that ended RunCommand, for its summary
  bool runCancelled_ = false;
};

// The change file and list of a two-pass synchronisation named by the
// prepare command's `diff` option: "x.diff" (any case) gives the base "x",
// so that `resume -diff x.diff` finds x.list; any other value is the base.
[[nodiscard]] std::string ChangeFileBase(const std::string& diffOption);

}  // namespace morvex
