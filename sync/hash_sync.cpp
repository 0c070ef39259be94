#include "sync/hash_sync.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/exit_parking.h"
#include "base/path_utils.h"
#include "base/text_utils.h"
#include "base/translate.h"
#include "front/default_front.h"
#include "hashlist/descriptor.h"
#include "hashlist/list_builder.h"
#include "hashlist/list_formats.h"
#include "hashlist/sfv_header.h"
#include "platform/code_page.h"
#include "platform/file_io.h"
#include "platform/file_ops.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/program_path.h"
#include "sync/content_check.h"
#include "sync/copy_ahead.h"

namespace morvex {

namespace {

bool HasExtension(const std::string& path, std::string_view ext) {
  return SameTextAscii(ExtractFileExt(path), ext);
}

// Descriptor paths are kept absolute, so that "the descriptor's directory"
// means the same whatever the current directory is later.
std::string AbsolutePath(const std::string& given) {
  std::string path = UserPathToNative(given);
  if (path.empty() || IsAbsolutePath(path)) return path;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().generic_string();
}

}  // namespace

THashSync::THashSync(IAppFrontPtr front)
    : scratchSettings_(std::make_unique<StringList>()),
      settings_(std::make_unique<StringList>()),
      programFile_(ProgramPath()) {
  SetFront(std::move(front));
}

THashSync::~THashSync() {
  try {
    SaveDescriptor();
  } catch (...) {
    // The object is going away; there is nobody left to tell.
  }
}

// ---- Reporting ----------------------------------------------------------------

void THashSync::Report(const std::string& text, int32_t flags) {
  front_->Notify(text, flags);
}

void THashSync::ReportFmt(int32_t flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  Report(text, flags);
}

bool THashSync::Confirm(const std::string& title, const std::string& text) {
  return front_->Request(title, text);
}

void THashSync::SetFront(IAppFrontPtr front) {
  front_ = front ? std::move(front) : std::make_shared<TDefAppFront>();
  values_.Filter.Front = front_;
}

// ---- Descriptor and settings ------------------------------------------------

void THashSync::LoadDescriptor(const std::string& path) {
  values_.DescriptorPath.clear();
  const std::string absolute = AbsolutePath(path);
  values_.DescriptorKind = ReadDescriptor(absolute, *settings_);
  if (values_.DescriptorKind == kDescriptorNone) {
    SetListName(absolute);
    return;
  }
  values_.DescriptorPath = absolute;
  modified_ = false;
  LoadSettings(*settings_);
}

void THashSync::SaveDescriptor(const std::string& path) {
  if (dryRun_) return;
  if (!path.empty()) {
    values_.DescriptorPath = AbsolutePath(path);
  } else if (values_.DescriptorPath.empty() || !modified_) {
    return;
  }
  SaveSettings(*scratchSettings_);
  StringList lines;
  // The file is read as it was loaded: in the code page its own `codepage`
  // line names, else UTF-8; one set by an option alone applies from this
  // save on.
  int wasIn = kUtf8CodePage;
  lines.SetText(DecodeDescriptor(ReadFileToString(values_.DescriptorPath), values_.DescriptorPath,
                                 kUtf8CodePage, wasIn));
  if (HasExtension(values_.DescriptorPath, ".ini")) {
    WriteIniSection(lines, kDescriptorSection, *scratchSettings_);
  } else if (HasExtension(values_.DescriptorPath, ".sfv")) {
    WriteHeaderSettings(lines, *scratchSettings_);
  } else {
    throw Exception(
        Format(Tr("Не известный тип описателя \"%s\""), values_.DescriptorPath.c_str()));
  }
  WriteTextFile(values_.DescriptorPath, lines, values_.CodePage);
  modified_ = false;
  ReportFmt(nfInfo, Tr("Настройки сохранены в %s"), values_.DescriptorPath.c_str());
}

void THashSync::LoadSettings(const StringList& list) {
  values_.Load(list);
  if (!dryRun_ && PurgeDeleted(values_.DelList) > 0) modified_ = true;
  if (&list != settings_.get()) *settings_ = list;
}

void THashSync::SaveSettings(StringList& list) {
  if (&list != settings_.get()) list = *settings_;
  values_.Save(list);
}

std::string THashSync::ResolveDir(const std::string& dir) const {
  return values_.ResolveDir(dir);
}

int THashSync::PurgeDeleted(std::string& names) {
  const std::string dir = GetDir();
  // Without a directory the names have nothing to be relative to.
  if (dir.empty()) return 0;
  std::string kept;
  int removed = 0;
  int pos = 1;
  std::string name;
  while (pos <= static_cast<int>(names.size())) {
    NextToken(names, pos, ';', name);
    if (name.empty() || !IsSafeRelativeName(name)) {
      // Nothing to delete for an empty name; a name that leaves the
      // directory is never deleted, only dropped from the list.
      ++removed;
      continue;
    }
    // Never through a link inside the directory; such a name is kept, and
    // its deletion fails again next time rather than reach outside.
    int error = CurrentFileOps().DeleteFile(TreePath(dir, ListNameToNative(name)));
    if (error == 0 || error == ENOENT || error == ENOTDIR) {
      ++removed;
    } else {
      AppendWithSep(kept, name, ";");
    }
  }
  names = kept;
  return removed;
}

bool THashSync::MergeSettings(StringList& incoming, bool override) {
  if (!settings_->Empty() && override) {
    for (const std::string& line : incoming) {
      if (line.find('=') == std::string::npos) continue;
      std::string name, value;
      SplitAtTrimmed(line, name, value, "=");
      if (name.empty()) continue;
      if (value != settings_->Value(name)) {
        settings_->SetValue(name, value);
        modified_ = true;
      }
    }
    return false;
  }
  if (!settings_->Empty() &&
      !AdoptIfHigherPriority(*settings_, values_.DefaultPriority(), incoming)) {
    return false;
  }
  // Normalised as this engine would write them, so that the comparison below
  // sees a change of meaning only. Only the descriptor carries over: the
  // fields come from the incoming settings alone.
  SyncSettings normal;
  normal.DescriptorPath = values_.DescriptorPath;
  normal.DescriptorKind = values_.DescriptorKind;
  normal.Load(incoming);
  normal.Save(incoming);
  const bool changed = settings_->Lines() != incoming.Lines();
  if (changed) {
    *settings_ = incoming;
    modified_ = true;
  }
  return changed;
}

// ---- List file and directory ------------------------------------------------

std::string THashSync::GetDir() const {
  return values_.GetDir();
}

std::string THashSync::GetListPath() const {
  return values_.GetListPath();
}

void THashSync::SetListName(const std::string& name) {
  values_.SetListName(name);
}

uint8_t THashSync::ListKind() const {
  return values_.ListKind();
}

std::unique_ptr<THashList> THashSync::NewHashList() const {
  return CreateHashList(ListKind());
}

std::string THashSync::CheckListFile(bool mustExist, bool nameRequired) const {
  if (nameRequired && TrimView(values_.ListName).empty())
    throw Exception(Tr("Пустое имя списка файлов"));
  std::string path = Trim(GetListPath());
  if (mustExist && !FileExists(path))
    throw Exception(Format(Tr("Файл \"%s\" не существует"), path.c_str()));
  if (!DirectoryExists(GetDir()))
    throw Exception(Format(Tr("Директория \"%s\" не существует"), GetDir().c_str()));
  return path;
}

bool THashSync::DescriptorInDir() const {
  return values_.DescriptorInDir();
}

std::unique_ptr<TFileFilter> THashSync::MakeScanFilter() const {
  return std::make_unique<TFileFilter>(values_.ScanFilter());
}

bool THashSync::ListFileFresh(const std::string& path, bool ownList) const {
  if (path.empty()) return false;
  std::optional<FileInfo> info = LookupFile(path);
  if (!info || info->isDirectory) return false;
  if (ownList && modified_) return false;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t nowFileTime =
      kFileTimeUnixEpoch + std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
  const double ageDays = static_cast<double>(nowFileTime - info->fileTime) / (864000000000.0);
  return values_.ListFresh(ageDays);
}

// ---- Operations -----------------------------------------------------------------

std::unique_ptr<StringList> THashSync::GetList(bool rebuild, const std::string& directory) {
  const std::string path = ListPathIn(directory);
  if (!rebuild && ListFileFresh(path, directory.empty())) {
    auto lines = std::make_unique<StringList>();
    lines->SetText(ReadTextFile(path, values_.CodePage));
    return lines;
  }
  std::unique_ptr<TFileFilter> filter = MakeScanFilter();
  if (!directory.empty()) filter->Dir = directory;
  std::vector<std::string> leftovers;
  if (directory.empty() && scanningTarget_) {
    filter->SkipUnreadable = true;
    filter->OnLeftover = [&leftovers](const std::string& found) { leftovers.push_back(found); };
  }
  const bool store =
      !dryRun_ && !path.empty() && directory.empty() && (rebuild || values_.UsesListFiles());
  const bool inDescriptor = !path.empty() && SameNames(path, values_.DescriptorPath);
  // A list of its own in UTF-8 goes to its file while it is made: the
  // writing and most of the flush are then done by the time the last file
  // is hashed. The file is only replaced once the list is complete.
  ReplacementStream stream;
  if (store && !inDescriptor && values_.CodePage == kUtf8CodePage) (void)stream.Begin(path);
  std::unique_ptr<StringList> result;
  if (!directory.empty() && ListKind() != ltCSV) {
    // The master's side: a file left out of its list is a file the target
    // is told to delete, so one that is there but cannot be read stops the
    // run instead.
    Report(Tr("Сканирование файловой системы..."), nfStep);
    StringList walked = filter->ListFiles();
    result = std::make_unique<StringList>(walked);
    HashNames(filter->Dir, *result);
    RequireEveryFileRead(filter->Dir, walked, *result);
  } else {
    ListLineSink sink;
    if (stream.Active()) {
      sink = [&stream](std::string_view line) {
        stream.Append(line);
        stream.Append("\r\n");
      };
    }
    result = BuildList(*filter, nullptr, sink);
  }
  RemoveLeftovers(filter->Dir, leftovers);
  if (inDescriptor) {
    SaveSettings(*scratchSettings_);
    WriteHeaderSettings(*result, *scratchSettings_);
  }
  if (store) {
    // A stream that fails at the end leaves the file as it was: the list is
    // then written the usual way, which reports what is wrong.
    if (!stream.Active() || stream.Finish() != 0) WriteTextFile(path, *result, values_.CodePage);
    ReportFmt(nfStep, Tr("Список файлов из %d элементов сохранен в \"%s\""), result->Count(),
              path.c_str());
    SaveDescriptor();
  }
  return result;
}

std::string THashSync::ListPathIn(const std::string& directory) const {
  std::string path = CheckListFile(false, false);
  if (!directory.empty() && !path.empty())
    path = IncludeTrailingSlash(directory) + ExtractFileName(path);
  return path;
}

bool THashSync::LoadFreshList(const std::string& directory, THashList& list) {
  const std::string path = ListPathIn(directory);
  if (!ListFileFresh(path, directory.empty())) return false;
  // The file's bytes become the list as they are; the lines of the source's
  // text are only made if something asks for them (SourceListText).
  list.LoadList(path, values_.CodePage);
  return true;
}

std::unique_ptr<StringList> THashSync::BuildList(const TFileFilter& filter, const StringList* names,
                                                 const ListLineSink& sink) {
  if (names == nullptr) {
    Report(Tr("Сканирование файловой системы..."), nfStep);
    // Hashed while the walk goes on, with the same lines and front calls as
    // HashNames over the walk's list.
    HashOptions options;
    if (ListKind() != ltCSV) options.open = hashOpener_;
    return std::make_unique<StringList>(filter.BuildListLines(ListKind(), options, sink));
  }
  auto result = std::make_unique<StringList>(*names);
  Report(Tr("Построение хэш-списка..."), nfStep);
  HashNames(filter.Dir, *result);
  return result;
}

void THashSync::HashNames(const std::string& dir, StringList& names) {
  HashOptions options;
  options.open = hashOpener_;
  switch (ListKind()) {
    case ltSFV:
      BuildSFVLines(dir, names, front_.get(), options);
      break;
    case ltCSV:
      BuildCSVLines(dir, names, front_.get());
      break;
    default:
      BuildMD5Lines(dir, names, front_.get(), options);
      break;
  }
}

void THashSync::RequireEveryFileRead(const std::string& dir, const StringList& walked,
                                     const StringList& lines) const {
  std::unique_ptr<THashList> built = NewHashList();
  built->ParseText(lines.Text());
  if (built->Count() >= walked.Count()) return;
  for (const std::string& name : walked) {
    if (built->IndexOfName(name) >= 0) continue;
    // Gone since the walk: the master no longer has it, which is what its
    // list now says.
    const std::string path = NativePathOf(dir, name);
    if (!LookupFile(path)) continue;
    throw Exception(Format(Tr("Не удаётся прочитать файл источника \"%s\""), path.c_str()));
  }
}

void THashSync::RebuildList() {
  // Stored, and not looked at again here.
  DropOrPark(GetList(true, {}));
}

std::unique_ptr<ChangeList> THashSync::CheckList(bool searchNew, int& total) {
  const std::string path = CheckListFile(true, true);
  std::unique_ptr<TFileFilter> filter = MakeScanFilter();
  std::unique_ptr<THashList> fresh = NewHashList();
  std::unique_ptr<THashList> stored = NewHashList();
  stored->LoadList(path, values_.CodePage);
  std::unique_ptr<StringList> built;
  if (searchNew) {
    built = BuildList(*filter, nullptr);
  } else {
    // Only names that stay inside the directory are read again; any other
    // entry of the stored list shows up as missing.
    StringList names;
    for (int i = 0; i < stored->Count(); ++i)
      if (IsSafeRelativeName(stored->Name(i))) names.Add(std::string(stored->Name(i)));
    built = BuildList(*filter, &names);
  }
  fresh->ParseText(built->Text());
  built.reset();
  auto changes = std::make_unique<ChangeList>();
  Report(Tr("Сравнение хэш-списков..."), nfStep);
  CompareHashLists(*fresh, stored.get(), *changes);
  total = stored->Count();
  return changes;
}

void THashSync::PrepareSource() {
  const std::string master = settings_->Value("master");
  sourceDir_ = IncludeTrailingSlash(master);
  if (master.empty() || !DirectoryExists(sourceDir_))
    throw Exception(Format(Tr("Исходный каталог \"%s\" не существует"), sourceDir_.c_str()));
  const std::string dir = GetDir();
  if (dir.empty()) throw Exception(Tr("Каталог назначения не задан"));
  targetDir_ = IncludeTrailingSlash(dir);
  RefuseNestedDirectories(sourceDir_, targetDir_);
  Report(Tr("Синхронизация настроек источника..."), nfStep);
  if (values_.DescriptorPath.empty()) return;
  const std::string masterDescriptor = sourceDir_ + ExtractFileName(values_.DescriptorPath);
  if (!FileExists(masterDescriptor)) return;
  StringList theirs;
  if (ReadDescriptor(masterDescriptor, theirs, values_.CodePage) == kDescriptorNone ||
      theirs.Empty())
    return;
  if (MergeSettings(theirs, false)) {
    Report(Tr("Сервер обновил параметры синхронизации"), nfInfo);
    LoadSettings(*settings_);
  }
}

void THashSync::BuildLists() {
  try {
    failedCount_ = 0;
    PrepareSource();
    sourceList_ = NewHashList();
    targetList_ = NewHashList();
    // A fresh own list is read and parsed on a thread of its own while the
    // source's list is made: the two are independent, and for a large tree
    // reading and parsing them is most of a run that changes nothing. The
    // reports, and the error of either, come in the order of the plain steps.
    // In UTF-8 the own list waits for the source's instead: where it holds
    // the source's text byte for byte, as a clean run leaves it, it is that
    // list, and only a copy of the source's entries is made of it.
    const std::string ownPath = ListPathIn({});
    const bool ownFresh = ListFileFresh(ownPath, true);
    const bool ownAfterSource = ownFresh && values_.CodePage == kUtf8CodePage;
    std::exception_ptr ownError;
    struct Joined {
      std::thread thread;
      ~Joined() {
        if (thread.joinable()) thread.join();
      }
    } ownLoad;
    if (ownFresh && !ownAfterSource) {
      THashList* own = targetList_.get();
      const int codePage = values_.CodePage;
      ownLoad.thread = std::thread([own, &ownPath, &ownError, codePage] {
        try {
          own->LoadList(ownPath, codePage);
        } catch (...) {
          ownError = std::current_exception();
        }
      });
    }
    // Whether it does is found while the source's list is parsed.
    if (ownAfterSource) sourceList_->CompareFileWhileParsing(ownPath);
    Report(Tr("Построение списка файлов источника..."), nfStep);
    if (!LoadFreshList(sourceDir_, *sourceList_)) {
      sourceListText_ = GetList(false, sourceDir_);
      RequireCodePageNames(sourceListText_->Text());
      sourceList_->ParseText(sourceListText_->Text());
    }
    Report(Tr("Построение списка файлов цели..."), nfStep);
    if (ownAfterSource) {
      if (sourceList_->SourceTextIsFile(ownPath)) {
        *targetList_ = *sourceList_;
      } else {
        targetList_->LoadList(ownPath, values_.CodePage);
      }
    } else if (ownFresh) {
      ownLoad.thread.join();
      if (ownError) std::rethrow_exception(ownError);
    } else {
      scanningTarget_ = true;
      std::unique_ptr<StringList> own = GetList(false, {});
      scanningTarget_ = false;
      targetList_->ParseText(own->Text());
    }
  } catch (...) {
    scanningTarget_ = false;
    ClearLists();
    throw;
  }
}

void THashSync::RemoveLeftovers(const std::string& dir, const std::vector<std::string>& paths) {
  const std::string root = IncludeTrailingSlash(dir);
  for (const std::string& path : paths) {
    if (!path.starts_with(root)) continue;
    // Below the directory and never through a link: a failure only means
    // the next run tries again.
    (void)CurrentFileOps().DeleteFile(TreePath(root, path.substr(root.size())));
  }
}

void THashSync::ClearLists() {
  unpairedCount_ = 0;
  sourceList_.reset();
  targetList_.reset();
  sourceListText_.reset();
}

std::unique_ptr<ChangeList> THashSync::ComputeChanges() {
  ClearLists();
  auto changes = std::make_unique<ChangeList>();
  try {
    BuildLists();
    Report(Tr("Сравнение хэш-списков..."), nfStep);
    ChangeList unpaired;
    CompareHashLists(*sourceList_, targetList_.get(), *changes, &unpaired);
    // Left as they are and reported; the source's list is then not stored,
    // so that the target's list never claims a file the run did not write.
    unpairedCount_ = static_cast<int>(unpaired.size());
    for (const Change& entry : unpaired)
      ReportFmt(nfError,
                Tr("Файл \"%s\" не изменяется: имя отличается от другого только регистром букв, "
                   "и пары с тем же написанием %s нет"),
                entry.name.c_str(), entry.op == foAdd ? Tr("в цели") : Tr("в источнике"));
  } catch (...) {
    ClearLists();
    throw;
  }
  return changes;
}

void THashSync::Sync() {
  std::unique_ptr<ChangeList> changes = ComputeChanges();
  ApplyAndSave(changes.get(), targetList_ ? targetList_->Count() : 0);
}

void THashSync::ApplyAndSave(ChangeList* changes, int total) {
  try {
    (void)ApplyChanges(changes, total);
    SaveDescriptor();
  } catch (...) {
    ClearLists();
    throw;
  }
  ClearLists();
}

int THashSync::ApplyChanges(ChangeList* changes, int total) {
  failedCount_ = 0;
  declined_ = false;
  if (changes == nullptr || changes->empty()) {
    ReportFmt(nfMessage, Tr("Изменений не обнаружено при сихронизации \"%s\" => \"%s\""),
              sourceDir_.c_str(), targetDir_.c_str());
    return -1;
  }
  CheckChangeNames(*changes);
  LeaveOwnFilesAlone(*changes);
  if (changes->empty()) {
    ReportFmt(nfMessage, Tr("Изменений не обнаружено при сихронизации \"%s\" => \"%s\""),
              sourceDir_.c_str(), targetDir_.c_str());
    return -1;
  }
  GuardDeletions(*changes);
  const std::string summary = ChangeReport(*changes, total);
  if (!Confirm(Tr("Синхронизация файлов"), summary)) {
    declined_ = true;
    return -1;
  }
  selfInTarget_ = StartsWithName(programFile_, targetDir_);
  Report(Tr("Синхронизация..."), nfStep);
  DropOwnListFile();
  // The target's directories are opened once for the whole run.
  TreeDirs dirs(targetDir_);
  targetDirs_ = &dirs;
  struct ForgetDirs {
    TreeDirs*& slot;
    ~ForgetDirs() { slot = nullptr; }
  } forget{targetDirs_};
  int result = 0;
  const int count = static_cast<int>(changes->size());
  // The stored list vouches for what was written: a power cut after it
  // must not leave copies that never reached the disk behind a list that
  // says they are current, or no later run would look at them again. Only
  // a run that stores a list pays for the flush, unless the run was told
  // that a power cut does not matter for this tree.
  const bool flush = flushBeforeList_ && StoresList();
  writeBack_ = flush;
  struct EndWriteBack {
    bool& on;
    ~EndWriteBack() { on = false; }
  } endWriteBack{writeBack_};
  // Declared after the directories: its copies are made in the target's
  // tree, and it is gone, with them, before the run's end is reported.
  std::optional<CopiesAhead> ahead;
  if (CopiesFromSourceDir() && copyThreads_ != 1)
    ahead.emplace(*changes, sourceDir_, targetDir_, sourceList_.get(), copyThreads_, flush, true);
  // Looked up while the workers make the first copies: nothing of this
  // reaches the front before ChangesStarting.
  auto* report = dynamic_cast<IChangeReport*>(front_.get());
  std::vector<int64_t> sizes;
  if (report != nullptr) {
    sizes.reserve(changes->size());
    int64_t bytes = 0;
    sizeHint_ = -1;
    for (const Change& change : *changes) {
      sizes.push_back(ChangeSize(change));
      if (bytes >= 0 && change.op != foDelete) bytes = sizes.back() < 0 ? -1 : bytes + sizes.back();
    }
    report->ChangesStarting(count, bytes);
  }
  struct ForgetAhead {
    PreparedCopy*& slot;
    ~ForgetAhead() { slot = nullptr; }
  } forgetAhead{ahead_};
  for (int i = 0; i < count; ++i) {
    front_->Progress(i, count - 1);
    const Change& change = (*changes)[static_cast<size_t>(i)];
    ahead_ = ahead ? ahead->Take(static_cast<size_t>(i)) : nullptr;
    aheadName_ = &change.name;
    const bool done = report != nullptr
                          ? ApplyReported(change, sizes[static_cast<size_t>(i)], report)
                          : ApplyChange(change.name, change.op);
    ahead_ = nullptr;
    if (done) {
      ++result;
    } else {
      ++failedCount_;
    }
  }
  ahead.reset();
  if (failedCount_ == 0 && unpairedCount_ == 0) {
    const int flushError = result > 0 && flush ? CurrentFileOps().Flush(targetDir_) : 0;
    if (flushError == 0) {
      StoreSourceList();
    } else {
      ++failedCount_;
      Report(targetDir_ +
                 ": the changes could not be flushed to the disk, so the list is not "
                 "stored and the next run compares the files: " +
                 SysErrorMessage(flushError),
             nfError);
    }
  }
  ReportFmt(nfMessage, Tr("Синхронизация \"%s\" => \"%s\" завершена. Изменено %d файлов."),
            sourceDir_.c_str(), targetDir_.c_str(), result);
  return result;
}

bool THashSync::ApplyReported(const Change& change, int64_t plannedSize, IChangeReport* report) {
  ChangeRecord record{change.op, change.name, plannedSize, ChangeResult::kDone, {}};
  lastChangeError_.clear();
  copiedBytes_ = -1;
  try {
    if (!ApplyChange(change.name, change.op)) {
      record.result = ChangeResult::kFailed;
      record.error = lastChangeError_;
    }
  } catch (const EAbort&) {
    throw;
  } catch (const std::exception& error) {
    record.result = ChangeResult::kFailed;
    record.error = error.what();
    report->ChangeFinished(record);
    throw;
  }
  if (record.result == ChangeResult::kDone && change.op != foDelete) {
    // What arrived, also where the list could not tell beforehand: a local
    // copy knows it, anything else is looked at.
    if (copiedBytes_ >= 0) {
      record.size = copiedBytes_;
    } else if (auto info = LookupFile(targetDir_ + ListNameToNative(change.name))) {
      record.size = info->size;
    }
  }
  report->ChangeFinished(record);
  return record.result == ChangeResult::kDone;
}

int64_t THashSync::ChangeSize(const Change& change) const {
  if (change.op != foDelete) {
    // A CSV list has the size already, from the walk that made it a moment
    // ago or from a list file that a copy must match anyway: a look at
    // every file of a large run costs a system call each.
    if (const auto* csv = dynamic_cast<const TCSVList*>(sourceList_.get())) {
      // The changes come in the list's order: the entry after the one
      // found last is mostly the one, and spares the search (a name listed
      // twice is left to it, which picks one of them).
      int i = sizeHint_ + 1;
      if (i <= 0 || i >= csv->Count() || csv->Name(i) != change.name ||
          csv->Name(i - 1) == change.name)
        i = EntryOfSpelling(*csv, change.name);
      if (i >= 0) sizeHint_ = i;
      if (const int64_t size = i < 0 ? -1 : CsvEntrySize(csv->Hash(i)); size >= 0) return size;
    }
  }
  const std::string& dir = change.op == foDelete ? targetDir_ : sourceDir_;
  auto info = LookupFile(dir + ListNameToNative(change.name));
  return info && !info->isDirectory ? info->size : -1;
}

void THashSync::CheckChangeNames(const ChangeList& changes) {
  // Names come from files other people write (a master's list, a change
  // file, a server's list). One that would reach outside the target refuses
  // the whole list before anything is touched.
  for (size_t i = 0; i < changes.size(); ++i) {
    const std::string& name = changes[i].name;
    if (!IsSafeRelativeName(name))
      throw Exception(Format(Tr("Недопустимое имя файла в списке изменений (элемент %d): \"%s\""),
                             static_cast<int>(i + 1), name.c_str()));
  }
}

StringList* THashSync::SourceListText() const {
  if (!sourceListText_ && sourceList_) {
    sourceListText_ = std::make_unique<StringList>();
    sourceListText_->SetText(sourceList_->SourceText());
  }
  return sourceListText_.get();
}

void THashSync::DropOwnListFile() {
  if ((!sourceListText_ && !sourceList_) || !values_.UsesListFiles()) return;
  const std::string path = Trim(GetListPath());
  // An ".sfv" descriptor is its own list and carries the settings: it stays.
  if (path.empty() || SameNames(path, values_.DescriptorPath)) return;
  // Once the first change is made the own list no longer describes the
  // directory. Left in place after a failed or killed run, it would be taken
  // as fresh next time: files added by this run would look missing, and
  // adding them again would fail on the existing file, run after run. Without
  // it the next run scans; a clean run writes it anew (StoreSourceList).
  (void)CurrentFileOps().DeleteFile(path);
}

void THashSync::RequireCodePageNames(std::string_view listText) const {
  if (values_.CodePage == kUtf8CodePage) return;
  (void)EncodeToCodePage(listText, values_.CodePage, CheckListFile(false, false));
}

bool THashSync::StoresList() const {
  return (sourceListText_ || sourceList_) && values_.UsesListFiles() &&
         !Trim(GetListPath()).empty();
}

void THashSync::StoreSourceList() {
  const std::string path = CheckListFile(false, false);
  if ((!sourceListText_ && !sourceList_) || path.empty() || !values_.UsesListFiles()) return;
  const bool ownDescriptor = SameNames(path, values_.DescriptorPath);
  if (!sourceListText_ && !ownDescriptor && IsLineText(sourceList_->SourceText())) {
    // The list's text is already what its lines would give: written as it
    // is, without a line list made of it.
    WriteTextFile(path, sourceList_->SourceText(), values_.CodePage);
    return;
  }
  (void)SourceListText();
  if (ownDescriptor) {
    // The list file about to be written is the descriptor itself: it takes
    // this engine's settings as its header. A source list without settings
    // has nothing to adopt; merging its empty header would wipe every
    // setting but the local keys.
    ReadHeaderSettings(*sourceListText_, *scratchSettings_);
    if (!scratchSettings_->Empty()) (void)MergeSettings(*scratchSettings_, false);
    WriteHeaderSettings(*sourceListText_, *settings_);
    modified_ = false;
  }
  WriteTextFile(path, *sourceListText_, values_.CodePage);
}

void THashSync::Assign(const THashSync& other) {
  dryRun_ = other.dryRun_;
  flushBeforeList_ = other.flushBeforeList_;
  *settings_ = *other.settings_;
  runOptions_ = other.runOptions_;
  values_.DescriptorKind = other.values_.DescriptorKind;
  values_.DescriptorPath = other.values_.DescriptorPath;
  // A list opened as a plain file has no `list` key and may be all that
  // names the directory; its full path carries both across the swap.
  values_.ListName = other.GetListPath();
  LoadSettings(*settings_);
  SetFront(other.front_);
}

void THashSync::LoadSourceList(const std::string& path) {
  // A missing file would read as an empty list and make every target file
  // look deleted; it is an error here.
  if (!FileExists(path)) RaiseOSError(ENOENT, path);
  if (!sourceList_) sourceList_ = NewHashList();
  sourceList_->LoadList(path, values_.CodePage);
  sourceListText_.reset();  // made from the list's text when asked for
}

void THashSync::SetSourceListText(std::unique_ptr<StringList> text) {
  sourceListText_ = std::move(text);
}
void THashSync::SetSourceList(std::unique_ptr<THashList> list) {
  sourceList_ = std::move(list);
}
void THashSync::SetTargetList(std::unique_ptr<THashList> list) {
  targetList_ = std::move(list);
}

// ---- Safety checks ------------------------------------------------------------

namespace {

// Two paths name one file: the same inode when both exist, else the same
// absolute name by the program's name comparison.
bool SameFilePath(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  const fs::path absA = fs::absolute(a, ec).lexically_normal();
  const fs::path absB = fs::absolute(b, ec).lexically_normal();
  return SameNames(absA.string(), absB.string());
}

// `inner` is `outer` or lies below it. Parents are compared as files, so a
// second mount, a symbolic link or another spelling of the same directory is
// seen through.
bool IsSameOrBelow(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(inner, ec);
  if (ec) p = std::filesystem::absolute(inner).lexically_normal();
  for (;;) {
    if (std::filesystem::equivalent(p, outer, ec)) return true;
    if (!p.has_relative_path()) return false;
    p = p.parent_path();
  }
}

// The value of a deletion limit: a whole number of 0 or more.
int ParseLimit(const std::string& key, const std::string& text) {
  int value = 0;
  const std::string_view t = TrimView(text);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size() || value < 0)
    throw Exception(Format(Tr("Не верное значение %s: \"%s\""), key.c_str(), text.c_str()));
  return value;
}

}  // namespace

void THashSync::RefuseNestedDirectories(const std::string& source,
                                        const std::string& target) const {
  std::error_code ec;
  // A target that is not there yet fails later with its own message.
  if (!std::filesystem::is_directory(target, ec)) return;
  if (IsSameOrBelow(source, target) && IsSameOrBelow(target, source))
    throw Exception(
        Format(Tr("Исходный каталог \"%s\" совпадает с каталогом назначения"), source.c_str()));
  // The master's files would be deleted from under it as files the master
  // does not list; a target inside the master would be copied into itself,
  // one level deeper every run.
  if (IsSameOrBelow(source, target))
    throw Exception(
        Format(Tr("Исходный каталог \"%s\" находится внутри каталога назначения \"%s\""),
               source.c_str(), target.c_str()));
  if (IsSameOrBelow(target, source))
    throw Exception(
        Format(Tr("Каталог назначения \"%s\" находится внутри исходного каталога \"%s\""),
               target.c_str(), source.c_str()));
}

void THashSync::LeaveOwnFilesAlone(ChangeList& changes) {
  std::vector<std::string> own;
  if (!values_.DescriptorPath.empty()) own.push_back(values_.DescriptorPath);
  if (const std::string listPath = Trim(GetListPath()); !listPath.empty()) own.push_back(listPath);
  std::string target;
  // The target's path when `name` is one of these, else null.
  const auto isOwn = [&](const std::string& name) -> const std::string* {
    // The file name decides first, so that a long change list costs no
    // look-ups, nor even the path, for the files that cannot be one of these.
    const std::string_view base = SplitPath(name, "\\").name;
    for (const std::string& path : own) {
      if (!SameNames(base, ExtractFileName(path))) continue;
      target = targetDir_ + ListNameToNative(name);
      if (SameFilePath(target, path)) return &target;
    }
    return nullptr;
  };
  // Kept in place: a long list is moved only from its first own file on.
  size_t kept = 0;
  for (size_t i = 0; i < changes.size(); ++i) {
    // The descriptor and the own list belong to this side: a master that
    // holds files of the same names must not overwrite the settings or the
    // list, nor may a stale list or change file delete them.
    if (const std::string* ownPath = isOwn(changes[i].name)) {
      ReportFmt(nfInfo, Tr("Файл \"%s\" принадлежит описателю синхронизации и не изменяется"),
                ownPath->c_str());
      continue;
    }
    if (kept != i) changes[kept] = std::move(changes[i]);
    ++kept;
  }
  changes.resize(kept);
}

std::string THashSync::RunSetting(const std::string& key) const {
  const int index = runOptions_.IndexOfName(key);
  return index >= 0 ? std::string(runOptions_.ValueFromIndex(index)) : settings_->Value(key);
}

void THashSync::GuardDeletions(const ChangeList& changes) const {
  int deletions = 0;
  for (const Change& change : changes)
    if (change.op == foDelete) ++deletions;
  if (deletions == 0) return;
  // An unmounted master, an empty directory or a list file of 0 bytes all
  // read as "the master has nothing", and the whole target would go.
  if (sourceList_ && sourceList_->Count() == 0 && Trim(RunSetting("allowempty")) != "1")
    throw Exception(Format(Tr("Список файлов источника \"%s\" пуст: удаление всех файлов цели "
                              "(%d) отменено, ничего не изменено; разрешить: allowempty=1"),
                           sourceDir_.c_str(), deletions));
  const std::string limitText = RunSetting("maxdelete");
  if (Trim(limitText).empty()) return;
  const int limit = ParseLimit("maxdelete", limitText);
  if (deletions > limit)
    throw Exception(Format(Tr("Изменения удаляют %d файлов, больше, чем maxdelete=%d: ничего не "
                              "изменено"),
                           deletions, limit));
}

// ---- Target file operations -------------------------------------------------

TreePath THashSync::TargetPath(const std::string& name) const {
  TreePath path(targetDir_, ListNameToNative(name));
  path.dirs = targetDirs_;
  return path;
}

bool THashSync::ApplyChange(const std::string& name, int code) {
  const TreePath target = TargetPath(name);
  const std::string source = sourceDir_ + ListNameToNative(name);
  std::string reportLine;
  int errorCode = 0;
  bool result = false;
  if (code == foAdd) {
    result = CopyOne(name, source, target, false, reportLine, errorCode);
  } else if (code == foDelete) {
    reportLine = Format("-File: \"%s\"", target.full.c_str());
    errorCode = CurrentFileOps().DeleteFile(target);
    result = errorCode == 0 || errorCode == ENOENT || errorCode == ENOTDIR;
  } else {
    result = CopyOne(name, source, target, true, reportLine, errorCode);
  }
  return FinishChange(std::move(reportLine), target, result, errorCode);
}

bool THashSync::CopyOne(const std::string& name, const std::string& source, const TreePath& target,
                        bool replace, std::string& reportLine, int& errorCode) {
  // Put together without a format: one line for every file of a run.
  reportLine.clear();
  reportLine.reserve(source.size() + target.full.size() + 32);
  reportLine += replace ? "*File: \"" : "+File: \"";
  reportLine += source;
  reportLine += "\" => \"";
  reportLine += target.full;
  reportLine += '"';
  ResetAttributes(target, replace, reportLine);
  // Made ahead: checked already, and put in place like a copy made now; an
  // addition may be in place already, and is only kept there at its turn.
  PreparedCopy* ahead = ahead_ != nullptr && *aheadName_ == name ? ahead_ : nullptr;
  // A copy that does not match the list is made once more: a master file
  // being rewritten is usually whole by then. A second mismatch fails.
  auto copy = [&]() {
    // Held by a running program, it fails here as the system would fail its
    // replacement (the error modes and ".bak" then apply), before any copy.
    if (replace && FileHeldOpen(target.full)) return EBUSY;
    if (ahead != nullptr && (ahead->Ready() || ahead->Placed())) {
      WritePlan plan;
      plan.failIfExists = !replace;
      const int rc = CurrentFileOps().CommitCopy(*ahead, target, plan);
      mismatch_.clear();
      if (rc == 0) copiedBytes_ = ahead->Bytes();
      if (rc != EXDEV) return rc;
      ahead = nullptr;  // on another file system: made anew here
    }
    int rc = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      ContentCheck check(sourceList_.get(), name);
      WritePlan plan;
      plan.failIfExists = !replace;
      plan.writeBack = writeBack_;
      check.Attach(plan);
      int64_t written = -1;
      plan.verify = [&written, verify = std::move(plan.verify)](const WriteResult& result) {
        written = result.bytes;
        return verify(result);
      };
      rc = CurrentFileOps().CopyFile(source, target, plan);
      if (rc == 0) copiedBytes_ = written;
      mismatch_ = rc == EBADMSG ? check.Problem() : std::string();
      if (rc != EBADMSG) break;
    }
    return rc;
  };
  const bool programAside = SetRunningProgramAside(target, replace);
  errorCode = WithDirectory(target, copy);
  // Moving the target aside only helps when the target was in the way; when
  // the source cannot be read the old target stays where it is.
  if (errorCode != 0 && FileExists(source)) errorCode = RetryBesideBak(target, errorCode, copy);
  if (errorCode != 0 && programAside) PutRunningProgramBack(target);
  return errorCode == 0;
}

bool THashSync::SetRunningProgramAside(const TreePath& target, bool replace) {
  if (!kRunningProgramFileLocked || !replace || !selfInTarget_ ||
      !SameNames(target.full, programFile_))
    return false;
  TreePath bak = target;
  bak.full += ".bak";
  FileOps& ops = CurrentFileOps();
  // Left by an update whose program has not been started since.
  (void)ops.DeleteFile(bak);
  return ops.RenameNoReplace(target, bak) == 0;
}

void THashSync::PutRunningProgramBack(const TreePath& target) {
  TreePath bak = target;
  bak.full += ".bak";
  (void)CurrentFileOps().RenameNoReplace(bak, target);
}

int THashSync::WithDirectory(const TreePath& target, const std::function<int()>& write) {
  int rc = write();
  if (rc != ENOENT) return rc;
  // Made only when the write finds it missing: most files go into a
  // directory that is there, and one that vanished since is made again.
  const std::string_view dir = SplitPath(target.Relative()).dir;
  if (dir.empty()) return rc;
  const int made =
      CurrentFileOps().MakeDirs(TreePath(target.Root(), dir.substr(0, dir.size() - 1)));
  if (made != 0) return made == EEXIST ? ENOTDIR : made;
  return write();
}

int THashSync::RetryBesideBak(const TreePath& target, int errorCode,
                              const std::function<int()>& write) {
  // A link on the way, a copy that does not match, a name too long: the
  // target is not what is in the way.
  if (values_.ErrorMode != 2 || errorCode == ELOOP || errorCode == EBADMSG ||
      errorCode == ENAMETOOLONG || errorCode == ENOENT || errorCode == ENOTDIR ||
      errorCode == EXDEV)
    return errorCode;
  const std::string savedDel = values_.DelList;
  const bool savedModified = modified_;
  if (!RenameToBak(target)) return errorCode;
  const int rc = write();
  if (rc != 0) {
    // The new file did not arrive either: put the old one back rather
    // than leave the target without it (the ".bak" would be purged).
    TreePath bak = target;
    bak.full += ".bak";
    if (CurrentFileOps().RenameNoReplace(bak, target) == 0) {
      values_.DelList = savedDel;
      modified_ = savedModified;
    }
  }
  return rc;
}

void THashSync::ResetAttributes(const TreePath& target, bool replace, std::string& reportLine) {
  if (!replace || !values_.ForceCopy) return;
  FileOps& ops = CurrentFileOps();
  uint32_t attributes = 0;
  if (ops.GetAttributes(target, attributes) != 0 || (attributes & kAttrReadOnly) == 0) return;
  if (ops.ClearReadOnly(target) == 0) reportLine += " [SHR Reset]";
}

bool THashSync::RenameToBak(const TreePath& target) {
  TreePath bak = target;
  bak.full += ".bak";
  if (CurrentFileOps().RenameNoReplace(target, bak) != 0) return false;
  const std::string& full = bak.full;
  std::string relative = full.size() > targetDir_.size() && StartsWithName(full, targetDir_)
                             ? full.substr(targetDir_.size())
                             : full;
  AppendWithSep(values_.DelList, NativeToListName(relative), ";");
  modified_ = true;
  return true;
}

std::string THashSync::ChangeErrorText(const TreePath& target, int errorCode) const {
  if (errorCode == ELOOP) {
    const std::string link = FindLinkBeneath(target);
    if (!link.empty())
      return Format("%s: not changed, the path leads through the symbolic link \"%s\"",
                    target.full.c_str(), link.c_str());
  }
  if (errorCode == EBADMSG && !mismatch_.empty())
    return target.full + ": the copy does not match the master's list: " + mismatch_;
  return target.full + ": " + SysErrorMessage(errorCode);
}

bool THashSync::FinishChange(std::string reportLine, const TreePath& target, bool result,
                             int errorCode) {
  reportLine += result ? ". Result: 1" : ". Result: 0";
  Report(reportLine, nfProgress);
  if (result) return true;
  const std::string message = ChangeErrorText(target, errorCode);
  lastChangeError_ = message;
  if (values_.ErrorMode != 0) throw EOSError(errorCode, message);
  Report(message, nfError);
  return false;
}

bool THashSync::FinishChange(const std::string& reportLine, bool result,
                             const std::string& errorText) {
  Report(reportLine + ". Result: " + (result ? "1" : "0"), nfProgress);
  if (result) return true;
  lastChangeError_ = errorText;
  if (values_.ErrorMode != 0) throw Exception(errorText);
  Report(errorText, nfError);
  return false;
}

}  // namespace morvex
