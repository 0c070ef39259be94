#include "sync/copy_ahead.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/path_utils.h"
#include "platform/cpu.h"
#include "platform/open_beneath.h"
#include "platform/per_thread.h"
#include "sync/content_check.h"

namespace morvex {

namespace {

// How far the workers may run ahead, in changes: each copy made ahead holds
// a descriptor until its turn, and the usual limit is 1,024 of them.
constexpr size_t kCopyWindow = 256;
constexpr size_t kMaxCopyBatch = 32;
// Beyond this many threads the file system's locks, not the cores, are the
// limit.
constexpr unsigned kDefaultCopyThreads = 8;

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
};

CopiesAhead::CopiesAhead(const ChangeList& changes, const std::string& sourceDir,
                         const std::string& targetDir, const THashList* sourceList,
                         unsigned threads, bool writeBack)
    : changes_(changes),
      sourceDir_(sourceDir),
      sourceList_(sourceList),
      writeBack_(writeBack),
      ops_(CurrentFileOps()),
      work_(changes.size(), kCopyWindow, kMaxCopyBatch) {
  const size_t wanted = threads ? threads : CopyThreadCount();
  if (std::min(wanted, changes.size()) <= 1) return;
  // Made where the changes' own temporaries would be made: in the target's
  // tree, so that putting one in place is a link or a rename. A target that
  // is not there yet gets its copies at their turns.
  targetRoot_ = OpenDirectory(targetDir);
  if (!targetRoot_.Valid()) return;
  slots_ = std::make_unique<Slot[]>(work_.Window());
  (void)work_.Start(wanted, [this](size_t first, size_t count) { Work(first, count); });
}

CopiesAhead::~CopiesAhead() {
  work_.Stop();
  // The copies not taken go before the directory they were made in.
  slots_.reset();
}

void CopiesAhead::Work(size_t first, size_t count) {
  // Kept for the worker's later batches: its threads end with this object.
  WorkerState& state = PerThread<WorkerState>();
  for (size_t index = first; index < first + count; ++index) {
    if (work_.Stopping()) return;
    PreparedCopy& copy = slots_[work_.SlotOf(index)].copy;
    try {
      PrepareOne(index, state, copy);
    } catch (...) {
      // Out of memory, most likely: the copy is made at its turn, which
      // meets the same trouble in order.
      copy.Reset();
    }
    work_.Publish(index);
  }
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
    // The worker that fills the slot next closes what it holds (the copy
    // put in place, or one not taken): one system call less on this
    // thread, which every change waits for.
    work_.Release(held_);
    holding_ = false;
  }
  work_.Await(index);
  holding_ = true;
  held_ = index;
  PreparedCopy& copy = slots_[work_.SlotOf(index)].copy;
  return copy.Ready() ? &copy : nullptr;
}

}  // namespace morvex
