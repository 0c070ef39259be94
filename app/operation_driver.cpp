#include "app/operation_driver.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <span>
#include <string_view>
#include <thread>

#include "app/command_line.h"
#include "app/console_host.h"
#include "app/globals.h"
#include "base/errors.h"
#include "base/path_utils.h"
#include "base/string_list.h"
#include "base/text_utils.h"
#include "base/translate.h"
#include "hashlist/change_list.h"
#include "log/app_log.h"
#include "log/custom_log.h"
#include "platform/clock.h"
#include "platform/code_page.h"
#include "platform/console_text.h"
#include "platform/dir_lock.h"
#include "platform/file_io.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/program_path.h"
#include "remote/vx_sync.h"
#include "sync/hash_sync.h"
#include "sync/serv_sync.h"

namespace morvex {

namespace {

// Every caller starts programs with the default show mode and no waiting.
constexpr int32_t kLaunchOptions = 10;

// The exit code of a command whose confirmation was refused.
constexpr int kExitDeclined = 3;
constexpr const char* kDeclinedMessage =
    TrNoop("Синхронизация не выполнена: изменения не подтверждены");

constexpr const char* kNoChangeFile = TrNoop("Не задан файл изменений: укажите -diff ФАЙЛ.diff");
constexpr const char* kCancelled = TrNoop("Операция прервана пользователем");

// The command words, in the order of CommandWord.
enum class CommandWord { kRun, kResume, kSync, kBuild, kCheck, kPrepare };
constexpr std::array<std::string_view, 6> kCommandWords{"run",   "resume", "sync",
                                                        "build", "check",  "prepare"};

// Runs body, then cleanup, also when body throws; an error of the cleanup
// on the error path must not hide the body's error.
template <class Body, class Cleanup>
void Bracketed(Body&& body, Cleanup&& cleanup) {
  try {
    body();
  } catch (...) {
    try {
      cleanup();
    } catch (...) {
    }
    throw;
  }
  cleanup();
}

// Seconds in the shortest general form with the user's decimal separator.
std::string FormatSeconds(uint32_t milliseconds) {
  std::string text = Format("%.15g", milliseconds / 1000.0);
  const std::string radix = UserDecimalSeparator();
  const size_t dot = text.find('.');
  if (dot != std::string::npos && !radix.empty()) text.replace(dot, 1, radix);
  return text;
}

void RemoveQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void RequireFile(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
    throw Exception(Format(Tr("Файл \"%s\" не существует"), path.c_str()));
  }
}

// Options that hold for one run and are never written into the
// descriptor: lifting a safety limit once must not lift it for good.
constexpr std::array<const char*, 3> kRunOnlyOptions{"allowempty", "maxdelete", "lockwait"};

// How long a run waits for another run on the same target to finish, unless
// `lockwait` says otherwise.
constexpr int kDefaultLockWaitSeconds = 60;
constexpr auto kLockRetry = std::chrono::milliseconds(100);

}  // namespace

std::string ChangeFileBase(const std::string& diffOption) {
  constexpr std::string_view kExt = ".diff";
  if (diffOption.size() > kExt.size() &&
      SameTextAscii(std::string_view(diffOption).substr(diffOption.size() - kExt.size()), kExt)) {
    return diffOption.substr(0, diffOption.size() - kExt.size());
  }
  return diffOption;
}

OperationDriver::OperationDriver(IDriverHost& host, IAppFrontPtr front)
    : host_(host), front_(std::move(front)) {
  // The program file the last self-update set aside is free by now. A dry
  // run leaves it: it may lie in the target.
  if (!DryRun) RemoveQuietly(ProgramPath() + ".bak");
  hashSync_ = std::make_unique<THashSync>(front_);
  if (!front_) front_ = hashSync_->Front();
}

OperationDriver::~OperationDriver() = default;

void OperationDriver::Report(const std::string& text, int32_t flags) {
  hashSync_->Report(text, flags);
}

std::string OperationDriver::Setting(const std::string& name) const {
  return hashSync_->Settings().Value(name);
}

void OperationDriver::OpenDescriptor(const std::string& path, const StringList* options) {
  if (!path.empty()) hashSync_->LoadDescriptor(path);
  if (options != nullptr && !options->Empty()) {
    StringList incoming = *options;
    (void)hashSync_->MergeSettings(incoming, true);
    // The fields (directory, list, filter, error mode, ForceCopy, list
    // lifetime) are loaded from the settings; an option given for this run
    // must reach them now, not only after the next adoption.
    hashSync_->LoadSettings(hashSync_->Settings());
  }
  if (Trim(Setting("verbose")) == "1") SilentMode = false;
  host_.ShowSettings();
}

void OperationDriver::OpenDefaultDescriptor() {
  if (!Command.empty()) return;
  const std::string path = ChangeFileExt(ProgramPath(), ".ini");
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) OpenDescriptor(path, nullptr);
}

void OperationDriver::SaveDescriptorAs(const std::string& path) {
  hashSync_->SaveDescriptor(path);
}

void OperationDriver::SelectSyncEngine() {
  const std::string server = Trim(Setting("server"));
  auto* current = dynamic_cast<TServSync*>(hashSync_.get());
  std::unique_ptr<THashSync> created;
  if (current != nullptr && server.empty()) {
    created = std::make_unique<THashSync>(front_);
  } else if (current == nullptr && !server.empty()) {
    auto serv = std::make_unique<TServSync>(front_);
    serv->SetSource(TVXSync::Create(server));
    created = std::move(serv);
  } else if (current != nullptr && !current->Source()) {
    current->SetSource(TVXSync::Create(server));
  }
  if (!created) return;
  try {
    created->Assign(*hashSync_);
  } catch (...) {
    // The half-taken-over copy must not save the descriptor on its way out.
    created->SetModified(false);
    throw;
  }
  // The old object's destruction saves its descriptor when modified.
  hashSync_ = std::move(created);
}

DirectoryLock OperationDriver::LockTarget() {
  const std::string dir = hashSync_->GetDir();
  DirectoryLock lock;
  // No directory yet: the operation fails on it with its own message.
  if (dir.empty()) return lock;
  int error = DirectoryLock::TryAcquire(dir, lock);
  if (error != EWOULDBLOCK) return lock;
  const std::string waitText = Trim(hashSync_->RunSetting("lockwait"));
  const int seconds = waitText.empty() ? kDefaultLockWaitSeconds : StrToIntDef(waitText, -1);
  if (seconds < 0)
    throw Exception(Format(Tr("Не верное значение lockwait: \"%s\""), waitText.c_str()));
  if (seconds > 0)
    Report(Format(Tr("Каталог \"%s\" занят другим запуском синхронизации; ожидание до %d с"),
                  dir.c_str(), seconds),
           nfInfo);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kLockRetry);
    error = DirectoryLock::TryAcquire(dir, lock);
    if (error != EWOULDBLOCK) return lock;
  }
  throw Exception(Format(Tr("Каталог \"%s\" занят другим запуском синхронизации: ожидание (%d с) "
                            "истекло, ничего не изменено"),
                         dir.c_str(), seconds));
}

void OperationDriver::RunSync() {
  std::string master = Setting("master");
  const std::string server = Setting("server");
  if (!server.empty()) master = server + "\\" + master;
  Report(Format(Tr("Синхронизация \"%s\" => \"%s\""), master.c_str(), hashSync_->GetDir().c_str()),
         nfTask);
  Bracketed(
      [&] {
        SelectSyncEngine();
        DirectoryLock lock = LockTarget();
        hashSync_->Sync();
      },
      [&] {
        host_.TaskFinished();
        // The sync rewrote (or, failing, dropped) the target's list file.
        host_.RefreshListInfo();
      });
}

int OperationDriver::DryRunSync() {
  std::string master = Setting("master");
  const std::string server = Setting("server");
  if (!server.empty()) master = server + "\\" + master;
  Report(Format(Tr("Синхронизация \"%s\" => \"%s\""), master.c_str(), hashSync_->GetDir().c_str()),
         nfTask);
  int count = 0;
  std::unique_ptr<ChangeList> changes;
  Bracketed(
      [&] {
        SelectSyncEngine();
        changes = hashSync_->ComputeChanges();
        // A list a sync would refuse is refused here too.
        THashSync::CheckChangeNames(*changes);
        hashSync_->LeaveOwnFilesAlone(*changes);
        hashSync_->GuardDeletions(*changes);
        count = static_cast<int>(changes->size());
        if (changes->empty()) {
          hashSync_->ReportFmt(nfMessage,
                               Tr("Изменений не обнаружено при сихронизации \"%s\" => \"%s\""),
                               hashSync_->SourceDir().c_str(), hashSync_->TargetDir().c_str());
        }
        if (IChangeReport* report = ChangeReportOfFront()) {
          for (const Change& change : *changes) {
            report->ChangeFinished({change.op,
                                    change.name,
                                    hashSync_->ChangeSize(change),
                                    ChangeResult::kPlanned,
                                    {}});
          }
        }
        const int total = hashSync_->TargetList() ? hashSync_->TargetList()->Count() : 0;
        if (!QuietMode && !JsonOutput) {
          StandardOutput().Write(ForTerminal(ChangeReport(*changes, total)) + '\n');
        }
      },
      [&] {
        changes.reset();
        hashSync_->ClearLists();
        host_.TaskFinished();
      });
  return count;
}

bool OperationDriver::SyncPrepare(std::optional<std::string> base, bool writeWhenUnchanged) {
  SelectSyncEngine();
  const std::string master = Setting("master");
  const std::string dir = hashSync_->GetDir();
  Report(Format(Tr("Подготовка синхронизации \"%s\" => \"%s\""), master.c_str(), dir.c_str()),
         nfTask);
  bool written = false;
  std::unique_ptr<ChangeList> changes;
  Bracketed(
      [&] {
        DirectoryLock lock = LockTarget();
        changes = hashSync_->ComputeChanges();
        if (changes->empty()) {
          Report(Format(Tr("Изменений не обнаружено при сихронизации \"%s\" => \"%s\""),
                        master.c_str(), dir.c_str()),
                 nfMessage);
          if (!writeWhenUnchanged || !base) return;
        }
        const std::string chosen = base ? *base : host_.ChooseChangeFileToSave();
        if (chosen.empty()) return;
        // Both files are encoded before either is written: a name the code
        // page cannot hold leaves no half-made pair behind.
        const int codePage = hashSync_->CodePage();
        const std::string listText = hashSync_->SourceListText()->Text();
        const std::string listBytes = codePage == kUtf8CodePage
                                          ? listText
                                          : EncodeToCodePage(listText, codePage, chosen + ".list");
        SaveChangeList(*changes, chosen + ".diff", codePage);
        WriteStringToFile(chosen + ".list", listBytes);
        written = true;
      },
      [&] {
        changes.reset();
        hashSync_->ClearLists();
        host_.TaskFinished();
      });
  return written;
}

void OperationDriver::SyncResume() {
  const std::string changeFile = host_.ChooseChangeFileToOpen();
  if (!changeFile.empty()) CompleteSync(changeFile);
}

void OperationDriver::CompleteSync(const std::string& changeFile) {
  SelectSyncEngine();
  Report(Format(Tr("Завершение сихронизации \"%s\" => \"%s\""), Setting("master").c_str(),
                hashSync_->GetDir().c_str()),
         nfTask);
  std::unique_ptr<ChangeList> changes;
  Bracketed(
      [&] {
        DirectoryLock lock = LockTarget();
        hashSync_->ClearLists();
        hashSync_->PrepareSource();
        if (Trim(changeFile).empty()) throw Exception(Tr(kNoChangeFile));
        // A mistyped name must not pass for "nothing to do".
        RequireFile(changeFile);
        changes = std::make_unique<ChangeList>();
        LoadChangeList(*changes, changeFile, hashSync_->CodePage());
        const std::string listFile = ChangeFileExt(changeFile, ".list");
        RequireFile(listFile);
        hashSync_->LoadSourceList(listFile);
        hashSync_->ApplyAndSave(changes.get(), hashSync_->SourceListText()->Count());
      },
      [&] {
        changes.reset();
        hashSync_->ClearLists();
        host_.TaskFinished();
        host_.RefreshListInfo();
      });
}

void OperationDriver::BuildList(bool showMessage) {
  Report(Format(Tr("Построение списка файлов \"%s\""), hashSync_->GetListPath().c_str()), nfTask);
  Bracketed(
      [&] {
        DirectoryLock lock = LockTarget();
        hashSync_->RebuildList();
      },
      [&] { host_.TaskFinished(); });
  host_.RefreshListInfo();
  const std::string text =
      Format(Tr("Список файлов \"%s\" перестроен."), hashSync_->GetListPath().c_str());
  if (showMessage) {
    host_.ShowMessage(text);
  } else {
    Report(text, nfMessage);
  }
}

int OperationDriver::ListCheck(bool searchNew, std::string* report) {
  Report(Format(Tr("Проверка списка файлов \"%s\" для содержимого \"%s\""),
                hashSync_->ListName().c_str(), hashSync_->GetDir().c_str()),
         nfTask);
  std::unique_ptr<ChangeList> changes;
  std::string summary;
  uint32_t elapsed = 0;
  int differences = 0;
  Bracketed(
      [&] {
        const uint32_t start = GetTickCount();
        int total = 0;
        changes = hashSync_->CheckList(searchNew, total);
        elapsed = GetTickCount() - start;
        if (IChangeReport* changeReport = ChangeReportOfFront()) {
          const std::string dir = IncludeTrailingSlash(hashSync_->GetDir());
          for (const Change& change : *changes) {
            const auto info = LookupFile(dir + ListNameToNative(change.name));
            changeReport->ChangeFinished(
                {change.op, change.name, info ? info->size : -1, ChangeResult::kFound, {}});
          }
        }
        summary = ChangeReport(*changes, total);
        differences = static_cast<int>(changes->size());
      },
      [&] {
        host_.TaskFinished();
        changes.reset();
      });
  const std::string text =
      summary + "\r\n" + Tr("Время обработки: ") + FormatSeconds(elapsed) + " s";
  host_.AddLogLine(text);
  if (report != nullptr) {
    *report = text;
  } else {
    host_.ShowText(text);
  }
  return differences;
}

IChangeReport* OperationDriver::ChangeReportOfFront() const {
  return dynamic_cast<IChangeReport*>(front_.get());
}

int OperationDriver::RunCommand() {
  runError_.clear();
  runCancelled_ = false;
  const int exitCode = RunCommandBody();
  if (IChangeReport* report = ChangeReportOfFront()) {
    report->RunFinished({Command, DryRun, exitCode, runCancelled_, runError_});
  }
  return exitCode;
}

int OperationDriver::RunCommandBody() {
  int exitCode = 0;
  try {
    const std::string runLine = TakeParam(Params(), "run");
    const int index = IndexOfText(Command, std::span<const std::string_view>(kCommandWords));
    // The window opens an absent descriptor as an empty one to fill in. A
    // command has nobody to fill it in: the defaults would make the
    // descriptor's directory the target and delete whatever the master
    // lacks, so a mistyped path is an error before anything is read.
    const auto openDescriptor = [this] {
      if (!DescriptorArg.empty()) RequireFile(DescriptorArg);
      OpenDescriptor(DescriptorArg, &Params());
    };
    for (const char* key : kRunOnlyOptions)
      if (Params().IndexOfName(key) >= 0)
        hashSync_->RunOptions().SetValue(key, TakeParam(Params(), key));
    // A switch of this run, like the safety keys never stored.
    if (Trim(TakeParam(Params(), "noflush")) == "1") hashSync_->SetFlushBeforeList(false);
    switch (static_cast<CommandWord>(index)) {
      case CommandWord::kRun:
        if (LaunchProcess(DescriptorArg, kLaunchOptions) < 0) RaiseLastOSError(DescriptorArg);
        return 0;
      case CommandWord::kResume: {
        const std::string changeFile = TakeParam(Params(), "diff");
        if (Trim(changeFile).empty()) throw Exception(Tr(kNoChangeFile));
        openDescriptor();
        // The options merged just now do not by themselves rewrite the
        // descriptor.
        hashSync_->SetModified(false);
        // A change file is used once: applied or failed, it is gone after.
        Bracketed([&] { CompleteSync(changeFile); },
                  [&] {
                    if (changeFile.empty()) return;
                    RemoveQuietly(changeFile);
                    RemoveQuietly(ChangeFileExt(changeFile, ".list"));
                  });
        break;
      }
      case CommandWord::kSync:
        if (DryRun) {
          // Before the descriptor is read: loading purges pending deletions.
          hashSync_->SetDryRun(true);
          openDescriptor();
          return DryRunSync() > 0 ? 2 : 0;
        }
        openDescriptor();
        RunSync();
        break;
      case CommandWord::kBuild:
        openDescriptor();
        BuildList(!SilentMode);
        return 0;
      case CommandWord::kCheck: {
        // Taken out first: it is a switch of the check, not a setting.
        const bool searchNew = Trim(TakeParam(Params(), "new")) == "1";
        openDescriptor();
        // Unasked, the report is the command's output rather than a dialog.
        std::string report;
        const int differences = ListCheck(searchNew, SilentMode ? &report : nullptr);
        if (SilentMode && !QuietMode && !JsonOutput) {
          StandardOutput().Write(ForTerminal(report) + '\n');
        }
        return differences > 0 ? 2 : 0;
      }
      case CommandWord::kPrepare: {
        const std::string diff = TakeParam(Params(), "diff");
        if (Trim(diff).empty()) {
          throw Exception(Tr(kNoChangeFile));
        }
        openDescriptor();
        SyncPrepare(ChangeFileBase(diff), true);
        return 0;
      }
      default:
        throw Exception(Format(Tr("Неизвестная команда \"%s\":"), Command.c_str()) + "\r\n" +
                        GetCommandLineText());
    }
    // A refused confirmation changed nothing. Reported as success, every
    // later unattended run of a descriptor left with verbose=1 would do
    // nothing without anyone noticing; and the program to restart expects
    // the update it did not get.
    if (hashSync_->Declined()) {
      Report(Tr(kDeclinedMessage), nfError);
      return kExitDeclined;
    }
    if (!runLine.empty()) {
      Report(Tr("Запуск процесса: ") + runLine, nfInfo);
      if (LaunchProcess(runLine, kLaunchOptions) < 0) RaiseLastOSError(runLine);
    }
  } catch (const std::exception& error) {
    runCancelled_ = dynamic_cast<const EAbort*>(&error) != nullptr;
    if (!runCancelled_) runError_ = error.what();
    HandleError(error);
    exitCode = 1;
  } catch (...) {
    runError_ = "Unknown error";
    HandleError(Exception("Unknown error"));
    exitCode = 1;
  }
  return exitCode;
}

void OperationDriver::HandleError(const std::exception& error) {
  if (dynamic_cast<const EAbort*>(&error) != nullptr) {
    // No box for a cancel, but a log that ends with the operation's last file
    // and no word why would read like a crash.
    WriteLog(Tr(kCancelled), llInfo);
    host_.AddLogLine(Tr(kCancelled));
    return;
  }
  WriteLogFmt(llInfo, "ERROR: %s", error.what());
  host_.ApplicationErrorHandler(error.what());
}

}  // namespace morvex
