/*
 * Keeps lines in a vector and reads some of them as name=value on demand: nothing is indexed, so
 * each lookup by name walks the list from the front and cuts lines at their first "=". Value and
 * SetValue both go through IndexOfName, so they agree on which of several equal names counts. Text
 * and SetText turn the list into one block and back, and IsLineText tells without building a list
 * whether that round trip would change a text.
 */
#include "base/string_list.h"

#include <algorithm>
#include <cstring>

#include "base/text_utils.h"

namespace morvex {

int StringList::Add(std::string line) {
  lines_.push_back(std::move(line));
  return Count() - 1;
}

// index may equal Count(), which appends; anything outside 0..Count() is the caller's error, as no
// range is checked.
void StringList::Insert(int index, std::string line) {
  lines_.insert(lines_.begin() + index, std::move(line));
}

void StringList::Delete(int index) {
  lines_.erase(lines_.begin() + index);
}

void StringList::Append(const StringList& other) {
  lines_.insert(lines_.end(), other.lines_.begin(), other.lines_.end());
}

int StringList::IndexOf(std::string_view s) const {
  for (size_t i = 0; i < lines_.size(); ++i)
    if (SameNames(lines_[i], s)) return static_cast<int>(i);
  return -1;
}

void StringList::Sort() {
  std::stable_sort(lines_.begin(), lines_.end(), NameLess{});
}

// The view points into the line and is valid only until that line changes or the list moves its
// lines.
std::string_view StringList::Name(int i) const {
  std::string_view line = (*this)[i];
  const size_t at = line.find('=');
  return at == std::string_view::npos ? std::string_view{} : line.substr(0, at);
}

std::string_view StringList::ValueFromIndex(int i) const {
  std::string_view line = (*this)[i];
  const size_t at = line.find('=');
  return at == std::string_view::npos ? std::string_view{} : line.substr(at + 1);
}

int StringList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::string_view line = lines_[i];
    const size_t at = line.find('=');
    // A line "=x" has an empty name and matches an empty key, while a line without "=" matches
    // none.
    if (at != std::string_view::npos && SameNames(line.substr(0, at), name))
      return static_cast<int>(i);
  }
  return -1;
}

std::string StringList::Value(std::string_view name) const {
  const int i = IndexOfName(name);
  return i < 0 ? std::string() : std::string(ValueFromIndex(i));
}

void StringList::SetValue(std::string_view name, std::string_view value) {
  const int i = IndexOfName(name);
  if (value.empty()) {
    // Only the first match goes; a later line of the same name then becomes the one lookups find.
    if (i >= 0) Delete(i);
    return;
  }
  // Built in full before the list changes, since name and value may view into the very line being
  // replaced.
  std::string line;
  line.reserve(name.size() + 1 + value.size());
  line.append(name).append("=").append(value);
  if (i >= 0)
    (*this)[i] = std::move(line);
  else
    lines_.push_back(std::move(line));
}

std::string StringList::Text() const {
  size_t total = 0;
  for (const auto& l : lines_) total += l.size() + 2;
  std::string out;
  out.reserve(total);
  for (const auto& l : lines_) {
    out.append(l);
    out.append("\r\n");
  }
  return out;
}

void StringList::SetText(std::string_view text) {
  const size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  // Filled apart from lines_, so text may view into the current lines.
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && text[j] != '\r' && text[j] != '\n') ++j;
    lines.emplace_back(text.substr(i, j - i));
    // The two tests together take CR LF as one break, while LF CR counts as two: "a\n\rb" gives
    // "a", "" and "b".
    if (j < text.size() && text[j] == '\r') ++j;
    if (j < text.size() && text[j] == '\n') ++j;
    i = j;
  }
  lines_ = std::move(lines);
}

bool IsLineText(std::string_view text) noexcept {
  if (text.empty()) return true;
  if (text.size() < 2 || text[text.size() - 2] != '\r' || text.back() != '\n') return false;
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
  // Every LF follows a CR and every CR comes before an LF: as many of each,
  // and each LF's byte before it a CR.
  const char* p = text.data();
  const char* end = p + text.size();
  size_t lf = 0;
  while (const void* hit = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
    const char* at = static_cast<const char*>(hit);
    if (at == text.data() || at[-1] != '\r') return false;
    ++lf;
    p = at + 1;
  }
  size_t cr = 0;
  p = text.data();
  while (const void* hit = std::memchr(p, '\r', static_cast<size_t>(end - p))) {
    ++cr;
    p = static_cast<const char*>(hit) + 1;
  }
  // Each LF has its own CR before it, so equal counts leave no lone CR: "a\r\r\n" has two CR to
  // one LF and fails.
  return cr == lf;
}

}  // namespace morvex
