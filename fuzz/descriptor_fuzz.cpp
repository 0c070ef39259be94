// Descriptor settings over arbitrary lines. The input is a document, a zero
// byte, then a settings text whose first line names an INI section. Checks:
// the lines of a text read back from their own Text(); name=value access
// agrees with the raw lines; settings written into an INI section or an SFV
// header read back exactly, a second write changes nothing, and the lines
// outside what was written stay as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/string_list.h"
#include "base/text_utils.h"
#include "hashlist/descriptor.h"
#include "hashlist/hash_list.h"
#include "hashlist/sfv_header.h"

using namespace morvex;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckTextRoundTrip(const StringList& list) {
  StringList back;
  back.SetText(list.Text());
  Check(back == list);
}

void CheckNameValue(const StringList& list) {
  for (int i = 0; i < list.Count(); ++i) {
    const std::string& line = list[i];
    const size_t eq = line.find('=');
    const std::string_view name = list.Name(i);
    const std::string_view value = list.ValueFromIndex(i);
    if (eq == std::string::npos) {
      Check(name.empty() && value.empty());
      continue;
    }
    Check(name == std::string_view(line).substr(0, eq));
    Check(value == std::string_view(line).substr(eq + 1));
    // The first line of the same name wins, and it cannot come later.
    const int first = list.IndexOfName(name);
    Check(first >= 0 && first <= i);
    Check(CompareNames(list.Name(first), name) == 0);
    Check(list.Value(name) == list.ValueFromIndex(first));
  }
}

void CheckSetValue(StringList list, const std::string& name, const std::string& value) {
  // A name holding "=" would be split differently when read back.
  if (name.empty() || name.find('=') != std::string::npos) return;
  const int before = list.Count();
  const int had = list.IndexOfName(name);
  list.SetValue(name, value);
  if (value.empty()) {
    Check(list.Count() == before - (had >= 0 ? 1 : 0));
    return;
  }
  Check(list.Value(name) == value);
  Check(list.Count() == before + (had >= 0 ? 0 : 1));
  if (had >= 0) Check(list.IndexOfName(name) == had);
  CheckTextRoundTrip(list);
}

void CheckIni(const StringList& doc, const std::string& name, const StringList& settings) {
  if (name.empty() || TrimView(name) != name) return;
  for (const std::string& s : settings)
    if (IsIniSectionHeader(s)) return;  // it would end the section
  StringList lines = doc;
  WriteIniSection(lines, name, settings);
  StringList back;
  ReadIniSection(lines, name, back);
  Check(back == settings);
  StringList again = lines;
  WriteIniSection(again, name, settings);
  Check(again == lines);
  // Through the file's text as well.
  StringList reread;
  reread.SetText(lines.Text());
  ReadIniSection(reread, name, back);
  Check(back == settings);
  // Everything before the written section is untouched.
  const int at = lines.IndexOf("[" + name + "]");
  Check(at >= 0);
  for (int i = 0; i < at && i < doc.Count(); ++i) Check(lines[i] == doc[i]);
}

void CheckHeader(const StringList& doc, const StringList& settings) {
  StringList lines = doc;
  WriteHeaderSettings(lines, settings);
  Check(lines.Count() >= settings.Count() + 1);
  Check(lines[0] == kSFVSettingsHeader);
  StringList back;
  ReadHeaderSettings(lines, back);
  Check(back == settings);
  StringList again = lines;
  WriteHeaderSettings(again, settings);
  Check(again == lines);
  // The list body behind the header is the document without its leading
  // empty and comment lines.
  int skip = 0;
  while (skip < doc.Count() && (doc[skip].empty() || doc[skip][0] == ';')) ++skip;
  Check(lines.Count() - (settings.Count() + 1) == doc.Count() - skip);
  for (int i = skip; i < doc.Count(); ++i) Check(lines[settings.Count() + 1 + i - skip] == doc[i]);
  // Reading any header gives only what follows the setting prefix.
  ReadHeaderSettings(doc, back);
  Check(back.Count() <= doc.Count());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t zero = input.find('\0');
  const std::string_view docText = input.substr(0, zero);
  const std::string_view rest =
      zero == std::string_view::npos ? std::string_view() : input.substr(zero + 1);

  StringList doc;
  doc.SetText(docText);
  CheckTextRoundTrip(doc);
  CheckNameValue(doc);

  StringList settings;
  settings.SetText(rest);
  std::string name;
  if (!settings.Empty()) {
    name = settings[0];
    settings.Delete(0);
  }
  CheckNameValue(settings);
  CheckIni(doc, name, settings);
  CheckHeader(doc, settings);

  // name=value edits with names and values the input gives.
  const size_t eq = name.find('=');
  if (eq != std::string::npos) {
    CheckSetValue(doc, name.substr(0, eq), name.substr(eq + 1));
  } else {
    CheckSetValue(doc, name, std::string());
  }
  for (int i = 0; i < settings.Count() && i < 4; ++i)
    CheckSetValue(doc, std::string(settings.Name(i)), std::string(settings.ValueFromIndex(i)));
  return 0;
}
