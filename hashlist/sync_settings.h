// SyncSettings: what a settings list means to a synchronisation, as a plain
// value. It reads and writes the descriptor keys (the filter keys, `list`,
// `error`, `ForceCopy`, `listlive`, `del`), knows the six local keys and the
// priority rule by which one side's settings win over the other's, decides
// whether a list file is fresh, and gives the filter a scan of the directory
// uses. It touches no file: the engine (THashSync) adds the side effects of
// loading (purging `del`, saving the descriptor), the server uses it as it
// stands to build a master's list for a client.
//
// The descriptor it belongs to (DescriptorPath, DescriptorKind) is part of
// the value, since `dir`, `list` and the priority default depend on it.
// Copyable; one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/string_list.h"
#include "hashlist/descriptor.h"
#include "hashlist/file_filter.h"

namespace morvex {

// The keys that stay the target's own when another side's settings are
// adopted, in the order they are carried over.
inline constexpr std::array<std::string_view, 6> kLocalSettingKeys = {
    "dir", "list", "master", "priority", "server", "del"};

// The `priority` of a settings list; `byDefault` when absent or unreadable.
[[nodiscard]] int PriorityOf(const StringList& settings, int byDefault);

// The priority rule: true when `theirs` has a higher priority than `mine`
// (whose own default is `myDefault`; theirs defaults to 0). Then `theirs`
// takes `mine`'s values of the six local keys, so that adopting it keeps
// them, and `mine`'s `codepage` too: how this side's files are written and
// how its master or server speaks is not the other side's to say. False
// leaves `theirs` untouched.
bool AdoptIfHigherPriority(const StringList& mine, int myDefault, StringList& theirs);

struct SyncSettings {
  std::string DescriptorPath;  // absolute, "" when there is none
  int DescriptorKind = kDescriptorIni;
  TFileFilter Filter;    // Filter.Dir is the synchronised directory
  std::string ListName;  // relative to Filter.Dir when it lies below it
  uint8_t ErrorMode = 2;
  bool ForceCopy = true;
  double ListLive = -1.0;  // days; negative: unlimited
  std::string DelList;     // ";"-separated list names
  // `codepage`: of the own list file, change files, the descriptor and the
  // master's lists (platform/code_page.h; 0 is UTF-8). Read, never written:
  // the key passes through as the user wrote it.
  int CodePage = 0;

  // The fields from a settings list. Only fields change; nothing is deleted
  // or written. An unknown `codepage` raises before any field changes.
  void Load(const StringList& list);
  // The fields into `list`: existing lines keep their place, missing keys are
  // appended, other keys pass through. A relative `dir` already in `list`
  // that still names the directory stays as written.
  void Save(StringList& list) const;

  // The descriptor's directory with its "/" ("" without a descriptor).
  [[nodiscard]] std::string DescriptorDir() const;
  // An empty directory or "." means the descriptor's directory; another
  // relative one is taken from the descriptor's directory (as written when
  // there is no descriptor); an absolute one is used as written.
  [[nodiscard]] std::string ResolveDir(const std::string& dir) const;
  [[nodiscard]] const std::string& GetDir() const { return Filter.Dir; }
  [[nodiscard]] std::string GetListPath() const;
  // Takes a list name or path; one below the directory is kept relative to
  // it, and without a directory the list's own directory becomes it.
  void SetListName(const std::string& name);
  // 1 MD5, 2 SFV, 3 CSV (also when there is no list file).
  [[nodiscard]] uint8_t ListKind() const;
  [[nodiscard]] bool DescriptorInDir() const;
  // The priority these settings have when they carry none.
  [[nodiscard]] int DefaultPriority() const { return DescriptorInDir() ? -1 : 0; }

  // A lifetime this close to zero means list files are neither reused nor
  // written, except by an explicit rebuild.
  [[nodiscard]] bool UsesListFiles() const;
  // A list file of this age (days; nothing when it cannot be told) may be
  // used instead of a scan: any age when the lifetime is unlimited, never
  // when it is zero, else younger than the lifetime.
  [[nodiscard]] bool ListFresh(std::optional<double> ageDays) const;

  // The filter of a scan: the list file and a descriptor in the directory
  // describe the tree, they are not part of it.
  [[nodiscard]] TFileFilter ScanFilter() const;
};

}  // namespace morvex
