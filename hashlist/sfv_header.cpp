/*
 * Reads and replaces the settings kept as prefixed comment lines at the top of a list, before its
 * first entry.
 */
#include "hashlist/sfv_header.h"

#include <iterator>
#include <string>
#include <vector>

#include "base/text_utils.h"

namespace morvex {

void ReadHeaderSettings(const StringList& lines, StringList& settings) {
  // settings must be another list than lines, as it is emptied before lines is read.
  settings.Clear();
  for (const std::string& line : lines) {
    if (!line.empty() && line[0] != ';') break;
    if (StartsText(line, kSFVSettingPrefix)) settings.Add(line.substr(kSFVSettingPrefix.size()));
  }
}

void WriteHeaderSettings(StringList& lines, const StringList& settings) {
  auto& v = lines.Lines();
  // Counts all leading blank and comment lines, not just settings, so other comments up there are
  // dropped too.
  size_t drop = 0;
  while (drop < v.size() && (v[drop].empty() || v[drop][0] == ';')) ++drop;
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(drop));
  std::vector<std::string> head;
  head.reserve(settings.Count() + 1);
  head.emplace_back(kSFVSettingsHeader);
  for (const std::string& s : settings) head.push_back(std::string(kSFVSettingPrefix) + s);
  v.insert(v.begin(), std::make_move_iterator(head.begin()), std::make_move_iterator(head.end()));
}

}  // namespace morvex
