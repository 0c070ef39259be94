#include "hashlist/csv_field.h"

#include "base/text_utils.h"

namespace morvex {

namespace {

inline bool AtEnd(std::string_view cursor) {
  return cursor.empty() || cursor[0] == '\0';
}

// No byte that a reader would take for the end of the field.
bool NothingToQuote(std::string_view text, char sep) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == sep) return false;
  return true;
}

}  // namespace

bool CSVFirstFieldPlain(std::string_view head, std::string_view tail, char sep) {
  if (!NothingToQuote(head, sep) || !NothingToQuote(tail, sep)) return false;
  // An empty first field, or "ID", would make the line read as something
  // else than a row.
  const size_t size = head.size() + tail.size();
  if (size == 0) return false;
  if (size != 2) return true;
  char both[2];
  for (size_t k = 0; k < 2; ++k) both[k] = k < head.size() ? head[k] : tail[k - head.size()];
  return !SameTextAscii(std::string_view(both, 2), "ID");
}

void AppendCSVField(std::string& line, std::string_view field, char sep) {
  const bool first = line.empty();
  if (!first) line += sep;
  if (first ? CSVFirstFieldPlain(field, {}, sep) : NothingToQuote(field, sep)) {
    line.append(field);
    return;
  }
  line += '"';
  for (char c : field) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

namespace {

// The shared walk of ReadCSVField and SkipCSVField; value may be null.
bool ReadField(std::string_view& cursor, char sep, std::string* value) {
  if (value) value->clear();
  if (AtEnd(cursor)) return true;
  while (!cursor.empty()) {
    const auto c = static_cast<unsigned char>(cursor[0]);
    if (c < 0x01 || c > 0x1F || cursor[0] == sep) break;
    cursor.remove_prefix(1);
    if (c == '\n') return true;
  }
  if (AtEnd(cursor)) return true;
  if (cursor[0] == '"') {
    while (!cursor.empty() && cursor[0] == '"') {
      cursor.remove_prefix(1);
      size_t k = 0;
      while (k < cursor.size() && cursor[k] != '"' && cursor[k] != '\0') ++k;
      if (k < cursor.size() && cursor[k] == '"' && k + 1 < cursor.size() && cursor[k + 1] == '"') {
        // A doubled quote: keep one, and let the loop step over the other.
        if (value) value->append(cursor.substr(0, k + 1));
        cursor.remove_prefix(k + 1);
      } else {
        if (value) value->append(cursor.substr(0, k));
        cursor.remove_prefix(k);
        if (!cursor.empty() && cursor[0] == '"') cursor.remove_prefix(1);
      }
    }
  } else {
    size_t k = 0;
    while (k < cursor.size() && static_cast<unsigned char>(cursor[k]) >= 0x20 && cursor[k] != sep)
      ++k;
    if (value) value->assign(cursor.substr(0, k));
    cursor.remove_prefix(k);
  }
  while (!cursor.empty()) {
    const auto c = static_cast<unsigned char>(cursor[0]);
    if (c < 0x01 || c > 0x1F || c == '\r' || c == '\n' || cursor[0] == sep) break;
    cursor.remove_prefix(1);
  }
  if (!cursor.empty() && cursor[0] == sep) cursor.remove_prefix(1);
  return false;
}

}  // namespace

bool ReadCSVField(std::string_view& cursor, char sep, std::string& value) {
  return ReadField(cursor, sep, &value);
}

bool SkipCSVField(std::string_view& cursor, char sep) {
  return ReadField(cursor, sep, nullptr);
}

}  // namespace morvex
