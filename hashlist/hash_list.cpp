#include "hashlist/hash_list.h"

#include <algorithm>
#include <cstring>

#include "hashlist/crc32.h"
#include "hashlist/text_utils.h"
#include "platform/errors.h"
#include "platform/file_io.h"

namespace morvex {

namespace {

size_t EstimateLines(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

inline bool AtEnd(std::string_view cursor) {
  return cursor.empty() || cursor[0] == '\0';
}

inline bool IsLineEnd(char c) {
  return c == '\r' || c == '\n';
}

inline bool IsAboveBlank(char c) {
  return static_cast<unsigned char>(c) > 0x20;
}

// Moves past one CR, then one LF.
inline size_t StepLineBreak(std::string_view text, size_t p) {
  if (p < text.size() && text[p] == '\r') ++p;
  if (p < text.size() && text[p] == '\n') ++p;
  return p;
}

inline size_t LineEnd(std::string_view text, size_t p) {
  while (p < text.size() && !IsLineEnd(text[p])) ++p;
  return p;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- THashList -------------------------------------------------------------

std::string THashList::HashText(int i) const {
  return std::string(HashView(i));
}

std::string THashList::GetListText() const {
  TStringList lines;
  WriteLines(lines);
  return lines.Text();
}

void THashList::LoadList(const std::string& fileName) {
  // The file's bytes become the arena as they are: no second copy.
  ParseOwned(ReadFileToString(fileName));
}

void THashList::SaveList(const std::string& fileName) const {
  WriteStringToFile(fileName, GetListText());
}

void THashList::Add(std::string_view name, std::string_view hashText) {
  AddTextEntry(name, hashText);
}

void THashList::Delete(int i) {
  entries_.erase(entries_.begin() + i);
}

void THashList::Clear() {
  entries_.clear();
  arena_.clear();
  sorted_ = false;
}

namespace {

// Sorting a large list with CompareNames itself is dominated by cache misses:
// every comparison reads two names scattered over the arena. Instead the
// names are sorted by 8-byte chunks of their folded form, a chunk at a time
// (most-significant first), so that each round reads every name of a group
// once, in a predictable order, and sorts small fixed-size keys.
//
// The folded form encodes each comparison unit so that byte order is unit
// order: a code point's fold as UTF-8, a byte that is no valid UTF-8 as 0xF8
// followed by the byte (after every code point). A name shorter than a chunk
// is padded with zero bytes; runs of names that end with equal keys are
// finished with CompareNames itself, which also settles names holding zero
// bytes.
struct SortItem {
  uint64_t key;
  uint32_t idx;
  uint32_t more;  // the folded name goes on past this chunk
};

// Chunk `depth` of the folded form of name, big-endian, and whether the
// folded form is longer than the chunks up to this one.
uint64_t FoldedChunk(std::string_view name, size_t depth, bool& more) {
  const size_t from = depth * 8;
  const size_t upto = from + 8;
  const size_t scan = name.size() < upto ? name.size() : upto;
  bool ascii = true;
  for (size_t k = 0; k < scan; ++k)
    if (static_cast<unsigned char>(name[k]) >= 0x80) {
      ascii = false;
      break;
    }
  std::string_view bytes;
  thread_local std::string folded;
  if (ascii) {
    // ASCII units fold to one ASCII byte each: the folded form's first
    // `upto` bytes are the name's own, lowered.
    bytes = name;
  } else {
    folded.clear();
    size_t pos = 0;
    while (pos < name.size() && folded.size() <= upto) {
      const char32_t u = NextNameUnit(name, pos);
      if (u >= kInvalidByteBase) {
        folded += static_cast<char>(0xF8);
        folded += static_cast<char>(u - kInvalidByteBase);
      } else {
        EncodeUtf8(folded, FoldCodePoint(u));
      }
    }
    bytes = folded;
  }
  uint64_t key = 0;
  for (size_t k = from; k < upto; ++k) {
    unsigned char c = k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0;
    if (ascii && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    key = (key << 8) | c;
  }
  more = bytes.size() > upto;
  return key;
}

}  // namespace

void THashList::Sort() {
  const size_t n = entries_.size();
  const char* base = arena_.data();
  auto nameOf = [&](uint32_t idx) {
    const Entry& e = entries_[idx];
    return std::string_view(base + e.nameOff, e.nameLen);
  };
  std::vector<SortItem> items(n);
  for (size_t k = 0; k < n; ++k) items[k].idx = static_cast<uint32_t>(k);
  // Ranges still to order: [begin, end) agreeing on their first depth chunks.
  struct Range {
    size_t begin, end, depth;
  };
  std::vector<Range> work;
  if (n > 1) work.push_back({0, n, 0});
  while (!work.empty()) {
    const Range r = work.back();
    work.pop_back();
    if (r.end - r.begin < 16) {
      std::sort(items.begin() + static_cast<std::ptrdiff_t>(r.begin),
                items.begin() + static_cast<std::ptrdiff_t>(r.end),
                [&](const SortItem& a, const SortItem& b) {
                  return CompareNames(nameOf(a.idx), nameOf(b.idx)) < 0;
                });
      continue;
    }
    for (size_t k = r.begin; k < r.end; ++k) {
      if (k + 8 < r.end)
        __builtin_prefetch(base + entries_[items[k + 8].idx].nameOff + r.depth * 8);
      bool more;
      items[k].key = FoldedChunk(nameOf(items[k].idx), r.depth, more);
      items[k].more = more;
    }
    std::sort(items.begin() + static_cast<std::ptrdiff_t>(r.begin),
              items.begin() + static_cast<std::ptrdiff_t>(r.end),
              [](const SortItem& a, const SortItem& b) {
                return a.key != b.key ? a.key < b.key : a.more < b.more;
              });
    for (size_t k = r.begin; k < r.end;) {
      size_t e = k + 1;
      bool anyMore = items[k].more;
      while (e < r.end && items[e].key == items[k].key) {
        anyMore |= items[e].more != 0;
        ++e;
      }
      if (e - k > 1) {
        if (anyMore) {
          work.push_back({k, e, r.depth + 1});
        } else {
          // Equal folded names (duplicates), or names with zero bytes.
          std::sort(items.begin() + static_cast<std::ptrdiff_t>(k),
                    items.begin() + static_cast<std::ptrdiff_t>(e),
                    [&](const SortItem& a, const SortItem& b) {
                      return CompareNames(nameOf(a.idx), nameOf(b.idx)) < 0;
                    });
        }
      }
      k = e;
    }
  }
  // Put the entries in the order found, following the permutation's cycles
  // in place.
  for (size_t k = 0; k < n; ++k) {
    if (items[k].idx == k) continue;
    const Entry first = entries_[k];
    size_t j = k;
    for (;;) {
      const size_t src = items[j].idx;
      items[j].idx = static_cast<uint32_t>(j);
      if (src == k) {
        entries_[j] = first;
        break;
      }
      entries_[j] = entries_[src];
      j = src;
    }
  }
  sorted_ = true;
}

int THashList::IndexOfName(std::string_view name) const {
  if (!sorted_) {
    for (int i = 0; i < Count(); ++i)
      if (SameNames(Name(i), name)) return i;
    return -1;
  }
  const char* base = arena_.data();
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [base](const Entry& e, std::string_view n) {
                               return CompareNames({base + e.nameOff, e.nameLen}, n) < 0;
                             });
  if (it == entries_.end()) return -1;
  const int i = static_cast<int>(it - entries_.begin());
  return SameNames(Name(i), name) ? i : -1;
}

TStringList THashList::NameList() const {
  TStringList names;
  names.Lines().reserve(entries_.size());
  for (int i = 0; i < Count(); ++i) names.Add(std::string(Name(i)));
  return names;
}

uint32_t THashList::Store(std::string_view bytes) {
  const size_t off = arena_.size();
  if (off + bytes.size() > UINT32_MAX) throw Exception("Hash list too large (over 4 GiB of names)");
  arena_.append(bytes);
  return static_cast<uint32_t>(off);
}

void THashList::ParseOwned(std::string text) {
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  if (text.size() > UINT32_MAX) throw Exception("Hash list too large (over 4 GiB)");
  Clear();
  arena_ = std::move(text);
  entries_.reserve(EstimateLines(arena_));
  ParseArena();
  Sort();
}

void THashList::AddSlice(size_t nameOff, size_t nameLen, uint32_t hash, size_t hashLen) {
  entries_.push_back({static_cast<uint32_t>(nameOff), static_cast<uint32_t>(nameLen), hash,
                      static_cast<uint32_t>(hashLen)});
}

void THashList::AddTextEntry(std::string_view name, std::string_view hash) {
  Entry e;
  e.nameOff = Store(name);
  e.nameLen = static_cast<uint32_t>(name.size());
  e.hash = Store(hash);
  e.hashLen = static_cast<uint32_t>(hash.size());
  entries_.push_back(e);
  sorted_ = false;
}

void THashList::AddCrcEntry(std::string_view name, uint32_t crc) {
  Entry e;
  e.nameOff = Store(name);
  e.nameLen = static_cast<uint32_t>(name.size());
  e.hash = crc;
  e.hashLen = 0;
  entries_.push_back(e);
  sorted_ = false;
}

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
  ParseOwned(std::string(text));
}

void TMD5List::ParseArena() {
  const std::string_view text = arena_;
  const size_t n = text.size();
  size_t p = 0;
  while (p < n) {
    const size_t hashStart = p;
    while (p < n && IsAboveBlank(text[p])) ++p;
    const size_t hashLen = p - hashStart;
    while (p < n && (text[p] == ' ' || text[p] == '*')) ++p;
    const size_t nameStart = p;
    p = LineEnd(text, p);
    std::replace(arena_.begin() + static_cast<std::ptrdiff_t>(nameStart),
                 arena_.begin() + static_cast<std::ptrdiff_t>(p), '/', '\\');
    AddSlice(nameStart, p - nameStart, static_cast<uint32_t>(hashStart), hashLen);
    p = StepLineBreak(text, p);
  }
}

void TMD5List::WriteLines(TStringList& lines) const {
  for (int i = 0; i < Count(); ++i) {
    std::string line;
    line.reserve(Hash(i).size() + 2 + Name(i).size());
    line.append(Hash(i)).append(" *").append(Name(i));
    lines.Add(std::move(line));
  }
}

std::string TMD5List::GetListText() const {
  std::string out;
  out.reserve(arena_.size() + entries_.size() * 4);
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
    if (d < 0) return 0;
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

void TSFVList::ParseArena() {
  const std::string_view text = arena_;
  const size_t n = text.size();
  size_t p = 0;
  while (p < n) {
    const size_t start = p;
    p = LineEnd(text, p);
    const std::string_view line = text.substr(start, p - start);
    p = StepLineBreak(text, p);
    if (line.empty() || line[0] == ';') continue;
    const size_t cut = line.size() > 8 ? line.size() - 8 : 0;
    AddSlice(start, TrimRightView(line.substr(0, cut)).size(), ParseCrc(line.substr(cut)), 0);
  }
}

void TSFVList::WriteLines(TStringList& lines) const {
  for (int i = 0; i < Count(); ++i) {
    std::string line(Name(i));
    line += ' ';
    line += CRCText(Crc(i));
    lines.Add(std::move(line));
  }
}

std::string TSFVList::GetListText() const {
  std::string out;
  out.reserve(arena_.size() + entries_.size() * 11);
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

void TCSVList::ParseArena() {
  const char* base = arena_.data();
  std::string_view cursor = arena_;
  std::string name;
  while (!cursor.empty()) {
    const size_t fieldStart = static_cast<size_t>(cursor.data() - base);
    if (ReadCSVField(cursor, ';', name)) continue;
    // A field's value is never longer than the bytes it was read from
    // (quotes dropped, doubled quotes halved), so it goes back in place,
    // behind the cursor.
    std::memcpy(arena_.data() + fieldStart, name.data(), name.size());
    size_t k = 0;
    while (k < cursor.size() && IsAboveBlank(cursor[k])) ++k;
    AddSlice(fieldStart, name.size(), static_cast<uint32_t>(cursor.data() - base), k);
    // Whatever follows the hash text on its line is not another entry.
    k = StepLineBreak(cursor, LineEnd(cursor, k));
    cursor.remove_prefix(k);
  }
}

void TCSVList::WriteLines(TStringList& lines) const {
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
  out.reserve(arena_.size() + entries_.size() * 4);
  std::string line;
  for (int i = 0; i < Count(); ++i) {
    line.clear();
    AppendCSVField(line, Name(i), ';');
    out.append(line).append(";").append(Hash(i)).append("\r\n");
  }
  return out;
}

// ---- Factory, CSV codec, settings header ------------------------------------

std::unique_ptr<THashList> CreateHashList(TListType listType) {
  switch (listType) {
    case ltMD5:
      return std::make_unique<TMD5List>();
    case ltSFV:
      return std::make_unique<TSFVList>();
    case ltCSV:
      return std::make_unique<TCSVList>();
    default:
      throw Exception("Не известный тип списка");
  }
}

void AppendCSVField(std::string& line, std::string_view field, char sep) {
  const bool first = line.empty();
  if (!first) line += sep;
  bool plain = true;
  for (char c : field)
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == sep) {
      plain = false;
      break;
    }
  if (plain && !(first && (field.empty() || SameTextAscii(field, "ID")))) {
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

void ReadHeaderSettings(const TStringList& lines, TStringList& settings) {
  settings.Clear();
  for (const std::string& line : lines) {
    if (!line.empty() && line[0] != ';') break;
    if (StartsText(line, kSFVSettingPrefix)) settings.Add(line.substr(kSFVSettingPrefix.size()));
  }
}

void WriteHeaderSettings(TStringList& lines, const TStringList& settings) {
  auto& v = lines.Lines();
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
