#include "hashlist/change_list.h"

#include <cerrno>

#include "base/errors.h"
#include "base/path_utils.h"
#include "base/text_utils.h"
#include "base/translate.h"
#include "platform/code_page.h"
#include "platform/file_io.h"
#include "platform/os_error.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace morvex {

namespace {

// One name with several spellings on either side (names equal by
// CompareNames, different bytes, or the same name twice): the comparison
// treats them as one file, but a case-sensitive target holds one file per
// spelling. Identical spellings are paired first, so that no spelling's
// change acts on another spelling's file; what is left has no safe partner.
void CompareSpellings(const THashList& source, int i, int iEnd, const THashList& target, int j,
                      int jEnd, ChangeList& changes, ChangeList* unpaired) {
  std::vector<bool> taken(static_cast<size_t>(jEnd - j), false);
  ChangeList& rest = unpaired != nullptr ? *unpaired : changes;
  for (int k = i; k < iEnd; ++k) {
    int match = -1;
    for (int m = j; m < jEnd && match < 0; ++m)
      if (!taken[static_cast<size_t>(m - j)] && source.Name(k) == target.Name(m)) match = m;
    if (match < 0) {
      rest.push_back({std::string(source.Name(k)), foAdd});
      continue;
    }
    taken[static_cast<size_t>(match - j)] = true;
    if (!source.SameHash(k, target, match))
      changes.push_back({std::string(source.Name(k)), foChange});
  }
  for (int m = j; m < jEnd; ++m)
    if (!taken[static_cast<size_t>(m - j)]) rest.push_back({std::string(target.Name(m)), foDelete});
}

// The end, at most `limit`, of the run of names equal to name `from` by
// CompareNames.
int GroupEnd(const THashList& list, int from, int limit) {
  int end = from + 1;
  if (list.NeighboursKnown()) {
    while (end < limit && list.SameNameAsPrevious(end)) ++end;
  } else {
    while (end < limit && CompareNames(list.Name(end), list.Name(from)) == 0) ++end;
  }
  return end;
}

// The merge of source[i, ns) with target[j, nt): names of the one range that
// are in the other list lie in the other range.
void MergeRange(const THashList& source, int i, int ns, const THashList& target, int j, int nt,
                ChangeList& changes, ChangeList* unpaired) {
  constexpr int kAhead = 16;
  while (i < ns && j < nt) {
    source.PrefetchName(i + kAhead);
    target.PrefetchName(j + kAhead);
    const int c = CompareNames(source.Name(i), target.Name(j));
    if (c < 0) {
      changes.push_back({std::string(source.Name(i)), foAdd});
      ++i;
    } else if (c > 0) {
      changes.push_back({std::string(target.Name(j)), foDelete});
      ++j;
    } else {
      const int iEnd = GroupEnd(source, i, ns);
      const int jEnd = GroupEnd(target, j, nt);
      if (iEnd - i == 1 && jEnd - j == 1) {
        if (!source.SameHash(i, target, j))
          changes.push_back({std::string(source.Name(i)), foChange});
      } else {
        CompareSpellings(source, i, iEnd, target, j, jEnd, changes, unpaired);
      }
      i = iEnd;
      j = jEnd;
    }
  }
  for (; i < ns; ++i) changes.push_back({std::string(source.Name(i)), foAdd});
  for (; j < nt; ++j) changes.push_back({std::string(target.Name(j)), foDelete});
}

}  // namespace

void CompareHashLists(const THashList& source, const THashList* target, ChangeList& changes,
                      ChangeList* unpaired) {
  changes.clear();
  if (unpaired != nullptr) unpaired->clear();
  const int ns = source.Count();
  if (!target || target->Empty()) {
    changes.reserve(static_cast<size_t>(ns));
    for (int i = 0; i < ns; ++i) changes.push_back({std::string(source.Name(i)), foAdd});
    return;
  }
  // A list compared with an unchanged copy of itself: every entry pairs
  // with its own copy, and equal hashes are equal.
  if (source.Sorted() && source.SameEntriesAs(*target)) return;
  const int nt = target->Count();
  size_t parts = PartsFor(static_cast<size_t>(ns) + static_cast<size_t>(nt), source.Threads());
  if (!source.NeighboursKnown() || !target->NeighboursKnown()) parts = 1;
  if (parts == 1) {
    MergeRange(source, 0, ns, *target, 0, nt, changes, unpaired);
    return;
  }
  // Parts that start where a run of equal source names starts, and the
  // target's first name not below that name: everything before a part's
  // start on both sides sorts before everything from it on, so each part
  // gives the changes the whole merge gives there.
  std::vector<int> si{0}, tj{0};
  for (size_t p = 1; p < parts; ++p) {
    int s =
        std::max(si.back(), static_cast<int>(static_cast<int64_t>(ns) * static_cast<int64_t>(p) /
                                             static_cast<int64_t>(parts)));
    while (s < ns && s > 0 && source.SameNameAsPrevious(s)) ++s;
    int t = nt;
    if (s < ns) {
      int lo = tj.back(), hi = nt;
      const std::string_view name = source.Name(s);
      while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (CompareNames(target->Name(mid), name) < 0) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      t = lo;
    }
    si.push_back(s);
    tj.push_back(t);
  }
  si.push_back(ns);
  tj.push_back(nt);
  std::vector<ChangeList> partChanges(parts), partUnpaired(parts);
  RunParts(parts, [&](size_t p) {
    MergeRange(source, si[p], si[p + 1], *target, tj[p], tj[p + 1], partChanges[p],
               unpaired != nullptr ? &partUnpaired[p] : nullptr);
  });
  size_t total = 0, totalUnpaired = 0;
  for (size_t p = 0; p < parts; ++p) {
    total += partChanges[p].size();
    totalUnpaired += partUnpaired[p].size();
  }
  changes.reserve(total);
  for (ChangeList& part : partChanges)
    changes.insert(changes.end(), std::make_move_iterator(part.begin()),
                   std::make_move_iterator(part.end()));
  if (unpaired != nullptr) {
    unpaired->reserve(totalUnpaired);
    for (ChangeList& part : partUnpaired)
      unpaired->insert(unpaired->end(), std::make_move_iterator(part.begin()),
                       std::make_move_iterator(part.end()));
  }
}

char OpToChar(TFileOp code) {
  switch (code) {
    case foAdd:
      return '+';
    case foDelete:
      return '-';
    case foChange:
      return '*';
    default:
      throw Exception(Format(Tr("Не известный код файловой операции: %d"), code));
  }
}

TFileOp CharToOp(char c) {
  switch (c) {
    case '+':
      return foAdd;
    case '-':
      return foDelete;
    case '*':
      return foChange;
    default:
      throw Exception(
          Format(Tr("Не известный символ файловой операции: %s"), std::string(1, c).c_str()));
  }
}

void SaveChangeList(const ChangeList& changes, const std::string& fileName, int codePage) {
  std::string text;
  for (const Change& c : changes) {
    text += OpToChar(c.op);
    text += c.name;
    text += "\r\n";
  }
  WriteTextFile(fileName, text, codePage);
}

void ParseChangeList(ChangeList& changes, std::string_view text) {
  changes.clear();
  StringList lines;
  lines.SetText(text);
  ChangeList read;
  for (int k = 0; k < lines.Count(); ++k) {
    const std::string& line = lines[k];
    if (line.empty()) continue;
    TFileOp op;
    try {
      op = CharToOp(line[0]);
    } catch (...) {
      // The entries before a bad sign stay, as they were read.
      changes = std::move(read);
      throw;
    }
    std::string name = line.substr(1, kMaxChangeNameLength);
    if (!IsSafeRelativeName(name))
      throw Exception(Format(Tr(kUnsafeChangeNameMessage), k + 1, name.c_str()));
    read.push_back({std::move(name), op});
  }
  changes = std::move(read);
}

void LoadChangeList(ChangeList& changes, const std::string& fileName, int codePage) {
  changes.clear();
  // ReadFileToString reads a missing file as empty; a change file that is
  // not there is an error, not "nothing to do".
  if (!LookupFile(fileName)) RaiseOSError(ENOENT, "Cannot open file \"" + fileName + "\"");
  ParseChangeList(changes, ReadTextFile(fileName, codePage));
}

std::string ChangeReport(const ChangeList& changes, int32_t refCount) {
  int32_t added = 0, deleted = 0, changed = 0;
  std::string out;
  for (const Change& c : changes) {
    out += OpToChar(c.op);
    out += c.name;
    out += "\r\n";
    added += c.op == foAdd;
    deleted += c.op == foDelete;
    changed += c.op == foChange;
  }
  int32_t unchanged = refCount - deleted - changed;
  if (unchanged < 0) unchanged = -1;
  out += "\r\n";
  out += Format(Tr("Неизменно: %d; Добавлено: %d; Удалено: %d; Изменено: %d"), unchanged, added,
                deleted, changed);
  return out;
}

}  // namespace morvex
