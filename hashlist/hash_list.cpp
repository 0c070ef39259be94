#include "hashlist/hash_list.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/errors.h"
#include "base/text_utils.h"
#include "hashlist/crc32.h"
#include "platform/code_page.h"
#include "platform/file_io.h"
#include "platform/per_thread.h"

namespace morvex {

std::string THashList::HashText(int i) const {
  return std::string(HashView(i));
}

std::string THashList::GetListText() const {
  StringList lines;
  WriteLines(lines);
  return lines.Text();
}

// A text at least this large is compared with a file on a thread of its own
// while it is parsed (CompareFileWhileParsing).
constexpr size_t kCompareBesideFrom = 1 << 20;

struct THashList::Text {
  std::string owned;
  FileBytes read;
  [[nodiscard]] std::string_view Bytes() const {
    return owned.empty() ? read.View() : std::string_view(owned);
  }
};

void THashList::LoadList(const std::string& fileName, int codePage) {
  // The file's bytes become the arena as they were read (into memory of the
  // list's own, not mapped: a file written in place or shortened by someone
  // else while the list lives must not change it, or fault); a text in
  // another code page is decoded first.
  FileBytes bytes = ReadFileBytes(fileName, [this](size_t size, const auto& read) {
    constexpr size_t kReadPart = 1 << 20;
    const size_t parts = PartsFor(size / kReadPart, {threads_.threads, 1});
    RunParts(parts, [&](size_t part) { read(part, parts); });
  });
  if (codePage != kUtf8CodePage) {
    ParseOwned(DecodeFromCodePage(bytes.View(), codePage, fileName));
    return;
  }
  auto text = std::make_shared<Text>();
  text->read = std::move(bytes);
  ParseHeld(std::move(text));
}

bool THashList::SameEntriesAs(const THashList& other) const {
  return Type() == other.Type() && text_ == other.text_ && textSize_ == other.textSize_ &&
         extra_ == other.extra_ && entries_.size() == other.entries_.size() &&
         (entries_.Shares(other.entries_) || entries_.empty() ||
          std::memcmp(entries_.All().data(), other.entries_.All().data(),
                      entries_.size() * sizeof(Entry)) == 0);
}

namespace {

// Whether the file at path holds text byte for byte, read through a small
// buffer: the file is not mapped, which would fault if it were shortened
// meanwhile.
bool FileHolds(const std::string& fileName, std::string_view text) {
  auto reader = FileReader::Open(fileName);
  if (!reader) return false;
  // Not cleared: every byte compared was read first.
  constexpr size_t kChunk = 1 << 18;
  const std::unique_ptr<char[]> buffer(new char[kChunk]);
  size_t at = 0;
  for (;;) {
    const ptrdiff_t got = reader->Read(buffer.get(), kChunk);
    if (got < 0) return false;
    const auto n = static_cast<size_t>(got);
    if (n > text.size() - at || std::memcmp(buffer.get(), text.data() + at, n) != 0) return false;
    at += n;
    if (n < kChunk) return at == text.size();
  }
}

}  // namespace

bool THashList::SourceTextIsFile(const std::string& fileName) const {
  if (!compared_.empty() && compared_ == fileName) return comparedSame_;
  // For a list in step with its source this comparison is all a run does
  // with the target's list.
  return FileHolds(fileName, SourceText());
}

void THashList::SaveList(const std::string& fileName, int codePage) const {
  WriteTextFile(fileName, GetListText(), codePage);
}

void THashList::Add(std::string_view name, std::string_view hashText) {
  AddTextEntry(name, hashText);
}

void THashList::Delete(int i) {
  EntryVector& all = entries_.Edit();
  all.erase(all.begin() + i);
  joins_.clear();
}

void THashList::Clear() {
  entries_.Reset();
  text_.reset();
  textData_ = "";
  textSize_ = 0;
  extra_.clear();
  sorted_ = false;
  joins_.clear();
  compared_.clear();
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
// bytes. Names that compare equal keep their entry order, so that the result
// is one order, whichever way and in however many parts it was reached.
struct SortItem {
  uint64_t key;
  uint32_t idx;
  // Bit 0: the folded name goes on past this chunk. Above it, where the
  // fold of the next chunk begins (FoldedChunkFrom), so that each chunk is
  // folded from where the one before ended instead of from the name's start.
  uint32_t more;
};

constexpr uint32_t kMoreFlag = 1;
// The rest of `more`: two bits for the bytes of a unit's folded form that
// belong to the chunk before, then the position of that unit in the name.
constexpr unsigned kSkipShift = 1;
constexpr unsigned kPosShift = 3;
// A position that does not fit: that name's chunks are folded from its start.
constexpr uint32_t kNoResume = UINT32_MAX >> kPosShift;

// Writes the folded form of the name unit at pos to out (room for 4 bytes),
// moves pos past the unit and returns the number of bytes written. Into a
// fixed buffer: the sort folds every name it reads this way.
size_t FoldUnit(unsigned char* out, std::string_view name, size_t& pos) {
  const auto c = static_cast<unsigned char>(name[pos]);
  if (c < 0x80) {
    out[0] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    ++pos;
    return 1;
  }
  const char32_t u = NextNameUnit(name, pos);
  if (u >= kInvalidByteBase) {
    out[0] = 0xF8;
    out[1] = static_cast<unsigned char>(u - kInvalidByteBase);
    return 2;
  }
  const char32_t f = FoldCodePoint(u);
  if (f < 0x80) {
    out[0] = static_cast<unsigned char>(f);
    return 1;
  }
  if (f < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (f >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (f & 0x3F));
    return 2;
  }
  if (f < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (f >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((f >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (f & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (f >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((f >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((f >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (f & 0x3F));
  return 4;
}

// Appends the folded form of the name unit at pos to out and moves pos past
// the unit.
void AppendFoldedUnit(std::string& out, std::string_view name, size_t& pos) {
  unsigned char unit[4];
  const size_t len = FoldUnit(unit, name, pos);
  out.append(reinterpret_cast<const char*>(unit), len);
}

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
  std::string& folded = PerThread<std::string, struct FoldedName>();
  if (ascii) {
    // ASCII units fold to one ASCII byte each: the folded form's first
    // `upto` bytes are the name's own, lowered.
    bytes = name;
  } else {
    folded.clear();
    size_t pos = 0;
    while (pos < name.size() && folded.size() <= upto) AppendFoldedUnit(folded, name, pos);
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

// FoldedChunk of chunk `depth`, folding from where `state` (a SortItem's
// `more`, 0 for chunk 0) says the chunk begins; state becomes the flag and
// the place where the next chunk begins.
uint64_t FoldedChunkFrom(std::string_view name, size_t depth, uint32_t& state) {
  if ((state >> kPosShift) == kNoResume) {
    bool more;
    const uint64_t key = FoldedChunk(name, depth, more);
    state = (kNoResume << kPosShift) | (more ? kMoreFlag : 0);
    return key;
  }
  size_t pos = state >> kPosShift;
  size_t skip = (state >> kSkipShift) & 3;
  const size_t left = name.size() - pos;
  const size_t window = left < 8 ? left : 8;
  if (skip == 0) {
    // Eight ASCII bytes (or the last few, then zeros) at once: the chunk is
    // the bytes themselves with A-Z lowered, and the next begins after them.
    uint64_t w = 0;
    if (window == 8) {
      std::memcpy(&w, name.data() + pos, 8);
    } else if (window) {
      std::memcpy(&w, name.data() + pos, window);
    }
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    if ((w & kHigh) == 0) {
      // Per byte, without carries between bytes (every byte is below 0x80):
      // the high bit of b + 0x80 - 'A' says b >= 'A', that of
      // b + 0x80 - 'Z' - 1 says b > 'Z'.
      const uint64_t upper = (w + kOnes * (0x80 - 'A')) & ~(w + kOnes * (0x80 - 'Z' - 1)) & kHigh;
      w |= upper >> 2;
      const bool more = left > 8;
      const size_t nextPos = more ? pos + 8 : name.size();
      state = (nextPos < kNoResume ? static_cast<uint32_t>(nextPos) << kPosShift
                                   : kNoResume << kPosShift) |
              (more ? kMoreFlag : 0);
      static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the name's first byte is lowest");
      return __builtin_bswap64(w);
    }
  }
  // This chunk's folded bytes, and one more if the fold goes on.
  unsigned char out[16] = {};
  size_t got = 0;
  size_t nextPos = name.size();
  size_t nextSkip = 0;
  // Not all ASCII, or the chunk begins inside a unit: unit by unit.
  unsigned char unit[4];  // one unit's folded form
  while (pos < name.size() && got <= 8) {
    const size_t start = pos;
    const size_t unitSize = FoldUnit(unit, name, pos);
    for (size_t k = skip; k < unitSize; ++k) {
      if (got == 8) {
        nextPos = start;
        nextSkip = k;
      }
      if (got < sizeof out) out[got] = static_cast<unsigned char>(unit[k]);
      ++got;
    }
    skip = 0;
  }
  uint64_t key = 0;
  for (size_t k = 0; k < 8; ++k) key = (key << 8) | out[k];
  const bool more = got > 8;
  if (!more) {
    nextPos = name.size();
    nextSkip = 0;
  }
  state =
      (nextPos < kNoResume ? static_cast<uint32_t>(nextPos) << kPosShift : kNoResume << kPosShift) |
      static_cast<uint32_t>(nextSkip << kSkipShift) | (more ? kMoreFlag : 0);
  return key;
}

// The entries' names as the sort sees them: CompareNames, then entry order.
template <class Entries>
struct SortNames {
  const char* text;
  size_t textSize;
  const char* extra;
  const Entries* entries;
  [[nodiscard]] const char* At(uint32_t off) const {
    return off < textSize ? text + off : extra + (off - textSize);
  }
  [[nodiscard]] std::string_view Of(uint32_t idx) const {
    const auto& e = (*entries)[idx];
    return {At(e.nameOff), e.nameLen};
  }
  [[nodiscard]] bool Less(uint32_t a, uint32_t b) const {
    const int c = CompareNames(Of(a), Of(b));
    return c != 0 ? c < 0 : a < b;
  }
};

// Marks entry k of the sorted list as equal by name to entry k-1. Parts of
// the sort mark entries of one word side by side.
void MarkJoin(std::vector<uint64_t>& joins, size_t k) {
  std::atomic_ref<uint64_t>(joins[k / 64])
      .fetch_or(uint64_t{1} << (k % 64), std::memory_order_relaxed);
}

// Sorts items[0, count) by SortNames::Less, their keys holding chunk 0
// already, and marks in joins (at base + position) the items whose name
// equals the one before by CompareNames. Only the items that end in one
// run of equal chunks, or in one small range, can be equal: items parted by
// a chunk differ in their folded form, so their names differ.
template <class Names>
void SortRange(const Names& names, SortItem* items, size_t count, size_t base,
               std::vector<uint64_t>& joins) {
  auto byName = [&](const SortItem& a, const SortItem& b) { return names.Less(a.idx, b.idx); };
  // Sorted by name, with the equal neighbours marked while they are at hand.
  auto finish = [&](size_t from, size_t to) {
    std::sort(items + from, items + to, byName);
    for (size_t k = from + 1; k < to; ++k)
      if (CompareNames(names.Of(items[k - 1].idx), names.Of(items[k].idx)) == 0)
        MarkJoin(joins, base + k);
  };
  // Ranges still to order: [begin, end) agreeing on their first depth
  // chunks; keyed when their keys hold chunk depth already.
  struct Range {
    size_t begin, end, depth;
    bool keyed;
  };
  std::vector<Range> work;
  if (count > 1) work.push_back({0, count, 0, true});
  while (!work.empty()) {
    const Range r = work.back();
    work.pop_back();
    if (r.end - r.begin < 16) {
      finish(r.begin, r.end);
      continue;
    }
    for (size_t k = r.begin; !r.keyed && k < r.end; ++k) {
      // Two steps ahead: an item's entry, then, once that is near, its name.
      if (k + 16 < r.end) __builtin_prefetch(&(*names.entries)[items[k + 16].idx]);
      if (k + 8 < r.end)
        __builtin_prefetch(names.At((*names.entries)[items[k + 8].idx].nameOff) + r.depth * 8);
      items[k].key = FoldedChunkFrom(names.Of(items[k].idx), r.depth, items[k].more);
    }
    std::sort(items + r.begin, items + r.end, [](const SortItem& a, const SortItem& b) {
      return a.key != b.key ? a.key < b.key : (a.more & kMoreFlag) < (b.more & kMoreFlag);
    });
    for (size_t k = r.begin; k < r.end;) {
      size_t e = k + 1;
      bool anyMore = (items[k].more & kMoreFlag) != 0;
      while (e < r.end && items[e].key == items[k].key) {
        anyMore |= (items[e].more & kMoreFlag) != 0;
        ++e;
      }
      if (e - k > 1) {
        if (anyMore) {
          work.push_back({k, e, r.depth + 1, false});
        } else {
          // Equal folded names (duplicates), or names with zero bytes.
          finish(k, e);
        }
      }
      k = e;
    }
  }
}

// The bounds of part p of n items in `parts` parts, on multiples of 64 so
// that parts never share a word of a bit set.
size_t PartBound(size_t n, size_t parts, size_t p) {
  if (p >= parts) return n;
  const size_t b = (n / parts * p) & ~size_t{63};
  return b < n ? b : n;
}

}  // namespace

bool THashList::CheckNeighbours(size_t parts) {
  const size_t n = entries_.size();
  const SortNames<EntryVector> names{textData_, textSize_, extra_.data(), &entries_.All()};
  joins_.assign(n / 64 + 1, 0);
  std::vector<char> ordered(parts, 1);
  // A part that finds names out of order stops the others: the list is
  // sorted and checked again.
  std::atomic<bool> disorder{false};
  RunParts(parts, [&](size_t p) {
    const size_t from = PartBound(n, parts, p) ? PartBound(n, parts, p) : 1;
    const size_t to = PartBound(n, parts, p + 1);
    uint64_t word = 0;
    for (size_t k = from; k < to; ++k) {
      if ((k & 4095) == 0 && disorder.load(std::memory_order_relaxed)) return;
      const int c =
          CompareNames(names.Of(static_cast<uint32_t>(k - 1)), names.Of(static_cast<uint32_t>(k)));
      if (c > 0) {
        ordered[p] = 0;
        disorder.store(true, std::memory_order_relaxed);
        return;
      }
      if (c == 0) word |= uint64_t{1} << (k % 64);
      if (k % 64 == 63 || k + 1 == to) {
        joins_[k / 64] = word;
        word = 0;
      }
    }
  });
  for (const char o : ordered)
    if (!o) {
      joins_.clear();
      return false;
    }
  return true;
}

void THashList::SortEntries(size_t parts) {
  EntryVector& entries = entries_.Edit();
  const size_t n = entries.size();
  const SortNames<EntryVector> names{textData_, textSize_, extra_.data(), &entries};
  // Not cleared: every item is written before it is read, by the part that
  // deals it, so that its pages are first touched on that part's thread.
  const std::unique_ptr<SortItem[]> items(new SortItem[n]);
  joins_.assign(n / 64 + 1, 0);
  // An item with its name's chunk 0, read while the entries are walked in
  // order, so that the sort's first round finds its keys at hand.
  auto itemOf = [&](size_t k) {
    SortItem item{0, static_cast<uint32_t>(k), 0};
    item.key = FoldedChunkFrom(names.Of(item.idx), 0, item.more);
    return item;
  };
  // Parts of a large list: the entries are dealt into buckets bounded by
  // names sampled from the list, so that the buckets are of like size and
  // every name of bucket b sorts before every name of bucket b+1; then each
  // bucket is sorted on its own.
  std::vector<size_t> bucketStart{0, n};
  if (parts > 1) {
    const size_t samples = parts * 64 < n ? parts * 64 : n;
    std::vector<uint32_t> sample(samples);
    for (size_t k = 0; k < samples; ++k)
      sample[k] = static_cast<uint32_t>(k * n / samples + n / samples / 2);
    std::sort(sample.begin(), sample.end(),
              [&](uint32_t a, uint32_t b) { return names.Less(a, b); });
    std::vector<SortItem> splitters;
    for (size_t b = 1; b < parts; ++b) splitters.push_back(itemOf(sample[b * samples / parts]));
    // The chunks decide, as they do in the sort; names only where an item
    // and a splitter share chunk 0.
    auto bucketOf = [&](const SortItem& item) {
      return static_cast<size_t>(std::upper_bound(splitters.begin(), splitters.end(), item,
                                                  [&](const SortItem& a, const SortItem& s) {
                                                    return a.key != s.key
                                                               ? a.key < s.key
                                                               : names.Less(a.idx, s.idx);
                                                  }) -
                                 splitters.begin());
    };
    // Counts per part and bucket, then every part deals its entries, in
    // entry order, to its places in each bucket.
    std::vector<std::vector<size_t>> counts(parts, std::vector<size_t>(parts, 0));
    std::vector<uint8_t> bucket(n);
    // Each part counts and deals with its own copy of its row: the rows of
    // the parts share cache lines, which every count would pass between
    // the cores.
    RunParts(parts, [&](size_t p) {
      std::vector<size_t> count(parts, 0);
      for (size_t k = n * p / parts; k < n * (p + 1) / parts; ++k) {
        bucket[k] = static_cast<uint8_t>(bucketOf(itemOf(k)));
        ++count[bucket[k]];
      }
      counts[p] = std::move(count);
    });
    std::vector<std::vector<size_t>> place(parts, std::vector<size_t>(parts, 0));
    size_t at = 0;
    bucketStart.assign(parts + 1, 0);
    for (size_t b = 0; b < parts; ++b) {
      bucketStart[b] = at;
      for (size_t p = 0; p < parts; ++p) {
        place[p][b] = at;
        at += counts[p][b];
      }
    }
    bucketStart[parts] = n;
    RunParts(parts, [&](size_t p) {
      std::vector<size_t> next = place[p];
      for (size_t k = n * p / parts; k < n * (p + 1) / parts; ++k)
        items[next[bucket[k]]++] = itemOf(k);
    });
  } else {
    for (size_t k = 0; k < n; ++k) items[k] = itemOf(k);
  }
  RunParts(bucketStart.size() - 1, [&](size_t b) {
    SortRange(names, items.get() + bucketStart[b], bucketStart[b + 1] - bucketStart[b],
              bucketStart[b], joins_);
  });
  // Equal names may fall on both sides of a splitter.
  for (size_t b = 1; b + 1 < bucketStart.size(); ++b) {
    const size_t k = bucketStart[b];
    if (k > 0 && k < n && CompareNames(names.Of(items[k - 1].idx), names.Of(items[k].idx)) == 0)
      MarkJoin(joins_, k);
  }
  // Put the entries in the order found: each item is replaced by the entry
  // it names (an item and an entry are the same size, and item k is read
  // only to fill place k), then the entries are copied back in order.
  static_assert(sizeof(SortItem) == sizeof(Entry));
  const size_t copyParts = parts > 1 ? parts : 1;
  RunParts(copyParts, [&](size_t p) {
    const size_t to = n * (p + 1) / copyParts;
    for (size_t k = n * p / copyParts; k < to; ++k) {
      // The entries are read in the sort's order, scattered over their
      // array: asked for ahead of their turn.
      if (k + 16 < to) __builtin_prefetch(&entries[items[k + 16].idx]);
      const Entry e = entries[items[k].idx];
      std::memcpy(static_cast<void*>(&items[k]), &e, sizeof e);
    }
  });
  RunParts(copyParts, [&](size_t p) {
    const size_t from = n * p / copyParts;
    const size_t to = n * (p + 1) / copyParts;
    if (to > from)
      std::memcpy(static_cast<void*>(entries.data() + from), items.get() + from,
                  (to - from) * sizeof(Entry));
  });
}

size_t THashList::SortParts() const {
  const size_t n = entries_.size();
  if (n > 0xFFFFFFFFU) throw Exception("Hash list too large (over 4 billion entries)");
  // At most 256 parts: a part's bucket is kept in one byte.
  return std::min<size_t>(PartsFor(n, threads_), 256);
}

void THashList::Sort() {
  const size_t parts = SortParts();
  // Lists written by this program mostly come back in order: one pass over
  // neighbours settles that at a fraction of a sort.
  if (!CheckNeighbours(parts)) SortEntries(parts);
  sorted_ = true;
}

int THashList::IndexOfName(std::string_view name) const {
  if (!sorted_) {
    for (int i = 0; i < Count(); ++i)
      if (SameNames(Name(i), name)) return i;
    return -1;
  }
  const EntryVector& all = entries_.All();
  auto it =
      std::lower_bound(all.begin(), all.end(), name, [this](const Entry& e, std::string_view n) {
        return CompareNames({At(e.nameOff), e.nameLen}, n) < 0;
      });
  if (it == all.end()) return -1;
  const int i = static_cast<int>(it - all.begin());
  return SameNames(Name(i), name) ? i : -1;
}

StringList THashList::NameList() const {
  StringList names;
  names.Lines().reserve(entries_.size());
  for (int i = 0; i < Count(); ++i) names.Add(std::string(Name(i)));
  return names;
}

uint32_t THashList::Store(std::string_view bytes) {
  const size_t off = textSize_ + extra_.size();
  if (off + bytes.size() > UINT32_MAX) throw Exception("Hash list too large (over 4 GiB of names)");
  extra_.append(bytes);
  return static_cast<uint32_t>(off);
}

void THashList::ParseOwned(std::string text) {
  auto held = std::make_shared<Text>();
  held->owned = std::move(text);
  ParseHeld(std::move(held));
}

namespace {

// The length of bytes up to its first zero byte, if any.
size_t UpToZero(std::string_view bytes) {
  const void* zero = std::memchr(bytes.data(), '\0', bytes.size());
  return zero ? static_cast<size_t>(static_cast<const char*>(zero) - bytes.data()) : bytes.size();
}

}  // namespace

void THashList::ParseHeld(std::shared_ptr<const Text> text) {
  const std::string_view bytes = text->Bytes();
  const std::string compare = std::move(compareNext_);
  compareNext_.clear();
  Clear();
  text_ = std::move(text);
  textData_ = bytes.data();
  // The file to compare is compared with all the bytes, on one thread beside
  // the parse; a text cut at a zero byte is then not the file's. A text
  // below kCompareBesideFrom is compared when it is asked about instead:
  // that takes less than starting a thread, which on a busy machine waits
  // for a core besides.
  struct Beside {
    std::thread thread;
    bool same = false;
    ~Beside() {
      if (thread.joinable()) thread.join();
    }
  } beside;
  if (!compare.empty() && bytes.size() >= kCompareBesideFrom) {
    try {
      beside.thread = std::thread([&beside, &compare, bytes] {
        try {
          beside.same = FileHolds(compare, bytes);
        } catch (...) {
          beside.same = false;
        }
      });
    } catch (const std::system_error&) {
      // Asked again afterwards, when it is wanted.
    }
  }
  // A zero byte ends the text. Where lines stand alone the parts look for
  // one in their own bytes before they parse them, instead of a scan of the
  // whole text before the parts start; the rare text that holds one is
  // parsed again up to it.
  size_t size = bytes.size();
  if (!LinesStandAlone() || size > UINT32_MAX) size = UpToZero(bytes);
  for (;;) {
    if (size > UINT32_MAX) throw Exception("Hash list too large (over 4 GiB)");
    textSize_ = size;
    std::vector<ParsedPart> parsed;
    if (ParseParts(parsed)) {
      if (!JoinParts(parsed)) {
        const size_t sortParts = SortParts();
        SortEntries(sortParts);
      }
      sorted_ = true;
      if (beside.thread.joinable()) {
        beside.thread.join();
        compared_ = compare;
        comparedSame_ = beside.same && textSize_ == bytes.size();
      }
      return;
    }
    size = UpToZero(bytes);
  }
}

bool THashList::ParseParts(std::vector<ParsedPart>& parsed) const {
  const std::string_view whole(textData_, textSize_);
  // Parts split after line feeds, of like size; a format whose entries may
  // span lines is parsed whole. Lines of 24 bytes or more are the rule, so
  // that many items per part are reserved for.
  constexpr size_t kLine = 24;
  const bool standAlone = LinesStandAlone();
  const size_t parts = standAlone ? PartsFor(textSize_ / kLine, threads_) : 1;
  std::vector<size_t> bounds{0};
  for (size_t p = 1; p < parts; ++p) {
    const size_t at = textSize_ / parts * p;
    const size_t lf = whole.find('\n', std::max(at, bounds.back()));
    if (lf == std::string_view::npos) break;
    if (lf + 1 < textSize_) bounds.push_back(lf + 1);
  }
  bounds.push_back(textSize_);
  parsed.resize(bounds.size() - 1);
  std::atomic<bool> zero{false};
  // The first part's entries become the list's: room for them all, which is
  // only address space until used.
  RunParts(parsed.size(), [&](size_t p) {
    if (standAlone && std::memchr(textData_ + bounds[p], '\0', bounds[p + 1] - bounds[p])) {
      zero = true;
      return;
    }
    parsed[p].text = textData_;
    parsed[p].entries.reserve((p == 0 ? textSize_ : bounds[p + 1] - bounds[p]) / kLine + 1);
    ParseRange(whole.substr(0, bounds[p + 1]), bounds[p], parsed[p]);
  });
  return !zero;
}

bool THashList::JoinParts(std::vector<ParsedPart>& parts) {
  bool ordered = true;
  for (const ParsedPart& part : parts) ordered = ordered && part.ordered;
  EntryVector all = std::move(parts[0].entries);
  std::vector<size_t> firstEntry{0};
  size_t total = all.size();
  for (size_t p = 1; p < parts.size(); ++p) {
    firstEntry.push_back(total);
    total += parts[p].entries.size();
  }
  // The parts copy their entries to their places side by side.
  all.resize(total);
  RunParts(parts.size(), [&](size_t p) {
    if (p == 0) return;
    EntryVector& from = parts[p].entries;
    if (!from.empty())
      std::memcpy(static_cast<void*>(all.data() + firstEntry[p]), from.data(),
                  from.size() * sizeof(Entry));
    EntryVector().swap(from);
  });
  for (size_t p = 0; p < parts.size(); ++p) {
    if (parts[p].sideEntries.empty()) continue;
    const size_t base = Store(parts[p].side);
    for (const uint32_t k : parts[p].sideEntries)
      all[firstEntry[p] + k].nameOff += static_cast<uint32_t>(base);
  }
  entries_.Reset(std::move(all));
  if (!ordered) return false;
  joins_.assign(entries_.size() / 64 + 1, 0);
  auto join = [this](size_t k) { joins_[k / 64] |= uint64_t{1} << (k % 64); };
  for (size_t p = 0; p < parts.size(); ++p) {
    for (const uint32_t k : parts[p].ties) join(firstEntry[p] + k);
    // Where the part meets the entries before it.
    const size_t k = firstEntry[p];
    if (k == 0 || k == entries_.size()) continue;
    const int c = CompareNames(Name(static_cast<int>(k - 1)), Name(static_cast<int>(k)));
    if (c > 0) {
      joins_.clear();
      return false;
    }
    if (c == 0) join(k);
  }
  return true;
}

void THashList::ParsedPart::AddChangedName(std::string_view name, uint32_t hash, size_t hashLen) {
  if (side.size() + name.size() > UINT32_MAX)
    throw Exception("Hash list too large (over 4 GiB of names)");
  // Compared while `name` is the caller's: the append may move side, and
  // with it the name before, which is then taken anew from its place.
  Follow(name);
  sideEntries.push_back(static_cast<uint32_t>(entries.size()));
  const size_t off = side.size();
  Push(off, name.size(), hash, hashLen);
  side.append(name);
  last_ = std::string_view(side).substr(off);
}

void THashList::AddTextEntry(std::string_view name, std::string_view hash) {
  Entry e;
  e.nameOff = Store(name);
  e.nameLen = static_cast<uint32_t>(name.size());
  e.hash = Store(hash);
  e.hashLen = static_cast<uint32_t>(hash.size());
  entries_.Edit().push_back(e);
  sorted_ = false;
  joins_.clear();
}

void THashList::AddCrcEntry(std::string_view name, uint32_t crc) {
  Entry e;
  e.nameOff = Store(name);
  e.nameLen = static_cast<uint32_t>(name.size());
  e.hash = crc;
  e.hashLen = 0;
  entries_.Edit().push_back(e);
  sorted_ = false;
  joins_.clear();
}

}  // namespace morvex
