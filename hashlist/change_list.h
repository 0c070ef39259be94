// The change list: the result of comparing a source list with a target list
// (files to add, delete and replace), its text file (the ".diff" file of a
// two-pass synchronisation), the summary shown before changes are applied,
// and the test that keeps a relative name inside its directory. Values used by
// one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/translate.h"
#include "hashlist/hash_list.h"

namespace morvex {

using TFileOp = int32_t;
inline constexpr TFileOp foAdd = 1;     // "+": only in the source: copy it
inline constexpr TFileOp foDelete = 2;  // "-": only in the target: delete it
inline constexpr TFileOp foChange = 3;  // "*": different hashes: copy it over
// Added by the engine to an entry whose operation failed.
inline constexpr TFileOp foFailed = 0x10;

struct Change {
  std::string name;  // relative list name as spelled in its list
  TFileOp op = 0;
  friend bool operator==(const Change&, const Change&) = default;
};
using ChangeList = std::vector<Change>;

// The longest name a change file line gives back; longer ones are cut.
inline constexpr size_t kMaxChangeNameLength = 1024;

// Merges two lists of the same class, both sorted by CompareNames, into
// changes (cleared first): names only in source with foAdd (source's
// spelling), only in target with foDelete (target's spelling), in both with
// hashes that SameHash rejects with foChange (source's spelling). target may
// be null or empty: every source name is added.
//
// Where a name has several spellings on either side (names that differ only
// in letter case, or one name listed twice), the identical spellings are
// paired first. The entries left without a partner of the same spelling go
// to `unpaired` when it is given (a synchronisation must not act on them: on
// a target that folds case they are the paired file), else into `changes`
// as additions and deletions (what a check reports).
void CompareHashLists(const THashList& source, const THashList* target, ChangeList& changes,
                      ChangeList* unpaired = nullptr);

// "+", "-", "*"; any other code raises "Не известный код файловой операции: %d".
[[nodiscard]] char OpToChar(TFileOp code);
// 1, 2, 3; any other character raises "Не известный символ файловой операции: %s".
[[nodiscard]] TFileOp CharToOp(char c);

// One line per entry, sign then name, each ended by CR LF. An entry with a
// bad code raises before anything is written.
void SaveChangeList(const ChangeList& changes, const std::string& fileName, int codePage = 0);
// Clears changes and reads the file (a missing file raises EOSError naming
// it). Empty lines are skipped; names are cut to 1024 characters. A line with
// a bad sign raises at that line; a line whose name is not a safe relative
// name raises kUnsafeChangeNameMessage, and in that case changes is left
// empty, so nothing of an unsafe file can be applied.
void LoadChangeList(ChangeList& changes, const std::string& fileName, int codePage = 0);
// LoadChangeList on a text already read.
void ParseChangeList(ChangeList& changes, std::string_view text);

// Message for a refused change-file line: line number (1-based), name.
inline constexpr const char* kUnsafeChangeNameMessage =
    TrNoop("Недопустимое имя в списке изменений, строка %d: \"%s\"");

// The summary: each entry as sign + name + CR LF, then CR LF, then
// "Неизменно: %d; Добавлено: %d; Удалено: %d; Изменено: %d" without a line
// break. Unchanged is refCount - deleted - changed, or -1 when negative.
[[nodiscard]] std::string ChangeReport(const ChangeList& changes, int32_t refCount);

}  // namespace morvex
