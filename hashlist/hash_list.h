// Hash lists: the in-memory form of a list file, one entry per file of a
// tree, keyed by its relative name, with a check value. The three formats
// (list_formats.h) derive from THashList and differ in how a line reads and
// writes and in when two hashes count as the same content.
//
// Names are relative, with "\" between components and no leading "\", spelled
// as in the list file. ParseText leaves a list sorted ascending by
// CompareNames (one sort at the end; duplicates kept, equal names in the
// order they had before); lookups by name on a sorted list use it too.
//
// A large list is parsed, checked for order and sorted in parts on a few
// threads (SetThreads); the result is the same entries in the same order
// whatever the number of threads.
//
// Representation: the parsed text itself is the arena, left as it was read;
// names and hash texts are slices of it and entries are compact offset
// records, so a million entries cost the size of the list file plus 16 bytes
// each (LoadList reads the list file into the arena itself), and the text
// is still there for whoever saves the list as it came (SourceText). The few
// names that the format spells otherwise, and entries added later, are kept
// beside the text. Deleting entries leaves their bytes until Clear or the
// next ParseText. Copies of a list share its text, and its entries until
// one of them changes its own. A list is a plain value
// owned by its creator; not synchronised, one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/string_list.h"
#include "base/text_utils.h"
#include "hashlist/list_parts.h"

namespace morvex {

using TListType = uint8_t;
inline constexpr TListType ltMD5 = 1;
inline constexpr TListType ltSFV = 2;
inline constexpr TListType ltCSV = 3;

class THashList {
 public:
  virtual ~THashList() = default;
  THashList(const THashList&) = default;
  THashList& operator=(const THashList&) = default;

  [[nodiscard]] virtual TListType Type() const = 0;

  [[nodiscard]] int Count() const { return static_cast<int>(entries_.size()); }
  [[nodiscard]] bool Empty() const { return entries_.empty(); }
  [[nodiscard]] std::string_view Name(int i) const {
    const Entry& e = entries_[static_cast<size_t>(i)];
    return {At(e.nameOff), e.nameLen};
  }
  // The hash as text: the MD5 digest text or the CSV time-and-size text as
  // stored, or the CRC as 8 upper-case hexadecimal digits.
  [[nodiscard]] virtual std::string HashText(int i) const;

  // True when entry i of this list and entry j of `other` (a list of the same
  // class) count as the same content.
  [[nodiscard]] virtual bool SameHash(int i, const THashList& other, int j) const = 0;

  // Replaces the entries by those parsed from text (a zero byte ends it) and
  // sorts once. Never fails on content: malformed lines give entries with an
  // empty name, an empty hash or a zero CRC, as the format says.
  virtual void ParseText(std::string_view text) = 0;
  // Appends one line per entry, in list order.
  virtual void WriteLines(StringList& lines) const = 0;
  // Every line of WriteLines followed by CR LF; empty for an empty list.
  [[nodiscard]] virtual std::string GetListText() const;
  // ReadFileToString + ParseText: a missing file gives an empty (sorted)
  // list; a file that exists but cannot be read raises EOSError naming it
  // (one that keeps changing while it is read, Exception) and the list
  // keeps its entries. The list holds the bytes as read, whatever becomes
  // of the file later.
  // The file's bytes are decoded from `codePage` first (platform/code_page.h).
  void LoadList(const std::string& fileName, int codePage = 0);
  // Whether other holds the same entries over the same text: a copy of this
  // list that neither has changed since.
  [[nodiscard]] bool SameEntriesAs(const THashList& other) const;
  // Whether the file at path holds, byte for byte, the text this list was
  // filled from (SourceText): then LoadList of it would give this list.
  // Read through a small buffer, whatever the file's size; false when it
  // cannot be read. Answered at once when the parse of that text
  // compared it already (CompareFileWhileParsing).
  [[nodiscard]] bool SourceTextIsFile(const std::string& fileName) const;
  // Has the next ParseText or LoadList compare the file at path with the
  // text it parses, on a thread beside the parse, for SourceTextIsFile: a
  // list file that holds another list's text is found so at no cost of its
  // own while that list is parsed. A text under 1 MiB is compared when
  // SourceTextIsFile asks, which costs less than a thread.
  void CompareFileWhileParsing(std::string fileName) { compareNext_ = std::move(fileName); }
  // Writes GetListText to the file (created or replaced as a whole);
  // EOSError naming the file on failure.
  void SaveList(const std::string& fileName, int codePage = 0) const;

  // Appends an entry; the hash is given as it appears in the format's line
  // (SFV: hexadecimal text, read as the parser reads it). Unsorts the list.
  virtual void Add(std::string_view name, std::string_view hashText);
  void Delete(int i);
  void Clear();

  // Sorts ascending by CompareNames, stable: names that compare equal keep
  // their order. ParseText does this itself; a list already in order costs
  // one pass over neighbours.
  void Sort();
  [[nodiscard]] bool Sorted() const { return sorted_; }
  // On a sorted list: entry i's name equals entry i-1's by CompareNames
  // (false for entry 0). Known from the sort without comparing again.
  [[nodiscard]] bool SameNameAsPrevious(int i) const {
    const auto k = static_cast<size_t>(i);
    return (joins_[k / 64] >> (k % 64)) & 1U;
  }
  // Whether SameNameAsPrevious may be asked: the list is sorted and no entry
  // was added or deleted since.
  [[nodiscard]] bool NeighboursKnown() const { return sorted_ && !joins_.empty(); }

  // How many threads parsing and sorting this list, and comparing it as a
  // source, may use.
  void SetThreads(const ListThreads& threads) { threads_ = threads; }
  [[nodiscard]] const ListThreads& Threads() const { return threads_; }
  // The first entry whose name equals `name` by CompareNames, or -1. Binary
  // search on a sorted list, a scan otherwise.
  [[nodiscard]] int IndexOfName(std::string_view name) const;

  // Asks the memory system for entry i's name and hash ahead of their use;
  // a merge of two large lists walks entries scattered over the arena.
  void PrefetchName(int i) const {
    if (i >= Count()) return;
    const Entry& e = entries_[static_cast<size_t>(i)];
    __builtin_prefetch(At(e.nameOff));
    if (e.hashLen) __builtin_prefetch(At(e.hash));
  }

  // The text the list was last filled from by ParseText or LoadList, byte
  // for byte (up to a zero byte), whatever the parse made of it; empty after
  // Clear. Adding or deleting entries does not change it.
  [[nodiscard]] std::string_view SourceText() const { return {textData_, textSize_}; }

  // The names in list order, as a names list for the builders.
  [[nodiscard]] StringList NameList() const;

 protected:
  THashList() = default;

  struct Entry {
    uint32_t nameOff;
    uint32_t nameLen;
    uint32_t hash;     // offset of the hash text in the arena, or the CRC
    uint32_t hashLen;  // length of the hash text (0 for a CRC)
  };
  static_assert(sizeof(Entry) == 16);
  // Entry vectors grow without clearing: a vector sized for the parts of a
  // parse is filled by those parts, each on its own thread, and the first
  // touch of its pages is theirs.
  template <class T>
  struct NoClearAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = NoClearAllocator<U>;
    };
    NoClearAllocator() = default;
    template <class U>
    NoClearAllocator(const NoClearAllocator<U>& /*other*/) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };
  using EntryVector = std::vector<Entry, NoClearAllocator<Entry>>;

  [[nodiscard]] std::string_view HashView(int i) const {
    const Entry& e = entries_[static_cast<size_t>(i)];
    return {At(e.hash), e.hashLen};
  }
  // Appends bytes to the arena and returns their offset; raises when the
  // arena would pass 4 GiB.
  uint32_t Store(std::string_view bytes);
  // The text parsed last, shared by copies of the list: a string of its
  // own, or the list file's bytes as read.
  struct Text;
  // Replaces the entries by those of text (which becomes the arena), sorted.
  void ParseOwned(std::string text);
  // The same for a text held by text_ (its bytes up to a zero byte).
  void ParseHeld(std::shared_ptr<const Text> text);
  // What the parse of one part of the text makes: its entries, in text
  // order, the names the format spells otherwise, and the order of the
  // names as they came: each name is compared with the one before it as it
  // is added, while both are at hand, so that a list that comes in order (as
  // lists written by this program do) needs no second pass over its names.
  struct ParsedPart {
    const char* text = "";  // the text that AddSlice offsets point into
    EntryVector entries;
    std::string side;                   // the changed names of this part
    std::vector<uint32_t> sideEntries;  // the entries (of this part) naming them
    // False once a name sorts before the one before it; after that the
    // names are not compared any more (the list is sorted and checked whole).
    bool ordered = true;
    // While ordered: the entries (of this part) whose name equals the one
    // before by CompareNames.
    std::vector<uint32_t> ties;
    void AddSlice(size_t nameOff, size_t nameLen, uint32_t hash, size_t hashLen) {
      Follow({text + nameOff, nameLen});
      Push(nameOff, nameLen, hash, hashLen);
    }
    // An entry whose name is not spelled in the text as it is (a "/" to
    // turn, quotes to drop); the name is kept beside the text.
    void AddChangedName(std::string_view name, uint32_t hash, size_t hashLen);

   private:
    std::string_view last_;  // the name of the last entry added
    void Follow(std::string_view name) {
      if (ordered && !entries.empty()) {
        const int c = CompareNames(last_, name);
        if (c > 0) {
          ordered = false;
        } else if (c == 0) {
          ties.push_back(static_cast<uint32_t>(entries.size()));
        }
      }
      last_ = name;
    }
    void Push(size_t nameOff, size_t nameLen, uint32_t hash, size_t hashLen) {
      entries.push_back({static_cast<uint32_t>(nameOff), static_cast<uint32_t>(nameLen), hash,
                         static_cast<uint32_t>(hashLen)});
    }
  };
  // The parts of textData_[0, textSize_) parsed, each on a thread of its
  // own; false when, with LinesStandAlone, a part holds a zero byte (then
  // nothing of it is parsed).
  [[nodiscard]] bool ParseParts(std::vector<ParsedPart>& parsed) const;
  // Parses text[from, text.size()) into part. text is the arena's text, cut
  // at the end of the part; with LinesStandAlone, `from` is 0 or follows a
  // line feed.
  virtual void ParseRange(std::string_view text, size_t from, ParsedPart& part) const = 0;
  // Every line feed ends an entry, so the text may be parsed in parts split
  // after line feeds.
  [[nodiscard]] virtual bool LinesStandAlone() const { return true; }
  void AddTextEntry(std::string_view name, std::string_view hash);
  void AddCrcEntry(std::string_view name, uint32_t crc);

  // The bytes at an entry's offset: in the text, or stored later.
  [[nodiscard]] const char* At(uint32_t off) const {
    return off < textSize_ ? textData_ + off : extra_.data() + (off - textSize_);
  }
  std::shared_ptr<const Text> text_;
  const char* textData_ = "";
  size_t textSize_ = 0;
  // Names and hashes stored later, at offsets from textSize_ on.
  std::string extra_;
  // The entries, shared by copies of the list until one of them changes
  // its own: a copy taken to stand for a list that holds the same text (the
  // target's list of a run that changes nothing) costs no copying.
  class Entries {
   public:
    [[nodiscard]] size_t size() const { return all_->size(); }
    [[nodiscard]] bool empty() const { return all_->empty(); }
    [[nodiscard]] const Entry& operator[](size_t i) const { return (*all_)[i]; }
    [[nodiscard]] const EntryVector& All() const { return *all_; }
    [[nodiscard]] bool Shares(const Entries& other) const { return all_ == other.all_; }
    // The entries to change, this list's own from then on.
    EntryVector& Edit() {
      if (all_.use_count() > 1) all_ = std::make_shared<EntryVector>(*all_);
      return *all_;
    }
    void Reset(EntryVector entries = {}) {
      all_ = std::make_shared<EntryVector>(std::move(entries));
    }

   private:
    std::shared_ptr<EntryVector> all_ = std::make_shared<EntryVector>();
  };
  Entries entries_;
  bool sorted_ = false;
  // Bit k: entry k's name equals entry k-1's (SameNameAsPrevious); empty
  // when not known.
  std::vector<uint64_t> joins_;
  // The file the next parse compares with its text, and the one the last
  // parse compared (empty for none) with its answer.
  std::string compareNext_;
  std::string compared_;
  bool comparedSame_ = false;
  ListThreads threads_;

 private:
  // Parts of the parse joined into entries_, their changed names after the
  // text. True when the whole came in order (every part did, and no part's
  // first name sorts before the name before it); joins_ is then filled from
  // the parts' ties and the places where they meet.
  bool JoinParts(std::vector<ParsedPart>& parts);
  // The number of parts the order check and the sort of entries_ use.
  [[nodiscard]] size_t SortParts() const;
  // Entries put in order by the sort of SortRange, in parts when large, and
  // joins_ filled from what the sort found.
  void SortEntries(size_t parts);
  // joins_ from neighbours; true when every neighbour is in order.
  bool CheckNeighbours(size_t parts);
};

}  // namespace morvex
