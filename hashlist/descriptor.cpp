#include "hashlist/descriptor.h"

#include "base/path_utils.h"
#include "base/string_list.h"
#include "base/text_utils.h"
#include "hashlist/hash_list.h"
#include "hashlist/sfv_header.h"
#include "platform/file_io.h"

namespace morvex {

namespace {

int FindSection(const TStringList& lines, const std::string& name) {
  const std::string header = "[" + name + "]";
  for (int i = 0; i < lines.Count(); ++i)
    if (SameTextLocale(TrimView(lines[i]), header)) return i;
  return -1;
}

// The first line after `start` that opens another section, or Count().
int SectionEnd(const TStringList& lines, int start) {
  int i = start + 1;
  while (i < lines.Count() && !IsIniSectionHeader(lines[i])) ++i;
  return i;
}

}  // namespace

bool IsIniSectionHeader(const std::string& line) {
  std::string_view t = TrimView(line);
  return t.size() >= 3 && t.front() == '[' && t.back() == ']';
}

int ReadDescriptor(const std::string& path, TStringList& settings) {
  const std::string ext = ExtractFileExt(path);
  if (!SameTextAscii(ext, ".ini") && !SameTextAscii(ext, ".sfv")) return -1;
  return ParseDescriptorText(path, ReadFileToString(path), settings);
}

int ParseDescriptorText(std::string_view fileName, std::string_view text, TStringList& settings) {
  const std::string ext = ExtractFileExt(fileName);
  const bool ini = SameTextAscii(ext, ".ini");
  const bool sfv = SameTextAscii(ext, ".sfv");
  if (!ini && !sfv) return -1;
  TStringList lines;
  lines.SetText(text);
  if (ini) {
    ReadIniSection(lines, kDescriptorSection, settings);
    return 0;
  }
  ReadHeaderSettings(lines, settings);
  return 1;
}

void ReadIniSection(const TStringList& lines, const std::string& name, TStringList& settings) {
  settings.Clear();
  int start = FindSection(lines, name);
  if (start < 0) return;
  int end = SectionEnd(lines, start);
  for (int i = start + 1; i < end; ++i) settings.Add(lines[i]);
}

void WriteIniSection(TStringList& lines, const std::string& name, const TStringList& settings) {
  int start = FindSection(lines, name);
  std::vector<std::string>& v = lines.Lines();
  if (start < 0) {
    v.push_back("[" + name + "]");
    v.insert(v.end(), settings.begin(), settings.end());
    return;
  }
  int end = SectionEnd(lines, start);
  v.erase(v.begin() + start, v.begin() + end);
  std::vector<std::string> section;
  section.reserve(static_cast<size_t>(settings.Count()) + 1);
  section.push_back("[" + name + "]");
  section.insert(section.end(), settings.begin(), settings.end());
  v.insert(v.begin() + start, section.begin(), section.end());
}

}  // namespace morvex
