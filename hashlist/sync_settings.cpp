/*
 * Translates between the text keys of a settings list and typed fields, and answers questions
 * about directory, list file and freshness from those fields. Load resolves the directory against
 * the descriptor first, because the list name is then stored relative to it. Save goes the other
 * way and writes defaults as empty values, which Load reads back as the same defaults.
 * AdoptIfHigherPriority works on the raw lists, before any fields exist.
 */
#include "hashlist/sync_settings.h"

#include <cmath>
#include <filesystem>

#include "base/path_utils.h"
#include "base/text_utils.h"
#include "hashlist/hash_list.h"
#include "platform/code_page.h"
#include "platform/decimal_text.h"

namespace morvex {

namespace {

// In days, so about 86 seconds.
constexpr double kZeroLiveDays = 0.001;

bool HasExtension(std::string_view path, std::string_view ext) {
  return SameTextAscii(ExtractFileExt(path), ext);
}

bool SamePath(const std::string& a, const std::string& b) {
  return SameNames(ExcludeTrailingSlash(a), ExcludeTrailingSlash(b));
}

// The `listlive` value: a decimal number with "." as the decimal point;
// anything else (a comma, words, nothing) is unreadable and gives -1.
double ParseListLive(std::string_view text) {
  std::string_view t = TrimView(text);
  if (t.empty()) return -1.0;
  if (t.front() == '+') t.remove_prefix(1);
  return ParseDecimal(t).value_or(-1.0);
}

std::string FormatTwoDecimals(double value) {
  std::string text = FormatFixed(value, 2);
  return text.empty() ? std::string("0.00") : text;
}

}  // namespace

int PriorityOf(const StringList& settings, int byDefault) {
  return StrToIntDef(TrimView(settings.Value("priority")), byDefault);
}

bool AdoptIfHigherPriority(const StringList& mine, int myDefault, StringList& theirs) {
  // A tie keeps mine. With neither side giving a priority, myDefault -1 lets theirs win (0 > -1),
  // while myDefault 0 does not.
  if (PriorityOf(theirs, 0) <= PriorityOf(mine, myDefault)) return false;
  for (std::string_view key : kLocalSettingKeys) theirs.SetValue(key, mine.Value(key));
  theirs.SetValue("codepage", mine.Value("codepage"));
  return true;
}

void SyncSettings::Load(const StringList& list) {
  CodePage = ParseCodePage(list.Value("codepage"));
  Filter.LoadFromStrings(list);
  // Must come before SetListName, which cuts this directory off the list's path.
  Filter.Dir = ResolveDir(Filter.Dir);
  if (DescriptorKind == kDescriptorSfv) {
    SetListName(ExtractFileName(DescriptorPath));
  } else {
    std::string listValue = list.Value("list");
    // Without a `list` value the name already held is kept: "x.csv" under "/d" becomes "/d/x.csv"
    // and is cut back to "x.csv".
    SetListName(!listValue.empty() ? listValue : GetListPath());
  }
  // Only the low byte is kept: 258 gives 2 and -1 gives 255.
  ErrorMode = static_cast<uint8_t>(StrToIntDef(TrimView(list.Value("error")), 2) & 0xFF);
  ForceCopy = StrToIntDef(TrimView(list.Value("ForceCopy")), 1) != 0;
  ListLive = ParseListLive(list.Value("listlive"));
  DelList = list.Value("del");
}

void SyncSettings::Save(StringList& list) const {
  // Read before the filter writes its keys, so that the user's own spelling of `dir` can be
  // restored below.
  const std::string written = list.Value("dir");
  Filter.SaveToStrings(list);
  // Stored as empty, which ResolveDir turns back into the descriptor's directory, wherever that is
  // by then.
  if (SamePath(Filter.Dir, DescriptorDir())) {
    list.SetValue("dir", "");
  } else if (!written.empty() && written.front() != '/' &&
             SamePath(ResolveDir(written), Filter.Dir)) {
    // A relative `dir` that still names the directory is written back as it
    // was, so that the descriptor keeps working when moved with its tree.
    list.SetValue("dir", written);
  }
  if (!HasExtension(DescriptorPath, ".sfv")) list.SetValue("list", ListName);
  list.SetValue("error", ErrorMode == 2 ? std::string() : std::to_string(ErrorMode));
  list.SetValue("ForceCopy", ForceCopy ? "" : "0");
  list.SetValue("listlive", ListLive >= 0 ? FormatTwoDecimals(ListLive) : std::string());
  list.SetValue("del", DelList);
}

std::string SyncSettings::DescriptorDir() const {
  return ExtractFilePath(DescriptorPath);
}

std::string SyncSettings::ResolveDir(const std::string& given) const {
  std::string dir = UserPathToNative(given);
  std::string base = DescriptorDir();
  if (dir.empty() || dir == ".") return base;
  // Relative to the descriptor, not to wherever the program was started:
  // "dir=.." in a descriptor run from cron or another directory would make
  // the caller's parent directory the target.
  if (IsAbsolutePath(dir) || base.empty()) return dir;
  // Works on the text alone, without following symbolic links: "/srv/d/" with ".." gives "/srv/".
  return std::filesystem::path(base + dir).lexically_normal().generic_string();
}

std::string SyncSettings::GetListPath() const {
  if (ListName.empty()) return {};
  if (!SplitPath(ListName).dir.empty()) return ListName;
  return IncludeTrailingSlash(GetDir()) + ListName;
}

void SyncSettings::SetListName(const std::string& name) {
  ListName = name;
  const std::string& dir = GetDir();
  // ListName keeps its full path in this branch, since the prefix is not cut off.
  if (dir.empty()) {
    const std::string_view listDir = SplitPath(name).dir;
    if (!listDir.empty()) Filter.Dir = std::string(listDir);
    return;
  }
  // The slash at the end keeps "/data" from matching "/database/x.md5".
  const std::string prefix = IncludeTrailingSlash(dir);
  if (StartsWithName(name, prefix)) ListName = name.substr(prefix.size());
}

uint8_t SyncSettings::ListKind() const {
  const std::string path = GetListPath();
  if (path.empty() || HasExtension(path, ".csv")) return ltCSV;
  if (HasExtension(path, ".sfv")) return ltSFV;
  return ltMD5;
}

bool SyncSettings::DescriptorInDir() const {
  // Without the first test, an empty directory and a missing descriptor would compare as the same
  // place.
  return !DescriptorPath.empty() && SamePath(GetDir(), DescriptorDir());
}

bool SyncSettings::UsesListFiles() const {
  return std::fabs(ListLive) > kZeroLiveDays;
}

bool SyncSettings::ListFresh(std::optional<double> ageDays) const {
  if (!UsesListFiles()) return false;
  // Unlimited is settled before the age is looked at, so an unknown age passes here but fails
  // under a finite lifetime.
  if (ListLive < 0) return true;
  return ageDays && *ageDays < ListLive;
}

TFileFilter SyncSettings::ScanFilter() const {
  TFileFilter filter = Filter;
  // Added to a copy, so Save never writes these exclusions; the name takes "\" as list names do.
  if (!ListName.empty()) AppendWithSep(filter.ExPath, NativeToListName(ListName), ";");
  if (DescriptorInDir()) AppendWithSep(filter.ExPath, ExtractFileName(DescriptorPath), ";");
  return filter;
}

}  // namespace morvex
