#include "hashlist/file_filter.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "base/path_utils.h"
#include "base/text_utils.h"
#include "base/translate.h"
#include "hashlist/csv_field.h"
#include "hashlist/list_builder.h"
#include "hashlist/parallel_hash.h"
#include "hashlist/walk_hash.h"
#include "platform/file_ops.h"
#include "platform/os_error.h"

namespace morvex {

// ---- Masks ------------------------------------------------------------------

bool MatchMask(std::string_view name, std::string_view mask, const MatchOptions& options) {
  // Iterative form of the recursive definition: a star retries at the next
  // name position, and only the latest star needs retrying, so the match is
  // linear-times-stars instead of exponential.
  constexpr size_t kNone = std::string_view::npos;
  size_t n = 0;
  size_t m = 0;
  size_t starMask = kNone;
  size_t starName = 0;
  auto isStar = [&](char32_t c) {
    return (c == U'*' && !options.noStar) || (c == U'%' && !options.noPercent);
  };
  auto isOne = [&](char32_t c) {
    return (c == U'?' && !options.noStar) || (c == U'_' && !options.noPercent);
  };
  for (;;) {
    if (m < mask.size()) {
      size_t m2 = m;
      const char32_t mc = NextNameUnit(mask, m2);
      if (isStar(mc)) {
        starMask = m2;
        starName = n;
        m = m2;
        continue;
      }
      if (n < name.size()) {
        size_t n2 = n;
        const char32_t nc = NextNameUnit(name, n2);
        bool ok;
        if (isOne(mc)) {
          ok = true;
        } else if (options.escape != '\0' && mc == static_cast<unsigned char>(options.escape)) {
          ok = false;
          if (m2 < mask.size()) {
            size_t m3 = m2;
            ok = NextNameUnit(mask, m3) == nc;
            if (ok) m2 = m3;
          }
        } else if (options.ignoreCase) {
          ok = mc == nc || (mc < kInvalidByteBase && nc < kInvalidByteBase &&
                            FoldCodePoint(mc) == FoldCodePoint(nc));
        } else {
          ok = mc == nc;
        }
        if (ok) {
          m = m2;
          n = n2;
          continue;
        }
      }
    } else if (n == name.size()) {
      return true;
    }
    if (starMask == kNone || starName >= name.size()) return false;
    (void)NextNameUnit(name, starName);
    n = starName;
    m = starMask;
  }
}

namespace {

// Calls f(item) for each item as NextToken splits the text, without copies.
template <typename F>
bool AnyItem(std::string_view text, char sep, F f) {
  int pos = 1;
  while (pos <= static_cast<int>(text.size()))
    if (f(NextTokenView(text, pos, sep))) return true;
  return false;
}

// The items of a list as MatchMaskList splits it.
std::vector<std::string> ItemsOf(std::string_view text, char sep) {
  std::vector<std::string> items;
  AnyItem(text, sep, [&items](std::string_view item) {
    items.emplace_back(item);
    return false;
  });
  return items;
}

// MatchMaskList over items split beforehand.
bool MatchAnyItem(std::string_view name, const std::vector<std::string>& items) {
  return std::any_of(items.begin(), items.end(),
                     [name](const std::string& item) { return MatchMask(name, item, kWalkMatch); });
}

bool ContainsBadChar(std::string_view name) {
  // One pass: the walk asks this of every name.
  for (const char c : name)
    if (c == '\\' || c == '\r' || c == '\n') return true;
  return false;
}

// Sorting a level with CompareNames alone folds two names at every
// comparison and moves whole entries. Most names begin with eight ASCII
// bytes, and those bytes lowered, read as one big-endian number (a shorter
// name padded with zeros, which no name holds), order two such names as
// CompareNames does wherever the numbers differ; only equal numbers, and
// names with other bytes in front, are compared in full.
void SortByName(std::vector<DirEntry>& entries) {
  struct Item {
    uint64_t key;
    uint32_t index;
    bool ascii;
  };
  const size_t n = entries.size();
  if (n < 2) return;
  std::vector<Item> items(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = entries[i].name;
    Item& item = items[i];
    item.index = static_cast<uint32_t>(i);
    item.ascii = true;
    item.key = 0;
    for (size_t k = 0; k < 8; ++k) {
      auto c = static_cast<unsigned char>(k < name.size() ? name[k] : '\0');
      if (c >= 0x80) {
        item.ascii = false;
        break;
      }
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
      item.key = item.key << 8 | c;
    }
  }
  const auto before = [&](const Item& a, const Item& b) {
    if (a.ascii && b.ascii && a.key != b.key) return a.key < b.key;
    return CompareNames(entries[a.index].name, entries[b.index].name) < 0;
  };
  // A file system that lists a directory in name order leaves nothing to
  // do; one that does not is found out at its first pair out of order.
  // Only a strictly rising order counts: names that compare equal are left
  // in the order the sort would give them.
  if (std::adjacent_find(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        return !before(a, b);
      }) == items.end())
    return;
  std::sort(items.begin(), items.end(), before);
  std::vector<DirEntry> sorted;
  sorted.reserve(n);
  for (const Item& item : items) sorted.push_back(std::move(entries[item.index]));
  entries.swap(sorted);
}

}  // namespace

bool MatchMaskList(std::string_view name, std::string_view masks, const MatchOptions& options,
                   char sep) {
  return AnyItem(masks, sep, [&](std::string_view item) { return MatchMask(name, item, options); });
}

int CountItems(std::string_view text, char sep, int start) {
  if (start < 1) start = 1;
  int count = 1;
  for (size_t i = static_cast<size_t>(start - 1); i < text.size(); ++i) count += text[i] == sep;
  return count;
}

bool MatchFindPattern(std::string_view name, std::string_view pattern) {
  if (pattern == "*" || pattern == "*.*") return true;
  constexpr MatchOptions kFind{true, false, true, '\0'};
  if (!pattern.empty() && pattern.back() == '.' && name.find('.') == std::string_view::npos &&
      MatchMask(name, pattern.substr(0, pattern.size() - 1), kFind))
    return true;
  return MatchMask(name, pattern, kFind);
}

// ---- Walker -------------------------------------------------------------------

unsigned WalkThreadCount() noexcept {
  return ThreadCountSetting(kWalkThreadsVariable, kMaxWalkThreads, kDefaultWalkThreads);
}

void TFileLister::Execute(const std::string& dir, bool append) {
  if (!append) List.Clear();
  Root = IncludeTrailingSlash(dir);
  Count = 0;
  Stopped = false;
  if (InMask.empty()) InMask.assign(1, '*');
  CheckInMask =
      CountItems(InMask, ';', 1) > 1 || (HasOption(ListerOption::loRecurse) && InMask != "*");
  // Relative names use "\"; a "/" typed into a path mask can only mean the
  // same, since no file name holds one.
  exPath_ = NativeToListName(ExPath);
  exPathItems_ = ItemsOf(exPath_, ';');
  unreadable_ = 0;
  try {
    if (!Root.empty()) {
      // Once a walk: every level reads with it, and finding it asks the
      // system for this process's cores.
      walkThreads_ = Threads ? Threads : WalkThreadCount();
      const unsigned threads = walkThreads_;
      if (threads > 1 && HasOption(ListerOption::loRecurse)) {
        // The walking thread reads too, whatever no worker has started.
        WalkAhead ahead(
            threads - 1,
            [this](const std::string& d, const std::string& rel, WalkLevel& level) {
              PrepareLevel(d, rel, level);
            },
            [this](const std::string& rel, const DirEntry& e) {
              return !ContainsBadChar(e.name) && SelectsDirectory(e.name, rel + e.name);
            });
        ahead_ = &ahead;
        const auto root = ahead.Root(Root);
        Enumerate(Root, std::string(), root.get());
        ahead_ = nullptr;
      } else {
        Enumerate(Root, std::string(), nullptr);
      }
    }
  } catch (...) {
    ahead_ = nullptr;
    Root.clear();
    entry_ = nullptr;
    throw;
  }
  if (unreadable_ > 1 && Front)
    Front->Notify(Format("%d more directories of \"%s\" cannot be read; their files are left out",
                         unreadable_ - 1, Root.c_str()),
                  nfError);
  Root.clear();
  entry_ = nullptr;
}

bool TFileLister::ReadLevel(const std::string& dir, const std::string& /*relDir*/,
                            std::vector<DirEntry>& entries) {
  // A large directory is looked up on several threads: a tree of one
  // level would otherwise get no more than one.
  return ReadDirectory(dir, entries, WantStats, walkThreads_);
}

void TFileLister::PrepareLevel(const std::string& dir, const std::string& relDir,
                               WalkLevel& level) {
  auto& entries = level.entries;
  if (!ReadLevel(dir, relDir, entries)) {
    level.error = errno;
    entries.clear();
    return;
  }
  level.read = true;
  // Temporaries of a killed run are no content of the tree.
  std::erase_if(entries, [&](DirEntry& e) {
    if (e.kind != DirEntry::Kind::File || !IsTempFileName(e.name)) return false;
    level.leftovers.push_back(std::move(e.name));
    return true;
  });
  if (!CheckInMask && InMask != "*") {
    // The single include mask selects as the directory search would.
    std::erase_if(entries, [&](const DirEntry& e) { return !MatchFindPattern(e.name, InMask); });
  }
  SortByName(entries);
}

void TFileLister::Enumerate(const std::string& dir, const std::string& relDir,
                            WalkAhead::Node* node) {
  CurDir = dir;
  relDir_ = relDir;
  entry_ = nullptr;
  WalkLevel level;
  if (node)
    level = ahead_->Take(*node);
  else
    PrepareLevel(dir, relDir, level);
  if (level.raised) std::rethrow_exception(level.raised);
  if (!level.read) {
    // A directory that is not there has nothing to list. One that is there
    // but cannot be read must not pass for empty: its files would look
    // deleted, and a sync from it would delete them from the target.
    const int error = level.error;
    if (error == ENOENT || error == ENOTDIR) return;
    if (!SkipUnreadable) RaiseOSError(error, "Cannot read directory \"" + dir + "\"");
    if (unreadable_++ == 0 && Front)
      Front->Notify("Cannot read directory \"" + dir + "\": " + SysErrorMessage(error) +
                        "; its files are left out",
                    nfError);
    return;
  }
  if (OnLeftover)
    for (const std::string& name : level.leftovers) OnLeftover(dir + name);
  const std::vector<DirEntry>& entries = level.entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    const DirEntry& e = entries[i];
    if (Stopped) break;
    if (e.kind != DirEntry::Kind::File && e.kind != DirEntry::Kind::Directory) continue;
    entry_ = &e;
    if (!MatchEntry()) continue;
    if (ContainsBadChar(e.name)) {
      if (Front) Front->Notify(Format(Tr(kBadFileNameMessage), FullName().c_str()), nfError);
      continue;
    }
    ProcessEntry(node, i);
  }
  entry_ = nullptr;
  if (node) ahead_->Leave(*node);
}

void TFileLister::ProcessEntry(WalkAhead::Node* node, size_t index) {
  if (Count >= MaxCount) {
    Stopped = true;
    return;
  }
  uint8_t accepted;
  if (EntryIsDirectory()) {
    accepted = HandleEntry();
    if (HasOption(ListerOption::loRecurse)) {
      const DirEntry* saved = entry_;
      const std::string curDir = CurDir;
      const std::string relDir = relDir_;
      if (node) {
        const auto child = ahead_->Enter(*node, index, saved->name);
        Enumerate(curDir + saved->name + "/", relDir + saved->name + "\\", child.get());
      } else {
        Enumerate(curDir + saved->name + "/", relDir + saved->name + "\\", nullptr);
      }
      CurDir = curDir;
      relDir_ = relDir;
      entry_ = saved;
    }
  } else {
    accepted = HandleEntry();
  }
  if (accepted == 1) ++Count;
}

bool TFileLister::SelectsDirectory(const std::string& name, const std::string& relName) const {
  if (!ExDir.empty() && MatchMaskList(name, ExDir, kWalkMatch)) return false;
  return exPathItems_.empty() || !MatchAnyItem(relName, exPathItems_);
}

bool TFileLister::MatchEntry() {
  const std::string& name = entry_->name;
  if (EntryIsDirectory()) return SelectsDirectory(name, RelativeName());
  bool selected = (!CheckInMask || MatchMaskList(name, InMask, kWalkMatch)) &&
                  !(!ExMask.empty() && MatchMaskList(name, ExMask, kWalkMatch));
  if (selected && !exPathItems_.empty() && MatchAnyItem(RelativeNameView(), exPathItems_))
    selected = false;
  return selected;
}

uint8_t TFileLister::HandleEntry() {
  if (EntryIsDirectory()) return 0;
  if (OnFile && HasOption(ListerOption::loRelative) && entry_) {
    std::string name;
    name.reserve(relDir_.size() + entry_->name.size() + OnFileRoom);
    name.append(relDir_).append(entry_->name);
    OnFile(std::move(name));
    return 1;
  }
  std::string name = HasOption(ListerOption::loRelative) ? RelativeName() : FullName();
  if (OnFile)
    OnFile(std::move(name));
  else
    List.Add(std::move(name));
  return 1;
}

std::string TFileLister::EntryName() const {
  return entry_ ? entry_->name : std::string();
}

std::string TFileLister::FullName() const {
  return entry_ ? CurDir + entry_->name : std::string();
}

std::string TFileLister::RelativeName() const {
  return entry_ ? relDir_ + entry_->name : std::string();
}

std::string_view TFileLister::RelativeNameView() {
  relName_.assign(relDir_);
  if (entry_) relName_.append(entry_->name);
  return relName_;
}

int64_t TFileLister::EntrySize() const {
  return entry_ ? entry_->size : 0;
}

bool TFileLister::EntryIsDirectory() const {
  return entry_ && entry_->kind == DirEntry::Kind::Directory;
}

uint8_t TCSVLister::HandleEntry() {
  if (EntryIsDirectory()) return 0;
  const std::string& dir = RelativeDir();
  const std::string& name = Entry().name;
  // Time and size first, so that the row is one allocation of the size it
  // takes: up to 20 characters a number.
  char tail[2 * 21];
  char* end = tail;
  for (const int64_t value : {Entry().fileTime, EntrySize()}) {
    *end++ = ';';
    end = std::to_chars(end, tail + sizeof tail, value).ptr;
  }
  const auto tailSize = static_cast<size_t>(end - tail);
  std::string row;
  if (CSVFirstFieldPlain(dir, name, ';')) {
    // The name as it stands, made of its two parts without joining them
    // first: what nearly every row is.
    row.reserve(dir.size() + name.size() + tailSize);
    row.append(dir).append(name);
  } else {
    const std::string_view full = RelativeNameView();
    row.reserve(full.size() + 2 + tailSize);
    AppendCSVField(row, full, ';');
  }
  row.append(tail, tailSize);
  if (OnRow) OnRow(row);
  List.Add(std::move(row));
  return 1;
}

// ---- Filter -----------------------------------------------------------------

void TFileFilter::LoadFromStrings(const StringList& settings) {
  Dir = settings.Value("dir");
  InMask = settings.Value("inmask");
  ExMask = settings.Value("exmask");
  ExDir = settings.Value("exdir");
  ExPath = settings.Value("expath");
  Recurse = StrToIntDef(settings.Value("recurse"), -1) != 0;
}

void TFileFilter::SaveToStrings(StringList& settings) const {
  settings.SetValue("dir", Dir);
  settings.SetValue("inmask", InMask);
  settings.SetValue("exmask", ExMask);
  settings.SetValue("exdir", ExDir);
  settings.SetValue("expath", ExPath);
  settings.SetValue("recurse", Recurse ? "" : "0");
}

void TFileFilter::ApplyTo(TFileLister& lister) const {
  lister.SetOption(ListerOption::loRelative, true);
  if (!Recurse) lister.SetOption(ListerOption::loRecurse, false);
  lister.InMask = InMask;
  lister.ExMask = ExMask;
  lister.ExDir = ExDir;
  lister.ExPath = ExPath;
  lister.Front = Front.get();
  lister.SkipUnreadable = SkipUnreadable;
  lister.OnLeftover = OnLeftover;
}

StringList TFileFilter::ListFiles() const {
  TFileLister lister;
  lister.WantStats = false;  // names only
  ApplyTo(lister);
  lister.Execute(Dir, false);
  return std::move(lister.List);
}

StringList TFileFilter::BuildListLines(TListType listType) const {
  return BuildListLines(listType, HashOptions());
}

StringList TFileFilter::BuildListLines(TListType listType, const HashOptions& options) const {
  return BuildListLines(listType, options, nullptr);
}

StringList TFileFilter::BuildListLines(TListType listType, const HashOptions& options,
                                       const ListLineSink& sink) const {
  if (listType == ltCSV) {
    TCSVLister lister;
    ApplyTo(lister);
    lister.OnRow = sink;
    lister.Execute(Dir, false);
    return std::move(lister.List);
  }
  TFileLister lister;
  lister.WantStats = false;  // names only, as ListFiles
  ApplyTo(lister);
  return WalkAndHash(lister, Dir, listType == ltSFV ? DigestKind::kCRC32 : DigestKind::kMD5,
                     Front.get(), options, sink);
}

}  // namespace morvex
