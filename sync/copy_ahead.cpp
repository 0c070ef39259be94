#include "sync/copy_ahead.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path_utils.h"
#include "base/text_utils.h"
#include "platform/cpu.h"
#include "platform/open_beneath.h"
#include "platform/per_thread.h"
#include "sync/content_check.h"

namespace morvex {

namespace {

// How far the workers may run ahead, in changes: far enough that a copy
// held up by the disk (a source page or an inode table block read) does not
// stop the others while the engine waits for it. A copy that keeps a
// descriptor until its turn waits while kHeldCopies do (the usual limit is
// 1,024 descriptors), unless it is among the next kHeldCopies changes:
// those are never held back, so the change the engine waits for is always
// made. An addition placed ahead keeps none.
constexpr size_t kCopyWindow = 4096;
constexpr size_t kHeldCopies = 256;
constexpr size_t kRoomSlack = 32;
constexpr size_t kMaxCopyBatch = 32;
// The engine, faster than the workers on small files, mostly catches up
// with them and waits: it is woken once this many more changes are ready,
// not for each run of a batch. Below kHeldCopies, which the change it waits
// for is never held back by.
constexpr size_t kWakeRun = 128;
static_assert(kWakeRun < kHeldCopies);
// Beyond this many threads the file system's locks, not the cores, are the
// limit.
constexpr unsigned kDefaultCopyThreads = 8;

constexpr uint32_t kNotAhead = UINT32_MAX;

// A name of the list, or a directory part of one, by its folded spelling.
struct NameNode {
  std::string_view spelling;       // the first seen, separators as listed
  uint32_t firstUser = kNotAhead;  // the first addition or replacement in or below it
  uint8_t files = 0;               // changes naming it (counted up to 2)
  bool directory = false;          // a change lies below it
  bool ambiguous = false;          // spelt in more than one way
};

// The nodes of AheadPlan by their folded names, which are ranges of one
// buffer: open addressing over node numbers, each slot with its key's hash,
// so that a look-up allocates nothing and most probes compare no bytes. The
// slots are kept small and few (most names share their directories), as
// every look-up is a cache miss in a table of a large list.
class NameTable {
 public:
  // About `expected` nodes; at most `most` are ever made.
  NameTable(std::string_view folded, size_t expected, size_t most) : folded_(folded) {
    Resize(expected * 2);
    nodes_.reserve(most);
  }

  // The node of the fold's bytes [begin, begin + length), made when new.
  uint32_t Find(uint32_t begin, uint32_t length) {
    const std::string_view key = folded_.substr(begin, length);
    const auto hash = static_cast<uint32_t>(std::hash<std::string_view>{}(key));
    for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.node == kNotAhead) {
        const auto node = static_cast<uint32_t>(nodes_.size());
        slot = {hash, node};
        nodes_.push_back({begin, length, {}});
        // At most half full, so that a probe mostly ends at its first slot.
        if (nodes_.size() * 2 > slots_.size()) Resize(slots_.size() * 2);
        return node;
      }
      if (slot.hash != hash) continue;
      const Entry& entry = nodes_[slot.node];
      if (entry.length == length && folded_.compare(entry.begin, length, key) == 0)
        return slot.node;
    }
  }
  NameNode& operator[](uint32_t node) { return nodes_[node].node; }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t node = kNotAhead;
  };
  struct Entry {
    uint32_t begin;
    uint32_t length;
    NameNode node;
  };
  void Resize(size_t least) {
    size_t size = 16;
    while (size < least) size <<= 1;
    std::vector<Slot> old(size);
    old.swap(slots_);
    mask_ = size - 1;
    for (const Slot& slot : old) {
      if (slot.node == kNotAhead) continue;
      size_t at = slot.hash & mask_;
      while (slots_[at].node != kNotAhead) at = (at + 1) & mask_;
      slots_[at] = slot;
    }
  }

  std::string_view folded_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  std::vector<Entry> nodes_;
};

// Appends the list name folded as CompareNames folds it, with "/" for
// either separator, and records where each separator is in the name and in
// the fold (from the start of the name's fold).
void FoldName(std::string_view name, std::string& folded,
              std::vector<std::pair<uint32_t, uint32_t>>& separators) {
  const size_t base = folded.size();
  for (size_t pos = 0; pos < name.size();) {
    const size_t at = pos;
    const unsigned char byte = static_cast<unsigned char>(name[pos]);
    if (byte == '/' || byte == '\\') {
      separators.emplace_back(static_cast<uint32_t>(at),
                              static_cast<uint32_t>(folded.size() - base));
      folded.push_back('/');
      ++pos;
    } else if (byte < 0x80) {
      // Most names are ASCII: their fold is the lower case.
      folded.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A'))
                                                  : static_cast<char>(byte));
      ++pos;
    } else if (const char32_t unit = NextFoldedUnit(name, pos); unit >= kInvalidByteBase) {
      // A byte that is no UTF-8 stays itself, marked so that it never
      // equals a code point.
      folded.push_back('\xff');
      folded.push_back(static_cast<char>(unit - kInvalidByteBase));
    } else {
      EncodeUtf8(folded, unit);
    }
  }
}

bool EndsWithBak(std::string_view name) {
  return name.size() >= 4 && SameTextAscii(name.substr(name.size() - 4), ".bak");
}

bool SameSpelling(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return x == y || ((x == '/' || x == '\\') && (y == '/' || y == '\\'));
         });
}

// Which additions may be placed ahead, and from which directory below the
// root on each may make the missing ones: those of which it is the first
// addition or replacement of the list, so that the plain loop would have
// made them at its turn too. An addition is left to its turn when any
// other change of the list could see it early: one naming the same file,
// one below it, one naming a directory on its way as a file, or a
// directory on its way spelt in another way. Nor is anything placed at or
// below a ".bak" name, where an earlier change may move its target aside.
std::vector<uint32_t> AheadPlan(const ChangeList& changes) {
  std::vector<uint32_t> plan(changes.size(), kNotAhead);
  // Every name folded first, into one buffer that the nodes' keys are
  // ranges of.
  std::string folded;
  size_t bytes = 0;
  for (const Change& change : changes) bytes += change.name.size();
  // Folding keeps most names at their length.
  folded.reserve(bytes + bytes / 8);
  std::vector<uint32_t> foldStart(changes.size() + 1, 0);
  std::vector<std::pair<uint32_t, uint32_t>> separators;
  std::vector<uint32_t> separatorStart(changes.size() + 1, 0);
  for (size_t i = 0; i < changes.size(); ++i) {
    foldStart[i] = static_cast<uint32_t>(folded.size());
    separatorStart[i] = static_cast<uint32_t>(separators.size());
    FoldName(changes[i].name, folded, separators);
  }
  foldStart[changes.size()] = static_cast<uint32_t>(folded.size());
  separatorStart[changes.size()] = static_cast<uint32_t>(separators.size());
  // A node per name, and few directories beside them; never more nodes
  // than names and directory parts.
  NameTable nodes(folded, changes.size() + changes.size() / 8, changes.size() + separators.size());
  // Per change, its nodes: the directories from the root down, then itself.
  std::vector<uint32_t> path;
  std::vector<uint32_t> pathStart(changes.size() + 1, 0);
  path.reserve(changes.size() + separators.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& change = changes[i];
    pathStart[i] = static_cast<uint32_t>(path.size());
    const uint32_t begin = foldStart[i];
    const uint32_t length = foldStart[i + 1] - begin;
    const auto visit = [&](uint32_t at, std::string_view spelling) {
      NameNode& node = nodes[at];
      if (node.spelling.empty()) {
        node.spelling = spelling;
      } else if (!node.ambiguous && !SameSpelling(node.spelling, spelling)) {
        node.ambiguous = true;
      }
      if (change.op != foDelete && node.firstUser == kNotAhead)
        node.firstUser = static_cast<uint32_t>(i);
      path.push_back(at);
      return at;
    };
    // Most changes lie in the directory of the one before: its nodes are
    // taken as they are instead of being looked up again.
    const uint32_t dirs = separatorStart[i + 1] - separatorStart[i];
    const uint32_t dirLength = dirs == 0 ? 0 : separators[separatorStart[i + 1] - 1].second;
    bool sameDirs = false;
    if (i > 0 && dirs > 0 && dirs == separatorStart[i] - separatorStart[i - 1]) {
      const uint32_t before = foldStart[i - 1];
      const uint32_t beforeDirLength = separators[separatorStart[i] - 1].second;
      sameDirs = beforeDirLength == dirLength &&
                 folded.compare(before, dirLength, folded, begin, dirLength) == 0;
    }
    for (uint32_t k = 0; k < dirs; ++k) {
      const auto& [nameAt, foldAt] = separators[separatorStart[i] + k];
      const uint32_t at = sameDirs ? path[pathStart[i - 1] + k] : nodes.Find(begin, foldAt);
      nodes[visit(at, std::string_view(change.name).substr(0, nameAt))].directory = true;
    }
    NameNode& own = nodes[visit(nodes.Find(begin, length), change.name)];
    if (own.files < 2) ++own.files;
  }
  pathStart[changes.size()] = static_cast<uint32_t>(path.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].op != foAdd || EndsWithBak(changes[i].name)) continue;
    const uint32_t begin = pathStart[i];
    const uint32_t end = pathStart[i + 1];
    const NameNode& own = nodes[path[end - 1]];
    if (own.files != 1 || own.directory || own.ambiguous) continue;
    bool clear = true;
    uint32_t makeFrom = 0;
    for (uint32_t k = begin; k + 1 < end && clear; ++k) {
      const NameNode& dir = nodes[path[k]];
      clear = dir.files == 0 && !dir.ambiguous && !EndsWithBak(dir.spelling);
      if (dir.firstUser != i) makeFrom = k - begin + 1;
    }
    if (clear) plan[i] = makeFrom;
  }
  return plan;
}

}  // namespace

unsigned CopyThreadCount() noexcept {
  if (const char* text = std::getenv(kCopyThreadsVariable); text && *text) {
    unsigned value = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec == std::errc() && ptr == end && value >= 1 && value <= kMaxCopyThreads) return value;
  }
  return std::min(UsableCores(), kDefaultCopyThreads);
}

// The source directory of the last change a worker copied: consecutive
// changes mostly share it, and it is opened once for all of them.
struct CopiesAhead::WorkerState {
  bool haveDir = false;
  std::string dirPart;
  UniqueFd dir;
  // The target's directory of the last addition placed, within a batch.
  AheadDir placedIn;
};

CopiesAhead::CopiesAhead(const ChangeList& changes, const std::string& sourceDir,
                         const std::string& targetDir, const THashList* sourceList,
                         unsigned threads, bool writeBack, bool placeAdditions)
    : changes_(changes),
      sourceDir_(sourceDir),
      targetDir_(targetDir),
      sourceList_(sourceList),
      writeBack_(writeBack),
      ops_(CurrentFileOps()),
      work_(changes.size(), kCopyWindow, kMaxCopyBatch, kWakeRun) {
  const size_t wanted = threads ? threads : CopyThreadCount();
  if (std::min(wanted, changes.size()) <= 1) return;
  // Made where the changes' own temporaries would be made: in the target's
  // tree, so that putting one in place is a link or a rename. A target that
  // is not there yet gets its copies at their turns.
  targetRoot_ = OpenDirectory(targetDir);
  if (!targetRoot_.Valid()) return;
  if (placeAdditions) placeFrom_ = AheadPlan(changes);
  slots_ = std::make_unique<Slot[]>(work_.Window());
  (void)work_.Start(wanted, [this](size_t first, size_t count) { Work(first, count); });
}

CopiesAhead::~CopiesAhead() {
  {
    std::lock_guard lock(roomMutex_);
    stopping_.store(true);
  }
  roomCv_.notify_all();
  work_.Stop();
  UndoPlaced();
  // The copies not taken go before the directory they were made in.
  slots_.reset();
}

void CopiesAhead::UndoPlaced() noexcept {
  if (!slots_ || placeFrom_.empty()) return;
  // A directory made for an addition can only be removed once the later
  // additions in it are gone: the slots hold consecutive changes, so the
  // last in the list is the one before the first slot of the lowest index.
  const size_t window = work_.Window();
  size_t lowest = SIZE_MAX;
  size_t lowestSlot = 0;
  for (size_t slot = 0; slot < window; ++slot) {
    if (slots_[slot].copy.Placed() && slots_[slot].index < lowest) {
      lowest = slots_[slot].index;
      lowestSlot = slot;
    }
  }
  if (lowest == SIZE_MAX) return;
  for (size_t step = window; step > 0; --step) {
    Slot& slot = slots_[(lowestSlot + step - 1) % window];
    if (slot.copy.Placed()) ops_.UndoPlaceAhead(slot.copy);
  }
}

void CopiesAhead::Work(size_t first, size_t count) {
  // Kept for the worker's later batches: its threads end with this object.
  WorkerState& state = PerThread<WorkerState>();
  // A directory kept open could have been moved out of the tree since an
  // earlier batch: each batch opens its way down afresh.
  state.placedIn.fd.Reset(-1);
  state.placedIn.relative.clear();
  // Additions whose directory another change is to make first: tried once
  // more at the end of the batch, when that change has mostly been placed.
  std::array<size_t, kMaxCopyBatch> later;
  size_t laterCount = 0;
  for (size_t index = first; index < first + count; ++index) {
    if (work_.Stopping() || !RoomFor(index)) return;
    Slot& slot = slots_[work_.SlotOf(index)];
    PreparedCopy& copy = slot.copy;
    try {
      PrepareOne(index, state, copy);
      slot.index = index;
      Count(slot);
      if (copy.Ready() && !placeFrom_.empty() && placeFrom_[index] != kNotAhead &&
          PlaceOne(index, state, slot) == ENOENT && placeFrom_[index] > 0 &&
          laterCount < later.size()) {
        later[laterCount++] = index;
        continue;
      }
    } catch (...) {
      // Out of memory, most likely: the copy is made at its turn, which
      // meets the same trouble in order.
      copy.Reset();
      Count(slot);
    }
    work_.Publish(index);
  }
  for (size_t k = 0; k < laterCount; ++k) {
    if (work_.Stopping()) return;
    Slot& slot = slots_[work_.SlotOf(later[k])];
    try {
      (void)PlaceOne(later[k], state, slot);
    } catch (...) {
      // Still Ready: placed at its turn.
    }
    work_.Publish(later[k]);
  }
}

bool CopiesAhead::RoomFor(size_t index) {
  const auto room = [&] {
    return held_.load() < kHeldCopies || index < turn_.load() + kHeldCopies;
  };
  if (room()) return true;
  // Woken once the engine has come kRoomSlack turns past the point where
  // this change may go, rather than for each turn.
  const size_t wakeAt = index - kHeldCopies + kRoomSlack;
  std::unique_lock lock(roomMutex_);
  for (;;) {
    if (stopping_.load()) return false;
    if (room()) return true;
    waiting_.fetch_add(1);
    roomAt_.store(std::min(roomAt_.load(), wakeAt));
    if (!stopping_.load() && turn_.load() < wakeAt) roomCv_.wait(lock);
    waiting_.fetch_sub(1);
  }
}

void CopiesAhead::Count(Slot& slot) {
  const bool holds = slot.copy.HoldsDescriptor();
  if (holds == slot.counted) return;
  slot.counted = holds;
  if (holds) {
    held_.fetch_add(1);
  } else {
    held_.fetch_sub(1);
  }
}

int CopiesAhead::PlaceOne(size_t index, WorkerState& state, Slot& slot) {
  const TreePath target(targetDir_, ListNameToNative(changes_[index].name));
  // Left Ready for its turn when it cannot be placed: the turn meets and
  // reports whatever was in the way.
  const int rc =
      ops_.PlaceAhead(slot.copy, targetRoot_.Get(), target, placeFrom_[index], state.placedIn);
  Count(slot);
  return rc;
}

void CopiesAhead::PrepareOne(size_t index, WorkerState& state, PreparedCopy& out) const {
  out.Reset();
  const Change& change = changes_[index];
  if (change.op == foDelete) return;
  const PathParts parts = SplitPath(change.name, "\\/");
  std::string_view dirPart = parts.dir;
  if (!dirPart.empty()) dirPart.remove_suffix(1);
  if (!state.haveDir || state.dirPart != dirPart) {
    state.haveDir = true;
    state.dirPart.assign(dirPart);
    // Links in the master are followed, as the copy made at the turn
    // follows them.
    const std::string path = sourceDir_ + ListNameToNative(dirPart);
    state.dir = OpenDirectory(path);
  }
  if (!state.dir.Valid() || parts.name.empty()) return;
  const std::string leaf(parts.name);
  // A copy that does not match the list is made once more, as at the turn.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ContentCheck check(sourceList_, change.name);
    WritePlan plan;
    plan.failIfExists = change.op == foAdd;
    plan.writeBack = writeBack_;
    check.Attach(plan);
    const int rc = ops_.PrepareCopy(state.dir.Get(), leaf, targetRoot_.Get(), plan, out);
    if (rc == 0) return;
    out.Reset();
    if (rc != EBADMSG) return;
  }
}

PreparedCopy* CopiesAhead::Take(size_t index) {
  if (WorkerCount() == 0) return nullptr;
  if (holding_) {
    Slot& slot = slots_[work_.SlotOf(taken_)];
    PreparedCopy& last = slot.copy;
    // Not committed at its turn: the plain loop would not have it.
    if (last.Placed()) ops_.UndoPlaceAhead(last);
    // The worker that fills the slot next frees what it holds (an addition
    // placed ahead, or one not taken): less work on this thread, which
    // every change waits for. A descriptor is closed here, so that it
    // makes room for the copies waiting for one.
    if (slot.counted) {
      last.Reset();
      Count(slot);
    }
    work_.Release(taken_);
    holding_ = false;
  }
  // Sequentially consistent with a worker's sleeping: either it sees this
  // turn before it sleeps, or this side sees it asleep.
  turn_.store(index);
  if (waiting_.load() > 0 && index >= roomAt_.load()) {
    std::lock_guard lock(roomMutex_);
    roomAt_.store(SIZE_MAX);
    roomCv_.notify_all();
  }
  work_.Await(index);
  holding_ = true;
  taken_ = index;
  PreparedCopy& copy = slots_[work_.SlotOf(index)].copy;
  return copy.Ready() || copy.Placed() ? &copy : nullptr;
}

}  // namespace morvex
