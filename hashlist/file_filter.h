// Walking a directory tree and selecting files by name masks: the wildcard
// matcher and its ";"-separated mask lists, the walker TFileLister (relative
// or full names), TCSVLister (CSV rows with time and size while walking), and
// TFileFilter, the filter settings a descriptor carries (directory, masks,
// recursion) with the operations that walk and build lists with them.
//
// Paths: Dir, Root and CurDir are native directories ending with "/";
// RelativeName is a list name with "\" between components. One level's
// entries are visited in CompareNames order, so walks are deterministic.
// Symbolic links to directories are not entered; a link to a file counts as
// the file; pipes, sockets, devices and dangling links are not files.
//
// A file whose own name holds "\" (or a line break) cannot be written into a
// list without changing its meaning; the walker leaves it out and reports it
// once through Front with nfError.
//
// Objects are plain values used by one thread at a time. A walk may read its
// levels ahead on worker threads (walk_ahead.h); the entries, the handler
// calls and the front calls come on the walking thread, in the same order
// as when it reads each level itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_list.h"
#include "base/translate.h"
#include "front/app_front.h"
#include "hashlist/hash_list.h"
#include "hashlist/parallel_hash.h"
#include "hashlist/walk_ahead.h"
#include "hashlist/walk_hash.h"
#include "platform/dir_enum.h"

namespace morvex {

// ---- Masks ------------------------------------------------------------------

struct MatchOptions {
  bool ignoreCase = false;  // moIgnoreCase
  bool noStar = false;      // moNoStar: "*" and "?" are plain characters
  bool noPercent = false;   // moNoPercent: "%" and "_" are plain characters
  char escape = '\0';       // '\0': no escape character
};
// What the walker uses everywhere: {moIgnoreCase}.
inline constexpr MatchOptions kWalkMatch{true, false, false, '\0'};

// One wildcard mask: "*" and "%" any run (also none), "?" and "_" exactly one
// character; letters compared by code point folding with ignoreCase.
[[nodiscard]] bool MatchMask(std::string_view name, std::string_view mask,
                             const MatchOptions& options);
// True when name matches an item of the sep-separated list (items split by
// NextToken, not trimmed: "a; b" has the item " b"; an empty item matches an
// empty name only).
[[nodiscard]] bool MatchMaskList(std::string_view name, std::string_view masks,
                                 const MatchOptions& options, char sep = ';');
// One more than the number of sep at or after the 1-based position start.
[[nodiscard]] int CountItems(std::string_view text, char sep, int start);

// The directory search's own pattern rules, used for a single include mask
// without recursion: "*" any run, "?" one character, case-insensitive; "*.*"
// matches every name and a pattern ending in "." also matches names without
// an extension.
[[nodiscard]] bool MatchFindPattern(std::string_view name, std::string_view pattern);

// ---- Walker -------------------------------------------------------------------

enum class ListerOption : uint8_t { loRecurse = 1, loRelative = 2 };

// The environment variable that sets how many threads read a walk's
// directories (1: the walking thread reads each level itself).
inline constexpr const char* kWalkThreadsVariable = "MORVEX_WALK_THREADS";
inline constexpr unsigned kDefaultWalkThreads = 8;
inline constexpr unsigned kMaxWalkThreads = 64;

// MORVEX_WALK_THREADS when it holds a whole number 1..kMaxWalkThreads;
// otherwise the cores this process may run on, at most kDefaultWalkThreads.
[[nodiscard]] unsigned WalkThreadCount() noexcept;

// The message reported for a file left out of a walk because its name holds
// a "\" or a line break; %s is the native path.
inline constexpr const char* kBadFileNameMessage =
    TrNoop("Файл пропущен: имя содержит недопустимый символ \"\\\": %s");

class TFileLister {
 public:
  TFileLister() = default;
  virtual ~TFileLister() = default;

  // Walks dir (native; "/" is added when missing). Clears List first unless
  // append. Missing or unreadable directories contribute nothing and are not
  // reported. Errors from a handler or the front end the walk and propagate;
  // Root is emptied on every path.
  void Execute(const std::string& dir, bool append);

  // Is the current entry selected.
  [[nodiscard]] virtual bool MatchEntry();
  // Processes a selected entry; 1 when it was accepted (counted), else 0.
  virtual uint8_t HandleEntry();

  // ---- current entry
  [[nodiscard]] const DirEntry& Entry() const { return *entry_; }
  [[nodiscard]] bool HasEntry() const { return entry_ != nullptr; }
  [[nodiscard]] std::string EntryName() const;
  [[nodiscard]] std::string FullName() const;      // native
  [[nodiscard]] std::string RelativeName() const;  // list name, "\"-separated
  [[nodiscard]] int64_t EntrySize() const;
  [[nodiscard]] bool EntryIsDirectory() const;

  [[nodiscard]] bool HasOption(ListerOption o) const {
    return (options_ & static_cast<uint8_t>(o)) != 0;
  }
  void SetOption(ListerOption o, bool on) {
    options_ = on ? (options_ | static_cast<uint8_t>(o)) : (options_ & ~static_cast<uint8_t>(o));
  }

  // The result; callers may take it over with std::move(lister.List).
  StringList List;
  int32_t MaxCount = 2147483647;
  int32_t Count = 0;
  std::string Root;    // set during a walk only, ends with "/"
  std::string InMask;  // files to include ("*" when empty)
  std::string ExMask;  // files to exclude
  std::string ExDir;   // directory names not to enter, at any depth
  std::string ExPath;  // relative paths to exclude ("/" counts as "\")
  std::string CurDir;  // the directory being enumerated, ends with "/"
  bool Stopped = false;
  bool CheckInMask = false;
  // Receives the reports of files left out for their names; may be null.
  IAppFront* Front = nullptr;
  // Look every entry up for its size and time (EntrySize, Entry().fileTime);
  // without it those are 0 where the directory reports the kind itself, and
  // a walk for names only saves a lookup per file.
  bool WantStats = true;
  // The walk is of a target: a directory that is there but cannot be read
  // is reported (the first by name, the rest counted) and left out instead of
  // ending the walk. A master's walk keeps the error, since leaving files out
  // there would delete them from the target.
  bool SkipUnreadable = false;
  // Receives the full path of each temporary file a killed run left behind;
  // such files are never listed, whether or not someone takes them.
  std::function<void(const std::string&)> OnLeftover;
  // Threads reading directories, the walking one included; 0:
  // WalkThreadCount(). The results do not depend on it.
  unsigned Threads = 0;
  // When set, takes each file the default HandleEntry accepts, named as List
  // would hold it and in the same order, instead of List: for work on the
  // files that starts while the walk goes on. Called on the walking thread.
  std::function<void(std::string)> OnFile;
  // Room each relative name given to OnFile has beyond its length, so that
  // a line can be made around it later without a new allocation.
  size_t OnFileRoom = 0;

 protected:
  // RelativeName without a new string each time: valid until the next call.
  [[nodiscard]] std::string_view RelativeNameView();
  // The current entry's directory as a list name: RelativeName without the
  // entry's own name ("" at Root, else ending with "\").
  [[nodiscard]] const std::string& RelativeDir() const { return relDir_; }

  // Reads one level of the walk: dir is native (ends with "/"), relDir the
  // same directory as a list name relative to Root ("" for Root itself,
  // else ending with "\"). False with errno set as ReadDirectory does. The
  // default reads by path; a walk that must not leave a directory tree
  // reads by descriptor instead. Runs on the reading threads, several at
  // once, also for directories the walk then passes over: it must only read
  // the lister's settings.
  [[nodiscard]] virtual bool ReadLevel(const std::string& dir, const std::string& relDir,
                                       std::vector<DirEntry>& entries);

 private:
  // node: the level's node in ahead_ (null when the walk reads alone).
  void Enumerate(const std::string& dir, const std::string& relDir, WalkAhead::Node* node);
  void ProcessEntry(WalkAhead::Node* node, size_t index);
  // ReadLevel, and the level made ready for visiting: leftovers out, the
  // search mask applied, sorted. Any reading thread.
  void PrepareLevel(const std::string& dir, const std::string& relDir, WalkLevel& level);
  // Whether a directory named name in relDir passes the default selection.
  [[nodiscard]] bool SelectsDirectory(const std::string& name, const std::string& relName) const;

  uint8_t options_ = static_cast<uint8_t>(ListerOption::loRecurse);
  const DirEntry* entry_ = nullptr;
  std::string relDir_;   // CurDir relative to Root, list form, ends with "\" unless empty
  std::string relName_;  // RelativeNameView's
  std::string exPath_;   // ExPath with "/" read as "\", fixed for one walk
  // Its items, split once a walk rather than once an entry.
  std::vector<std::string> exPathItems_;
  int unreadable_ = 0;          // directories left out by SkipUnreadable in this walk
  unsigned walkThreads_ = 1;    // Threads, or WalkThreadCount(), for this walk
  WalkAhead* ahead_ = nullptr;  // during a walk with reading threads
};

// Records a CSV row (name, last-write time, size) per file instead of a
// name; the name is always relative. No file is opened.
class TCSVLister : public TFileLister {
 public:
  TCSVLister() { WantStats = true; }
  uint8_t HandleEntry() override;
  // Gets each row as it joins List, when set.
  ListLineSink OnRow;
};

// ---- Filter -----------------------------------------------------------------

class TFileFilter {
 public:
  std::string Dir;  // native directory to walk
  std::string InMask;
  std::string ExMask;
  std::string ExDir;
  std::string ExPath;
  bool Recurse = true;
  // Receives per-file progress from the builders; may be null.
  IAppFrontPtr Front;
  // Passed to the walker (TFileLister has the meaning).
  bool SkipUnreadable = false;
  std::function<void(const std::string&)> OnLeftover;

  // Copies every field, Front included.
  void Assign(const TFileFilter& source) { *this = source; }
  // Reads "dir", "inmask", "exmask", "exdir", "expath" (empty when missing)
  // and "recurse" (false only for the integer 0).
  void LoadFromStrings(const StringList& settings);
  // Writes those keys; empty values remove their lines, "recurse" is written
  // as "0" when false and removed when true.
  void SaveToStrings(StringList& settings) const;
  // loRelative on, loRecurse off when Recurse is false, masks copied, Front
  // passed for name reports.
  void ApplyTo(TFileLister& lister) const;
  // Relative names of the selected files, in walk order.
  [[nodiscard]] StringList ListFiles() const;
  // The list lines of Dir in the format of listType (ltCSV: rows from the
  // walk, no file opened; ltSFV: SFV lines; other: MD5 lines). The lines and
  // the front's calls are those of ListFiles followed by BuildSFVLines or
  // BuildMD5Lines; the files are hashed while the walk goes on.
  [[nodiscard]] StringList BuildListLines(TListType listType) const;
  [[nodiscard]] StringList BuildListLines(TListType listType, const HashOptions& options) const;
  // The same, each line also given to sink as it is made (ListLineSink).
  [[nodiscard]] StringList BuildListLines(TListType listType, const HashOptions& options,
                                          const ListLineSink& sink) const;
};

}  // namespace morvex
