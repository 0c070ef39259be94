#include "hashlist/change_list.h"

#include <cerrno>

#include "base/errors.h"
#include "base/path_utils.h"
#include "base/text_utils.h"
#include "base/translate.h"
#include "platform/code_page.h"
#include "platform/file_io.h"
#include "platform/os_error.h"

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

// The end of the run of names equal to name `from` by CompareNames.
int GroupEnd(const THashList& list, int from) {
  int end = from + 1;
  while (end < list.Count() && CompareNames(list.Name(end), list.Name(from)) == 0) ++end;
  return end;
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
  const int nt = target->Count();
  int i = 0;
  int j = 0;
  constexpr int kAhead = 16;
  while (i < ns && j < nt) {
    source.PrefetchName(i + kAhead);
    target->PrefetchName(j + kAhead);
    const int c = CompareNames(source.Name(i), target->Name(j));
    if (c < 0) {
      changes.push_back({std::string(source.Name(i)), foAdd});
      ++i;
    } else if (c > 0) {
      changes.push_back({std::string(target->Name(j)), foDelete});
      ++j;
    } else {
      const int iEnd = GroupEnd(source, i);
      const int jEnd = GroupEnd(*target, j);
      if (iEnd - i == 1 && jEnd - j == 1) {
        if (!source.SameHash(i, *target, j))
          changes.push_back({std::string(source.Name(i)), foChange});
      } else {
        CompareSpellings(source, i, iEnd, *target, j, jEnd, changes, unpaired);
      }
      i = iEnd;
      j = jEnd;
    }
  }
  for (; i < ns; ++i) changes.push_back({std::string(source.Name(i)), foAdd});
  for (; j < nt; ++j) changes.push_back({std::string(target->Name(j)), foDelete});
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
