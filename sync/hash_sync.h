// THashSync: the engine behind every operation of the program. One instance
// holds the settings of one descriptor, the file filter of its directory and
// the progress front; with them it builds and checks the hash list of the
// directory and synchronises the directory (the target) with a master
// directory (the source): a list of each side, a change list, a confirmation,
// each change applied to the target, and after a clean run the source's list
// stored as the target's list file.
//
// Ownership: the engine owns its settings lists and their meaning as a
// SyncSettings value (filter, list name, modes, descriptor); it shares its
// front. The three operation lists (SourceList, TargetList, SourceListText)
// exist only during an operation and are freed by ClearLists, which every
// operation calls when it ends, also on error. Lists returned by the
// operations belong to the caller.
//
// Paths: SourceDir and TargetDir end with "/"; GetDir is the directory as the
// settings give it (the descriptor's own directory, with its "/", when they
// give none). Names inside lists, change lists and the `del` key keep "\"
// between components and are turned into native relative paths only where
// the file system is touched. Descriptor paths are kept absolute.
//
// TServSync derives from it and overrides GetList, PrepareSource and
// ApplyChange. Single-threaded: main thread only.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_list.h"
#include "front/app_front.h"
#include "front/change_report.h"
#include "hashlist/change_list.h"
#include "hashlist/file_filter.h"
#include "hashlist/hash_list.h"
#include "hashlist/parallel_hash.h"
#include "hashlist/sync_settings.h"
#include "platform/file_ops.h"

namespace morvex {

class THashSync {
 public:
  // Defaults: ForceCopy on, ErrorMode 2, ListLive -1, no descriptor, and a
  // default front when none is given.
  explicit THashSync(IAppFrontPtr front = nullptr);
  // Saves the descriptor when it is marked modified; errors of that save are
  // swallowed.
  virtual ~THashSync();
  THashSync(const THashSync&) = delete;
  THashSync& operator=(const THashSync&) = delete;

  // --- Virtual operations, in the order the server-backed engine relies on.

  // Takes over the other's settings, descriptor kind and path, and front, and
  // loads the settings.
  virtual void Assign(const THashSync& other);
  // The list text of the own directory (directory empty) or of the list file
  // of the same name in another directory: the list file when fresh, else a
  // scan; a scan of the own directory is saved as the list file unless
  // ListLive is 0 (an explicit rebuild always saves).
  [[nodiscard]] virtual std::unique_ptr<StringList> GetList(bool rebuild,
                                                            const std::string& directory);
  // Checks the master and target directories and adopts the master
  // descriptor's settings when its priority is higher.
  virtual void PrepareSource();
  // Fills SourceListText, SourceList and TargetList.
  virtual void BuildLists();
  // The list file of `directory` (the own one when empty), as GetList names
  // it, read into list when it is fresh; false when GetList must make the
  // list (not fresh, no list file, or a source that is not a directory).
  [[nodiscard]] virtual bool LoadFreshList(const std::string& directory, THashList& list);
  // Frees the three operation lists.
  virtual void ClearLists();
  // Performs one change on the target: true when it was made or was not
  // needed. In error modes other than 0 a failure is raised (EOSError).
  virtual bool ApplyChange(const std::string& name, int code);
  // Writes the source's list text as the target's list file.
  virtual void StoreSourceList();
  // Raises, naming the own list file, when the list text holds a name that
  // the code page cannot hold: the list could not be stored after the
  // changes, so they must not start.
  void RequireCodePageNames(std::string_view listText) const;

  // --- Descriptor and settings.

  // Opens a descriptor (".ini", ".sfv") or, for any other extension, takes
  // the file as the list to work with. An absent descriptor gives defaults.
  void LoadDescriptor(const std::string& path);
  // With a path: saves there (and the path stays in effect). Without: saves
  // only when there is a descriptor and the settings are modified. Throws
  // for a descriptor that is neither ".ini" nor ".sfv", and for file errors.
  void SaveDescriptor(const std::string& path = {});
  // Copies the settings into the engine's fields; purges the pending
  // deletions of `del`. `list` may be Settings() itself.
  void LoadSettings(const StringList& list);
  // Writes the engine's fields into `list` (a copy of Settings() first when
  // it is another list); other keys pass through.
  void SaveSettings(StringList& list);
  // An empty directory or "." means the descriptor's directory (with its
  // trailing "/"); a relative one is taken from the descriptor's directory
  // (from the current directory only when there is no descriptor); an
  // absolute one is used as written.
  [[nodiscard]] std::string ResolveDir(const std::string& dir) const;
  // Deletes the files named in `names` (";"-separated, relative to the
  // directory); names of files that still exist and cannot be deleted, and
  // names that would leave the directory, stay in `names`. Returns how many
  // were removed from the list.
  int PurgeDeleted(std::string& names);
  // Override mode: every incoming name=value goes into Settings (returns
  // false). Priority mode: the incoming settings are adopted, except the six
  // local keys, when their priority is higher; returns whether Settings
  // changed (the caller then runs LoadSettings). `incoming` is rewritten in
  // priority mode.
  bool MergeSettings(StringList& incoming, bool override);

  // --- List file and directory.

  [[nodiscard]] std::string GetDir() const;
  [[nodiscard]] std::string GetListPath() const;
  void SetListName(const std::string& name);
  // 1 MD5, 2 SFV, 3 CSV (also when there is no list file).
  [[nodiscard]] uint8_t ListKind() const;
  [[nodiscard]] std::unique_ptr<THashList> NewHashList() const;
  // Validates the list file and the directory and returns the list path.
  [[nodiscard]] std::string CheckListFile(bool mustExist, bool nameRequired) const;
  // A copy of the filter that leaves out the list file and a descriptor that
  // lies in the directory.
  [[nodiscard]] std::unique_ptr<TFileFilter> MakeScanFilter() const;
  [[nodiscard]] bool DescriptorInDir() const;
  // nullptr: a new default front.
  void SetFront(IAppFrontPtr front);

  // --- Operations.

  // Without names: a scan of the filter's directory as list lines of
  // ListKind, each also given to sink (when set) as it is made. With names:
  // list lines for exactly those names.
  [[nodiscard]] std::unique_ptr<StringList> BuildList(const TFileFilter& filter,
                                                      const StringList* names,
                                                      const ListLineSink& sink = nullptr);
  void RebuildList();
  // The directory against its list file; `total` gets the stored list's
  // number of entries.
  [[nodiscard]] std::unique_ptr<ChangeList> CheckList(bool searchNew, int& total);
  [[nodiscard]] std::unique_ptr<ChangeList> ComputeChanges();
  void Sync();
  // ApplyChanges, then the descriptor save; the lists are cleared in every
  // case.
  void ApplyAndSave(ChangeList* changes, int total);
  // Refuses, before anything is applied, a change list holding a name that
  // is empty, absolute or has a ".." component. Once changes start, the own
  // list file (unless it is the descriptor) is removed, and only a clean run
  // writes it again from the source's list, so a failed or killed run is
  // followed by a scan. Before the confirmation, the changes naming the
  // descriptor or the own list are dropped and GuardDeletions may refuse
  // the whole list. Returns the number of changes made, or -1 when there
  // was nothing to do or the user declined (Declined() then says so).
  int ApplyChanges(ChangeList* changes, int total);
  // The size in bytes of the file a change adds, replaces (the source's) or
  // deletes (the target's); -1 when it is not known without fetching it.
  [[nodiscard]] virtual int64_t ChangeSize(const Change& change) const;
  // The refusal ApplyChanges makes first: raises for the first name that is
  // empty, absolute or has a ".." component.
  static void CheckChangeNames(const ChangeList& changes);
  // Drops (with a report) the changes that would write or delete the
  // descriptor or the own list file. Needs PrepareSource's TargetDir.
  void LeaveOwnFilesAlone(ChangeList& changes);
  // Refuses a change list that deletes files while the master's list is
  // empty (unless allowempty=1) or deletes more than maxdelete files.
  void GuardDeletions(const ChangeList& changes) const;
  void LoadSourceList(const std::string& path);

  // --- Reporting.

  void Report(const std::string& text, int32_t flags);
  void ReportFmt(int32_t flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
  [[nodiscard]] bool Confirm(const std::string& title, const std::string& text);

  // --- State.

  [[nodiscard]] StringList& Settings() { return *settings_; }
  [[nodiscard]] const StringList& Settings() const { return *settings_; }
  [[nodiscard]] StringList& ScratchSettings() { return *scratchSettings_; }
  [[nodiscard]] TFileFilter& Filter() { return values_.Filter; }
  [[nodiscard]] const TFileFilter& Filter() const { return values_.Filter; }
  // What the settings mean, as loaded by LoadSettings.
  [[nodiscard]] const SyncSettings& Values() const { return values_; }
  [[nodiscard]] const IAppFrontPtr& Front() const { return front_; }
  [[nodiscard]] const std::string& ListName() const { return values_.ListName; }
  [[nodiscard]] bool Modified() const { return modified_; }
  void SetModified(bool modified) { modified_ = modified; }
  [[nodiscard]] int DescriptorKind() const { return values_.DescriptorKind; }
  [[nodiscard]] const std::string& DescriptorPath() const { return values_.DescriptorPath; }
  [[nodiscard]] const std::string& SourceDir() const { return sourceDir_; }
  [[nodiscard]] const std::string& TargetDir() const { return targetDir_; }
  [[nodiscard]] const std::string& DelList() const { return values_.DelList; }
  [[nodiscard]] double ListLive() const { return values_.ListLive; }
  void SetListLive(double days) { values_.ListLive = days; }
  [[nodiscard]] int32_t FailedCount() const { return failedCount_; }
  // The last ApplyChanges stopped at a refused confirmation.
  [[nodiscard]] bool Declined() const { return declined_; }
  [[nodiscard]] uint8_t ErrorMode() const { return values_.ErrorMode; }
  // The `codepage` setting (0: UTF-8).
  [[nodiscard]] int CodePage() const { return values_.CodePage; }
  void SetErrorMode(uint8_t mode) { values_.ErrorMode = mode; }
  [[nodiscard]] bool ForceCopy() const { return values_.ForceCopy; }
  void SetForceCopy(bool on) { values_.ForceCopy = on; }
  [[nodiscard]] bool SelfInTarget() const { return selfInTarget_; }
  // A dry run reads everything a sync reads (descriptors, lists, trees, the
  // server) and writes nothing: no pending deletion is purged, no scanned
  // list is saved, no descriptor is saved (SaveDescriptor does nothing, also
  // at destruction). Set it before the descriptor is loaded; Assign carries
  // it over. Applying changes is the caller's to leave out.
  [[nodiscard]] bool DryRun() const { return dryRun_; }
  void SetDryRun(bool on) { dryRun_ = on; }
  // Absent outside an operation.
  [[nodiscard]] THashList* SourceList() const { return sourceList_.get(); }
  [[nodiscard]] THashList* TargetList() const { return targetList_.get(); }
  // The source's list text as lines; made from the source list's text on
  // first use when the list was read straight from its file.
  [[nodiscard]] StringList* SourceListText() const;

  // Options of this run only, looked up before Settings for the safety keys
  // `allowempty` and `maxdelete`, and never written into the descriptor: a
  // limit lifted for one run stays in force for the next. Carried by Assign.
  [[nodiscard]] StringList& RunOptions() { return runOptions_; }
  // A run option of that name when there is one, else the setting.
  [[nodiscard]] std::string RunSetting(const std::string& key) const;
  // Threads that make copies ahead of their turn while changes are applied
  // (0: CopyThreadCount(); 1: each copy is made at its turn).
  void SetCopyThreads(unsigned threads) { copyThreads_ = threads; }
  // Whether a run that changed the target flushes its file system before it
  // stores the list (on by default). Off, a power cut soon after a run can
  // leave copies empty or old behind a list that says they are current, and
  // no run with fresh lists looks at them again: for trees that are cheap to
  // rebuild. Carried by Assign.
  [[nodiscard]] bool FlushBeforeList() const { return flushBeforeList_; }
  void SetFlushBeforeList(bool on) { flushBeforeList_ = on; }

  // Where list building opens files for hashing (empty: the plain file
  // reader); tests put failing readers here.
  void SetHashOpener(OpenReaderFn open) { hashOpener_ = std::move(open); }

  // The running program's file, compared with targets being replaced. The
  // program path by default; tests point it at another running executable.
  [[nodiscard]] const std::string& ProgramFile() const { return programFile_; }
  void SetProgramFile(std::string path) { programFile_ = std::move(path); }

 protected:
  // --- Pieces of a change that the server-backed engine reuses.

  // Whether additions and replacements copy SourceDir's files, so that
  // ApplyChanges may make the copies ahead of their turns on worker threads.
  // An engine that gets the content elsewhere says no.
  [[nodiscard]] virtual bool CopiesFromSourceDir() const { return true; }

  // The target file of a list name: below TargetDir, and never reached
  // through a symbolic link inside it.
  [[nodiscard]] TreePath TargetPath(const std::string& name) const;
  // Copies one file in; sets the report line and, on failure, the errno.
  // The copy is checked against the source list's entry for `name` and
  // made once more when it does not match. A running program file needs no
  // moving aside here: the copy renames a new file onto the target, and the
  // running image keeps the old one.
  bool CopyOne(const std::string& name, const std::string& source, const TreePath& target,
               bool replace, std::string& reportLine, int& errorCode);
  // Where the running program's file cannot be replaced, moves the program
  // file aside to its name + ".bak" (an older one replaced; not recorded
  // for deletion: the next start deletes it) before a replacing write of
  // it. True when it was moved, and the caller puts it back with
  // PutRunningProgramBack when the write fails, so the target never loses
  // its program.
  bool SetRunningProgramAside(const TreePath& target, bool replace);
  void PutRunningProgramBack(const TreePath& target);
  // Runs `write`; when it fails because the target's directory is missing,
  // makes the directory and runs it again.
  int WithDirectory(const TreePath& target, const std::function<int()>& write);
  // Error mode 2's second try after `errorCode`: moves the target aside to
  // ".bak" and runs `write` again. When that fails too, the old file is put
  // back and nothing is recorded for deletion, so the target never loses its
  // file. Failures that moving the target cannot mend are returned as they
  // are.
  int RetryBesideBak(const TreePath& target, int errorCode, const std::function<int()>& write);
  // The ForceCopy step of a replacement: makes a read-only target writable
  // and appends " [SHR Reset]" to the report line when it did.
  void ResetAttributes(const TreePath& target, bool replace, std::string& reportLine);
  // Moves a target aside to target + ".bak" (fails when that exists) and
  // records the name relative to TargetDir in DelList; true on success.
  bool RenameToBak(const TreePath& target);
  // The message of a failed change of `target`: the system's text, or for a
  // link on the way the link's name, for content that did not match the list
  // what differed.
  [[nodiscard]] std::string ChangeErrorText(const TreePath& target, int errorCode) const;
  // Remembers why the last checked copy was refused (ChangeErrorText).
  void SetMismatch(std::string problem) { mismatch_ = std::move(problem); }
  // Reports "<line>. Result: 0|1" (nfProgress). On failure: ErrorMode not 0
  // raises the error (EOSError naming `target` for an errno, Exception for a
  // text); ErrorMode 0 reports it with nfError and returns false.
  bool FinishChange(std::string reportLine, const TreePath& target, bool result, int errorCode);
  bool FinishChange(const std::string& reportLine, bool result, const std::string& errorText);

  void SetSourceDir(std::string dir) { sourceDir_ = std::move(dir); }
  void SetTargetDir(std::string dir) { targetDir_ = std::move(dir); }
  void SetSourceListText(std::unique_ptr<StringList> text);
  void SetSourceList(std::unique_ptr<THashList> list);
  void SetTargetList(std::unique_ptr<THashList> list);
  // While ApplyChanges runs: the run will flush the target before it stores
  // the list, so what is written is handed to the disk at once
  // (WritePlan::writeBack) and the flush finds little left to write.
  [[nodiscard]] bool WritesBack() const { return writeBack_; }

 private:
  // ApplyChange with the change reported to a front that takes change
  // records (IChangeReport); `plannedSize` from ChangeSize.
  bool ApplyReported(const Change& change, int64_t plannedSize, IChangeReport* report);
  bool ListFileFresh(const std::string& path, bool ownList) const;
  std::string ListPathIn(const std::string& directory) const;
  void DropOwnListFile();
  // Whether a clean end of ApplyChanges stores the master's list as the
  // target's (StoreSourceList).
  [[nodiscard]] bool StoresList() const;
  // Deletes the temporaries of a killed run that a scan of `dir` met.
  void RemoveLeftovers(const std::string& dir, const std::vector<std::string>& paths);
  // The builder of ListKind over `names` (rewritten into list lines).
  void HashNames(const std::string& dir, StringList& names);
  // Raises for a walked name that is missing from the built lines although
  // its file is still there: it could not be read.
  void RequireEveryFileRead(const std::string& dir, const StringList& walked,
                            const StringList& lines) const;
  // Refuses a master equal to the target, inside it, or holding it.
  void RefuseNestedDirectories(const std::string& source, const std::string& target) const;

  std::unique_ptr<StringList> scratchSettings_;
  std::unique_ptr<StringList> settings_;
  SyncSettings values_;
  IAppFrontPtr front_;
  bool modified_ = false;
  std::string sourceDir_;
  std::string targetDir_;
  int32_t failedCount_ = 0;
  std::unique_ptr<THashList> sourceList_;
  std::unique_ptr<THashList> targetList_;
  mutable std::unique_ptr<StringList> sourceListText_;
  // The source list's entry ChangeSize found last: the changes come in the
  // list's order, so the next one is mostly the entry after it.
  mutable int sizeHint_ = -1;
  bool selfInTarget_ = false;
  bool dryRun_ = false;
  bool declined_ = false;
  int unpairedCount_ = 0;        // spellings the last ComputeChanges left alone
  std::string lastChangeError_;  // why the last change failed, for its record
  int64_t copiedBytes_ = -1;     // what the last local copy put in place; -1 none
  std::string programFile_;
  StringList runOptions_;
  OpenReaderFn hashOpener_;
  std::string mismatch_;
  // The own directory's scan is the target side of a synchronisation: an
  // unreadable directory is left out with a warning, leftovers are removed.
  bool scanningTarget_ = false;
  // The target's open directories while ApplyChanges runs; null otherwise.
  TreeDirs* targetDirs_ = nullptr;
  unsigned copyThreads_ = 0;
  bool flushBeforeList_ = true;
  bool writeBack_ = false;
  // The copy made ahead for the change being applied, and its name; null
  // when it is to be made at its turn.
  PreparedCopy* ahead_ = nullptr;
  const std::string* aheadName_ = nullptr;
};

}  // namespace morvex
