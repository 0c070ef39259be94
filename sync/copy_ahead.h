// The copies of a change list made ahead of their turn on worker threads,
// while the engine applies the changes one by one in list order. A worker
// fills a temporary in the target's tree with a source file's checked
// content, mode and times (FileOps::PrepareCopy); the engine, at the change's
// turn, reports it, puts the copy in place and reports the result, exactly
// as it does for a copy made then.
//
// With placeAdditions a worker also links an addition's copy to its name at
// once (FileOps::PlaceAhead), making the directories on the way when this
// change is the first of the list to need them; the engine then only keeps
// it at its turn. Such a file is visible before its turn, but never left
// behind where the plain loop would not have made it: a run that stops
// before the turn (an error, a cancel, an exception) takes every addition
// placed ahead and not reached out again, later ones first, each only while
// its name still is that very file, and the directories made for it while
// they are empty. The tree is then what the plain loop leaves. Only what
// cannot change the outcome of any other change is placed ahead: not a
// name that another change of the list names too, or lies in or holds,
// compared without letter case, as a target that folds case sees them; not
// a ".bak" name, which an earlier change may move its target to; never over
// an existing name (EEXIST leaves the addition to its turn, where it is met
// and reported as without workers).
//
// A change whose copy could not be made ahead (a deletion, a source that
// cannot be read, a copy that does not match the list, a file above 1 MiB,
// a FileOps that cannot prepare) is made at its turn as before, so every
// failure is met, reported and handled in list order as it would be
// without workers.
//
// The workers run thousands of changes ahead, so that one copy held up by
// the disk does not stop the rest; the copies that keep a descriptor until
// their turn (all but additions placed ahead) are kept to a few hundred.
//
// Owned by the applying thread for one run of changes; the destructor stops
// the workers, takes back the additions placed and not reached, and
// discards the copies not taken.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hashlist/change_list.h"
#include "hashlist/hash_list.h"
#include "platform/file_ops.h"
#include "platform/ordered_work.h"
#include "platform/unique_fd.h"

namespace morvex {

// The environment variable that sets the number of copying threads (1 means
// every copy is made at its turn).
inline constexpr const char* kCopyThreadsVariable = "MORVEX_COPY_THREADS";
inline constexpr unsigned kMaxCopyThreads = 64;

// MORVEX_COPY_THREADS when it holds a whole number 1..kMaxCopyThreads;
// otherwise the cores this process may run on, at most 8.
[[nodiscard]] unsigned CopyThreadCount() noexcept;

class CopiesAhead {
 public:
  // sourceDir and targetDir end with "/". `changes` and `sourceList` (null:
  // copies are checked only for a stable source) must stay unchanged while
  // this lives; both are read on the workers. threads 0: CopyThreadCount().
  // writeBack: each copy is handed to the disk as soon as it is made
  // (WritePlan::writeBack), for a run that flushes the target afterwards.
  // placeAdditions: additions are put in place ahead (see above); the
  // caller commits each one Placed at its turn (FileOps::CommitCopy).
  CopiesAhead(const ChangeList& changes, const std::string& sourceDir, const std::string& targetDir,
              const THashList* sourceList, unsigned threads, bool writeBack = false,
              bool placeAdditions = false);
  ~CopiesAhead();
  CopiesAhead(const CopiesAhead&) = delete;
  CopiesAhead& operator=(const CopiesAhead&) = delete;

  // The copy made ahead for change `index` (Ready, or Placed), or null when
  // it is to be made at its turn. Changes are taken once each in order 0,
  // 1, 2...; the copy returned stays valid until the next Take. One still
  // Placed then was passed over, and is taken out of the tree.
  [[nodiscard]] PreparedCopy* Take(size_t index);

  [[nodiscard]] size_t WorkerCount() const noexcept { return work_.WorkerCount(); }

 private:
  struct Slot {
    PreparedCopy copy;
    size_t index = 0;      // of the change last prepared here
    bool counted = false;  // its descriptor is one of held_
  };
  struct WorkerState;
  void Work(size_t first, size_t count);
  void PrepareOne(size_t index, WorkerState& state, PreparedCopy& out) const;
  [[nodiscard]] int PlaceOne(size_t index, WorkerState& state, Slot& slot);
  // A worker: waits while the copy of change `index` would keep one
  // descriptor too many; false when the run stops meanwhile.
  [[nodiscard]] bool RoomFor(size_t index);
  // Brings held_ up to date with whether the slot's copy keeps a descriptor.
  void Count(Slot& slot);
  // Takes the additions placed ahead and not reached out of the tree,
  // the last in the list first. The workers must have stopped.
  void UndoPlaced() noexcept;

  const ChangeList& changes_;
  const std::string sourceDir_;
  const std::string targetDir_;
  const THashList* sourceList_;
  const bool writeBack_;
  FileOps& ops_;
  // Per change, for placeAdditions: kNotAhead, or from which directory
  // below the root on its placing may make the missing ones (AheadPlan).
  std::vector<uint32_t> placeFrom_;
  UniqueFd targetRoot_;  // where the temporaries are made; before the slots
  std::unique_ptr<Slot[]> slots_;
  bool holding_ = false;  // the last taken slot is not released yet
  size_t taken_ = 0;      // the change taken last
  // Copies made ahead and not taken that keep a descriptor, and the change
  // the engine is at; a worker that waits for room sleeps on roomCv_.
  std::atomic<size_t> held_{0};
  std::atomic<size_t> turn_{0};
  std::atomic<int> waiting_{0};
  std::atomic<size_t> roomAt_{SIZE_MAX};  // the turn that wakes the sleepers
  std::atomic<bool> stopping_{false};
  std::mutex roomMutex_;
  std::condition_variable roomCv_;
  OrderedWork work_;  // last: its workers use the rest
};

}  // namespace morvex
