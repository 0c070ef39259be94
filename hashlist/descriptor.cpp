/*
 * Turns a descriptor's bytes into settings lines in two passes, because the code page is itself a
 * setting: the raw bytes are searched for it, then decoded and searched again. The file name's
 * extension picks the layout in both passes. Reading and writing an ini section share the same
 * search for its first line and its end, so both act on the same range of lines. No state is kept
 * between calls.
 */
#include "hashlist/descriptor.h"

#include "base/path_utils.h"
#include "base/string_list.h"
#include "base/text_utils.h"
#include "hashlist/hash_list.h"
#include "hashlist/sfv_header.h"
#include "platform/code_page.h"
#include "platform/file_io.h"

namespace morvex {

namespace {

int FindSection(const StringList& lines, const std::string& name) {
  const std::string header = "[" + name + "]";
  for (int i = 0; i < lines.Count(); ++i)
    if (SameTextLocale(TrimView(lines[i]), header)) return i;
  return -1;
}

// The first line after `start` that opens another section, or Count().
int SectionEnd(const StringList& lines, int start) {
  // Starts past the section's own header, which would otherwise end it at once.
  int i = start + 1;
  while (i < lines.Count() && !IsIniSectionHeader(lines[i])) ++i;
  return i;
}

int DescriptorKindOf(std::string_view path) {
  const std::string ext = ExtractFileExt(path);
  if (SameTextAscii(ext, ".ini")) return 0;
  if (SameTextAscii(ext, ".sfv")) return 1;
  return -1;
}

// Any other kind leaves settings as it was; DecodeDescriptor then finds no declared code page and
// uses the caller's.
void SettingsOf(int kind, const StringList& lines, StringList& settings) {
  if (kind == 0) {
    ReadIniSection(lines, kDescriptorSection, settings);
  } else if (kind == 1) {
    ReadHeaderSettings(lines, settings);
  }
}

}  // namespace

bool IsIniSectionHeader(const std::string& line) {
  std::string_view t = TrimView(line);
  // The size test also guards front and back, which need a non-empty view. "[]" is too short and
  // stays an ordinary line.
  return t.size() >= 3 && t.front() == '[' && t.back() == ']';
}

int ReadDescriptor(const std::string& path, StringList& settings, int codePage) {
  // Tested before the read, so an unsupported extension never touches the file.
  if (DescriptorKindOf(path) < 0) return -1;
  return ParseDescriptorText(path, ReadFileToString(path), settings, codePage);
}

int ParseDescriptorText(std::string_view fileName, std::string_view text, StringList& settings,
                        int codePage) {
  const int kind = DescriptorKindOf(fileName);
  if (kind < 0) return kind;
  int used = 0;
  StringList lines;
  lines.SetText(DecodeDescriptor(text, fileName, codePage, used));
  SettingsOf(kind, lines, settings);
  return kind;
}

std::string DecodeDescriptor(std::string_view bytes, std::string_view fileName, int codePage,
                             int& codePageOut) {
  StringList lines;
  lines.SetText(bytes);
  StringList settings;
  SettingsOf(DescriptorKindOf(fileName), lines, settings);
  const std::string declared = settings.Value("codepage");
  // A declared code page wins over the caller's argument.
  codePageOut = declared.empty() ? codePage : ParseCodePage(declared);
  return DecodeFromCodePage(bytes, codePageOut, std::string(fileName));
}

void ReadIniSection(const StringList& lines, const std::string& name, StringList& settings) {
  // Cleared before the search, so a missing section gives an empty list. settings must not be the
  // same object as lines, or the source would be lost here.
  settings.Clear();
  int start = FindSection(lines, name);
  if (start < 0) return;
  int end = SectionEnd(lines, start);
  for (int i = start + 1; i < end; ++i) settings.Add(lines[i]);
}

void WriteIniSection(StringList& lines, const std::string& name, const StringList& settings) {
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
