#include "hashlist/hash_list.h"

#include <algorithm>

#include "base/errors.h"
#include "base/text_utils.h"
#include "hashlist/crc32.h"
#include "platform/code_page.h"
#include "platform/file_io.h"

namespace morvex {

std::string THashList::HashText(int i) const {
  return std::string(HashView(i));
}

std::string THashList::GetListText() const {
  StringList lines;
  WriteLines(lines);
  return lines.Text();
}

void THashList::LoadList(const std::string& fileName, int codePage) {
  // The file's bytes (or their UTF-8 form) become the arena as they are: no
  // second copy.
  ParseOwned(ReadTextFile(fileName, codePage));
}

void THashList::SaveList(const std::string& fileName, int codePage) const {
  WriteTextFile(fileName, GetListText(), codePage);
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
  textSize_ = 0;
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
  // Lists written by this program mostly come back in order: one pass over
  // neighbours, in arena order, settles that at a fraction of a sort.
  size_t ordered = 1;
  while (ordered < n && CompareNames(nameOf(static_cast<uint32_t>(ordered - 1)),
                                     nameOf(static_cast<uint32_t>(ordered))) <= 0)
    ++ordered;
  if (ordered >= n) {
    sorted_ = true;
    return;
  }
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

StringList THashList::NameList() const {
  StringList names;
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
  textSize_ = arena_.size();
  // Room for lines of 24 bytes or more: pages not filled are never touched,
  // and counting the lines first would cost a pass over the text.
  entries_.reserve(arena_.size() / 24 + 1);
  side_.clear();
  sideEntries_.clear();
  try {
    ParseArena();
  } catch (...) {
    FinishSide();
    throw;
  }
  FinishSide();
  Sort();
}

void THashList::FinishSide() {
  if (side_.empty() && sideEntries_.empty()) return;
  const size_t base = Store(side_);
  for (const uint32_t k : sideEntries_) entries_[k].nameOff += static_cast<uint32_t>(base);
  side_.clear();
  side_.shrink_to_fit();
  sideEntries_.clear();
  sideEntries_.shrink_to_fit();
}

void THashList::AddChangedName(std::string_view name, uint32_t hash, size_t hashLen) {
  if (textSize_ + side_.size() + name.size() > UINT32_MAX)
    throw Exception("Hash list too large (over 4 GiB of names)");
  sideEntries_.push_back(static_cast<uint32_t>(entries_.size()));
  AddSlice(side_.size(), name.size(), hash, hashLen);
  side_.append(name);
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

}  // namespace morvex
