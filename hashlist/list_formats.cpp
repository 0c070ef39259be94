/*
 * Reads and writes the three list syntaxes on top of the entry storage in THashList. Each
 * ParseText hands a copy of the text to ParseOwned, and each ParseRange walks a text from a given
 * offset and records names as offset and length, so a name is copied only when its bytes differ
 * from the text. WriteLines and GetListText go the other way and produce the same lines, one as
 * separate strings and the other as a single text with CR LF after each line. SameHash compares
 * type codes first, which is what makes its downcast valid.
 */
#include "hashlist/list_formats.h"

#include <algorithm>
#include <cstring>

#include "base/errors.h"
#include "base/text_utils.h"
#include "base/translate.h"
#include "hashlist/crc32.h"
#include "hashlist/csv_field.h"
#include "hashlist/line_scan.h"

namespace morvex {

namespace {

inline bool IsAboveBlank(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
  // blanks.
  return static_cast<unsigned char>(c) > 0x20;
}

// Moves past one CR, then one LF.
inline size_t StepLineBreak(std::string_view text, size_t p) {
  // CR LF, a lone CR and a lone LF each pass as one break; at the end of the text p stays where it
  // is.
  if (p < text.size() && text[p] == '\r') ++p;
  if (p < text.size() && text[p] == '\n') ++p;
  return p;
}

using line_scan::LineEnd;
using line_scan::WordEnd;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- TMD5List --------------------------------------------------------------

bool TMD5List::SameMD5(std::string_view a, std::string_view b) noexcept {
  if (a.size() > 32) a = a.substr(0, 32);
  if (b.size() > 32) b = b.substr(0, 32);
  // Digests written by one program agree byte for byte; only mixed writers
  // need the case-blind test.
  return a == b || SameTextAscii(a, b);
}

bool TMD5List::SameHash(int i, const THashList& other, int j) const {
  // Lists of different classes never hold the same hashes.
  if (other.Type() != Type()) return false;
  const auto* o = static_cast<const TMD5List*>(&other);
  return o && SameMD5(Hash(i), o->Hash(j));
}

void TMD5List::ParseText(std::string_view text) {
  // Entries refer to the text by offset, so the list is given a copy that does not depend on the
  // caller's buffer.
  ParseOwned(std::string(text));
}

// Reads a line as the hash word, a run of blanks and asterisks, then the name up to the line's
// end. The offsets recorded count from the start of text, not from `from`. No line is skipped
// here: an empty one still reaches AddSlice, with both lengths 0.
void TMD5List::ParseRange(std::string_view text, size_t from, ParsedPart& part) const {
  const size_t n = text.size();
  size_t p = from;
  std::string turned;  // a name with "/" turned, reused from line to line
  while (p < n) {
    const size_t hashStart = p;
    p = WordEnd(text, p);
    const size_t hashLen = p - hashStart;
    while (p < n && (text[p] == ' ' || text[p] == '*')) ++p;
    const size_t nameStart = p;
    bool slash = false;
    p = LineEnd(text, p, &slash);
    const std::string_view name = text.substr(nameStart, p - nameStart);
    if (!slash) {
      // The name can stay a slice of the text because nothing in it changes. Hash offsets are
      // narrowed to 32 bits, so they must stay below 4 GiB.
      part.AddSlice(nameStart, name.size(), static_cast<uint32_t>(hashStart), hashLen);
    } else {
      turned.assign(name);
      std::replace(turned.begin(), turned.end(), '/', '\\');
      part.AddChangedName(turned, static_cast<uint32_t>(hashStart), hashLen);
    }
    p = StepLineBreak(text, p);
  }
}

void TMD5List::WriteLines(StringList& lines) const {
  for (int i = 0; i < Count(); ++i) {
    std::string line;
    line.reserve(Hash(i).size() + 2 + Name(i).size());
    line.append(Hash(i)).append(" *").append(Name(i));
    lines.Add(std::move(line));
  }
}

std::string TMD5List::GetListText() const {
  std::string out;
  // The 4 is what a line adds to its name and hash: " *" and CR LF.
  out.reserve(textSize_ + extra_.size() + entries_.size() * 4);
  for (int i = 0; i < Count(); ++i) out.append(Hash(i)).append(" *").append(Name(i)).append("\r\n");
  return out;
}

// ---- TSFVList --------------------------------------------------------------

uint32_t TSFVList::ParseCrc(std::string_view hex) noexcept {
  if (hex.size() > 8) hex = hex.substr(hex.size() - 8);
  if (hex.empty()) return 0;
  uint32_t v = 0;
  for (char c : hex) {
    const int d = HexValue(c);
    // One bad character voids the whole value; ParseRange still adds the entry, with CRC 0.
    if (d < 0) return 0;
    // At most eight digits get here, so no bits are shifted out. "1F" gives 1, then 1 * 16 + 15 =
    // 31.
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

std::string TSFVList::HashText(int i) const {
  return CRCText(Crc(i));
}

bool TSFVList::SameHash(int i, const THashList& other, int j) const {
  // Lists of different classes never hold the same hashes.
  if (other.Type() != Type()) return false;
  const auto* o = static_cast<const TSFVList*>(&other);
  return o && Crc(i) == o->Crc(j);
}

void TSFVList::Add(std::string_view name, std::string_view hashText) {
  AddCrcEntry(name, ParseCrc(hashText));
}

void TSFVList::ParseText(std::string_view text) {
  ParseOwned(std::string(text));
}

void TSFVList::ParseRange(std::string_view text, size_t from, ParsedPart& part) const {
  const size_t n = text.size();
  size_t p = from;
  while (p < n) {
    const size_t start = p;
    p = LineEnd(text, p);
    const std::string_view line = text.substr(start, p - start);
    // Stepping over the break has to come before the test below, or its continue would skip the
    // step.
    p = StepLineBreak(text, p);
    if (line.empty() || line[0] == ';') continue;
    // The line is split from its end, so a name may contain blanks. "a b.txt 0000001F" has 16
    // characters: cut is 8, the name trims to 7 and the CRC is 31. A line of 8 characters or fewer
    // is all CRC with an empty name.
    const size_t cut = line.size() > 8 ? line.size() - 8 : 0;
    // The hash slot holds the CRC value itself, which Crc reads back, so the hash length is 0.
    part.AddSlice(start, TrimRightView(line.substr(0, cut)).size(), ParseCrc(line.substr(cut)), 0);
  }
}

void TSFVList::WriteLines(StringList& lines) const {
  for (int i = 0; i < Count(); ++i) {
    std::string line(Name(i));
    line += ' ';
    line += CRCText(Crc(i));
    lines.Add(std::move(line));
  }
}

std::string TSFVList::GetListText() const {
  std::string out;
  // 11 is a blank, 8 digits and CR LF.
  out.reserve(textSize_ + extra_.size() + entries_.size() * 11);
  for (int i = 0; i < Count(); ++i)
    out.append(Name(i)).append(" ").append(CRCText(Crc(i))).append("\r\n");
  return out;
}

// ---- TCSVList --------------------------------------------------------------

bool TCSVList::SameHash(int i, const THashList& other, int j) const {
  // Lists of different classes never hold the same hashes.
  if (other.Type() != Type()) return false;
  const auto* o = static_cast<const TCSVList*>(&other);
  return o && Hash(i) == o->Hash(j);
}

void TCSVList::ParseText(std::string_view text) {
  ParseOwned(std::string(text));
}

void TCSVList::ParseRange(std::string_view text, size_t from, ParsedPart& part) const {
  const char* base = text.data();
  std::string_view cursor = text.substr(from);
  std::string name;
  while (!cursor.empty()) {
    const size_t fieldStart = static_cast<size_t>(cursor.data() - base);
    // A true result gives no entry; the loop then relies on the call having moved the cursor on,
    // or it would not end.
    if (ReadCSVField(cursor, ';', name)) continue;
    size_t k = 0;
    while (k < cursor.size() && IsAboveBlank(cursor[k])) ++k;
    // The hash runs from the cursor to the first byte not above a blank. For "a.txt;100;5" it
    // starts at offset 6 and is 5 long.
    const auto hash = static_cast<uint32_t>(cursor.data() - base);
    // A plain field is its own bytes; a quoted one is kept beside the text.
    if (text.substr(fieldStart, name.size()) == name) {
      part.AddSlice(fieldStart, name.size(), hash, k);
    } else {
      part.AddChangedName(name, hash, k);
    }
    // Whatever follows the hash text on its line is not another entry.
    k = StepLineBreak(cursor, LineEnd(cursor, k));
    cursor.remove_prefix(k);
  }
}

void TCSVList::WriteLines(StringList& lines) const {
  for (int i = 0; i < Count(); ++i) {
    std::string line;
    AppendCSVField(line, Name(i), ';');
    line += ';';
    line.append(Hash(i));
    lines.Add(std::move(line));
  }
}

std::string TCSVList::GetListText() const {
  std::string out;
  out.reserve(textSize_ + extra_.size() + entries_.size() * 4);
  std::string line;
  for (int i = 0; i < Count(); ++i) {
    // AppendCSVField adds to the string, so the previous row must be cleared first.
    line.clear();
    AppendCSVField(line, Name(i), ';');
    out.append(line).append(";").append(Hash(i)).append("\r\n");
  }
  return out;
}

// ---- Factory ---------------------------------------------------------------

std::unique_ptr<THashList> CreateHashList(TListType listType) {
  switch (listType) {
    case ltMD5:
      return std::make_unique<TMD5List>();
    case ltSFV:
      return std::make_unique<TSFVList>();
    case ltCSV:
      return std::make_unique<TCSVList>();
    default:
      throw Exception(Tr("Не известный тип списка"));
  }
}

}  // namespace morvex
