// The copies of a change list made ahead of their turn on worker threads,
// while the engine applies the changes one by one in list order. A worker
// fills a temporary in the target's tree with a source file's checked
// content, mode and times (FileOps::PrepareCopy); the engine, at the change's
// turn, reports it, puts the copy in place and reports the result, exactly
// as it does for a copy made then. Nothing a worker does is visible in the
// target: a run that stops at a change (an error, a cancel) leaves the tree
// as the plain loop would, and the copies made for later changes vanish.
//
// A change whose copy could not be made ahead (a deletion, a source that
// cannot be read, a copy that does not match the list, a file above 1 MiB,
// a FileOps that cannot prepare) is made at its turn as before, so every
// failure is met, reported and handled in list order as it would be
// without workers.
//
// Owned by the applying thread for one run of changes; the destructor stops
// the workers and discards the copies not taken.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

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
  CopiesAhead(const ChangeList& changes, const std::string& sourceDir, const std::string& targetDir,
              const THashList* sourceList, unsigned threads, bool writeBack = false);
  ~CopiesAhead();
  CopiesAhead(const CopiesAhead&) = delete;
  CopiesAhead& operator=(const CopiesAhead&) = delete;

  // The copy made ahead for change `index`, or null when it is to be made
  // at its turn. Changes are taken once each in order 0, 1, 2...; the copy
  // returned stays valid until the next Take.
  [[nodiscard]] PreparedCopy* Take(size_t index);

  [[nodiscard]] size_t WorkerCount() const noexcept { return work_.WorkerCount(); }

 private:
  struct Slot {
    PreparedCopy copy;
  };
  struct WorkerState;
  void Work(size_t first, size_t count);
  void PrepareOne(size_t index, WorkerState& state, PreparedCopy& out) const;

  const ChangeList& changes_;
  const std::string sourceDir_;
  const THashList* sourceList_;
  const bool writeBack_;
  FileOps& ops_;
  UniqueFd targetRoot_;  // where the temporaries are made; before the slots
  std::unique_ptr<Slot[]> slots_;
  bool holding_ = false;  // the last taken slot is not released yet
  size_t held_ = 0;
  OrderedWork work_;  // last: its workers use the rest
};

}  // namespace morvex
