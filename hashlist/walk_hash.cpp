#include "hashlist/walk_hash.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/path_utils.h"
#include "hashlist/file_filter.h"
#include "hashlist/list_builder.h"
#include "hashlist/list_formats.h"

namespace morvex {

namespace {

// The first claims, before any file's size is known: a tree of large files
// must not give one thread a group of them while the others wait.
constexpr size_t kFirstBatch = 4;
// What a claim aims at once sizes are known: a few claims a millisecond at
// most, yet a single file when files are large, so that the last ones are
// shared out instead of ending on one thread.
constexpr uint64_t kBatchBytes = 1 << 20;
// Files hashed before their mean size decides the thread count.
constexpr uint64_t kSizeSample = 8;
// How many items the caller is done with before they leave the deque.
constexpr size_t kPopGroup = 64;

struct Item {
  explicit Item(std::string n) : name(std::move(n)) {}
  // The list name, set by the walk and read by the hashing threads until
  // done; the caller then makes the item's line of it.
  std::string name;
  FileHash hash;  // hash.readable: the file was read
  std::exception_ptr error;
  std::atomic<bool> done{false};  // hash and error are set
};

class WalkHasher {
 public:
  WalkHasher(std::string dir, DigestKind kind, const HashOptions& options)
      : hasher_(std::move(dir), kind, options.open, &stopFlag_),
        callerCursor_(hasher_.NewCursor()),
        allowed_(options.threads ? options.threads : HashThreadCountFor(0)),
        large_(options.threads ? options.threads : HashThreadCountFor(kLargeHashFile)) {}

  ~WalkHasher() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      stopFlag_.store(true, std::memory_order_relaxed);
      workers.swap(workers_);
    }
    workCv_.notify_all();
    for (std::thread& t : workers) t.join();
  }

  WalkHasher(const WalkHasher&) = delete;
  WalkHasher& operator=(const WalkHasher&) = delete;

  // The walking thread: one more file, in walk order.
  void Add(std::string name) {
    gathered_.push_back(std::move(name));
    if (gathered_.size() >= kWalkHashGroup) HandOver();
  }

  // The walk is over: no more Add.
  void Finish() {
    HandOver();
    std::lock_guard lock(mutex_);
    finished_ = true;
    // Every file is known now. The hand-overs start a thread each, so a
    // short walk of large files would otherwise leave them to one or two
    // threads: as many as there are files left, up to the allowed.
    if (allowed_ > 1) StartWorkers(std::min<size_t>(allowed_, published_ - next_));
    if (sleeping_ > 0) workCv_.notify_all();
  }

  // After Finish: how many files the walk gave.
  [[nodiscard]] size_t Count() const { return published_; }

  // After Finish: the next item the caller has not taken; its name is there
  // at once. The deque no longer grows, and only the caller shrinks it, so
  // the caller reads it without the lock.
  [[nodiscard]] Item& Front() { return items_[taken_ - base_]; }

  // Waits until item (the front) is hashed, hashing it here when no thread
  // has started it.
  void Await(Item& item) {
    if (item.done.load(std::memory_order_acquire)) return;
    std::unique_lock lock(mutex_);
    if (next_ == taken_) {
      if (Claim(callerBatch_)) {
        lock.unlock();
        const uint64_t bytes = Hash(callerBatch_, *callerCursor_);
        lock.lock();
        Account(callerBatch_.size(), bytes);
      }
      return;
    }
    callerWaits_ = true;
    doneCv_.wait(lock, [&] { return item.done.load(std::memory_order_acquire); });
    callerWaits_ = false;
  }

  // The caller is done with the front item. The items taken leave the
  // deque a group at a time: a lock a group, not a file.
  void Pop() {
    ++taken_;
    if (taken_ - base_ < kPopGroup && taken_ < published_) return;
    std::lock_guard lock(mutex_);
    for (; base_ < taken_; ++base_) items_.pop_front();
  }

 private:
  void HandOver() {
    if (gathered_.empty()) return;
    std::lock_guard lock(mutex_);
    for (std::string& name : gathered_) items_.emplace_back(std::move(name));
    published_ += gathered_.size();
    gathered_.clear();
    // A thread per hand-over until there are as many as allowed: a walk of
    // a few files starts few.
    if (workers_.size() < allowed_ && allowed_ > 1) StartWorkers(workers_.size() + 1);
    if (sleeping_ > 0 && published_ - next_ >= WantedBatch()) workCv_.notify_one();
  }

  // With mutex_ held.
  void StartWorkers(size_t count) {
    while (!stop_ && workers_.size() < count) {
      try {
        workers_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        // Fewer threads only make it slower; the caller hashes what is left.
        allowed_ = static_cast<unsigned>(workers_.size());
        return;
      }
    }
  }

  // How many files a claim takes while the walk goes on. With mutex_ held.
  [[nodiscard]] size_t WantedBatch() const {
    if (doneFiles_ == 0) return kFirstBatch;
    const uint64_t mean = std::max<uint64_t>(1, doneBytes_ / doneFiles_);
    return static_cast<size_t>(std::clamp<uint64_t>(kBatchBytes / mean, 1, kMaxHashBatch));
  }

  // Claims the next files for one thread; false when there are none it may
  // take now. With mutex_ held.
  bool Claim(std::vector<Item*>& batch) {
    batch.clear();
    // No bound on how far the threads run ahead of the caller, who takes
    // nothing before the walk is over: every item the walk gives is there
    // until then whether it is hashed or not, and a hashed one holds no more
    // than one that is not (its line is made when the caller takes it).
    if (next_ >= published_) return false;
    const size_t available = published_ - next_;
    size_t count = WantedBatch();
    // Threads that keep up with the walk wait for a whole claim rather than
    // take each group as it comes: every claim costs a few opens, and small
    // files fill the lanes only in numbers.
    if (!finished_ && available < count) return false;
    if (finished_) {
      // The rest is known: shared out, so that no thread ends long after the
      // others.
      const size_t threads = std::max<size_t>(1, workers_.size());
      count = std::min(count, (available + threads - 1) / threads);
      // No file hashed yet, so no size known: they may be large, one each.
      if (doneFiles_ == 0) count = 1;
    }
    count = std::min(count, available);
    batch.reserve(count);
    for (size_t k = 0; k < count; ++k) batch.push_back(&items_[next_ - base_ + k]);
    next_ += count;
    return true;
  }

  // With mutex_ held: a claim of `files` is done, `bytes` read for it.
  void Account(size_t files, uint64_t bytes) {
    doneFiles_ += files;
    doneBytes_ += bytes;
    if (callerWaits_) doneCv_.notify_one();
    if (large_ > allowed_ && doneFiles_ >= kSizeSample &&
        doneBytes_ / doneFiles_ >= kLargeHashFile) {
      allowed_ = large_;
      if (!workers_.empty()) StartWorkers(allowed_);
    }
  }

  void Work() {
    std::vector<Item*> batch;
    std::unique_ptr<RunHasher::Cursor> cursor;
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (Claim(batch)) {
        lock.unlock();
        if (!cursor) cursor = hasher_.NewCursor();
        const uint64_t bytes = Hash(batch, *cursor);
        lock.lock();
        Account(batch.size(), bytes);
        continue;
      }
      if (finished_ && next_ >= published_) return;
      ++sleeping_;
      workCv_.wait(lock);
      --sleeping_;
    }
  }

  // A claim as a run of the hasher. The lines are made by the caller, not
  // here: memory a hashing thread allocates comes from its own arena, which
  // grows a page at a time with a system call each, and a line freed on the
  // caller's thread would go back to that arena under its lock.
  class ClaimRun final : public RunHasher::Run {
   public:
    ClaimRun(const std::vector<Item*>& batch, const std::atomic<bool>& stop)
        : batch_(batch), stop_(stop) {}
    [[nodiscard]] const std::string& Name(size_t k) const override { return batch_[k]->name; }
    void Done(size_t k, const FileHash& hash, std::exception_ptr error) noexcept override {
      Item& item = *batch_[k];
      bytes += hash.bytes;
      item.hash = hash;
      item.error = std::move(error);
      item.done.store(true, std::memory_order_release);
    }
    [[nodiscard]] bool Stopping() const noexcept override {
      return stop_.load(std::memory_order_relaxed);
    }
    uint64_t bytes = 0;

   private:
    const std::vector<Item*>& batch_;
    const std::atomic<bool>& stop_;
  };

  // Hashes a claim as the plain builder would hash these files (one read
  // of kHashReadSize a block, small MD5 files in lanes) with this thread's
  // cursor; the bytes read.
  uint64_t Hash(const std::vector<Item*>& batch, RunHasher::Cursor& cursor) {
    ClaimRun run(batch, stopFlag_);
    (void)hasher_.Hash(run, batch.size(), cursor);
    return run.bytes;
  }

  std::atomic<bool> stopFlag_{false};  // stop_, for the hasher's reads
  const RunHasher hasher_;
  const std::unique_ptr<RunHasher::Cursor> callerCursor_;
  std::vector<Item*> callerBatch_;     // the caller's claim, when it hashes one
  unsigned allowed_;                   // threads that may run now (1: none, the caller hashes)
  const unsigned large_;               // allowed_ once the files turn out large
  std::vector<std::string> gathered_;  // the walk's, not handed over yet

  std::mutex mutex_;
  std::condition_variable workCv_;  // threads: files, the end, or stop
  std::condition_variable doneCv_;  // the caller: its item is done
  std::deque<Item> items_;          // from item base_ on; grows only until Finish
  size_t base_ = 0;                 // items out of the deque
  size_t taken_ = 0;                // items the caller is done with (the caller's)
  size_t published_ = 0;            // items handed over
  size_t next_ = 0;                 // the first item not claimed
  uint64_t doneFiles_ = 0;
  uint64_t doneBytes_ = 0;
  int sleeping_ = 0;
  bool callerWaits_ = false;
  bool finished_ = false;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

StringList WalkAndHash(TFileLister& lister, const std::string& dir, DigestKind kind,
                       IAppFront* front, const HashOptions& options, const ListLineSink& sink) {
  StringList result;
  {
    WalkHasher hasher(dir, kind, options);
    lister.OnFile = [&hasher](std::string name) { hasher.Add(std::move(name)); };
    // Each name becomes its line in place.
    lister.OnFileRoom = kind == DigestKind::kMD5 ? kMD5LineExtra : kSFVLineExtra;
    try {
      lister.Execute(dir, false);
    } catch (...) {
      lister.OnFile = nullptr;
      lister.OnFileRoom = 0;
      throw;
    }
    lister.OnFile = nullptr;
    lister.OnFileRoom = 0;
    hasher.Finish();

    // The same calls as BuildMD5Lines makes on the walk's list: the index
    // of the item as the list stands, the maximum shrinking with each
    // dropped file.
    auto& lines = result.Lines();
    const size_t total = hasher.Count();
    if (sink && kind == DigestKind::kCRC32) sink(kSFVUnitHeader);
    lines.reserve(total);
    std::string full = IncludeTrailingSlash(dir);
    const size_t dirLength = full.size();
    size_t w = 0;
    for (size_t r = 0; r < total; ++r) {
      Item& item = hasher.Front();
      if (front) {
        // NativePathOf without a new string a file.
        full.resize(dirLength);
        full += item.name;
        std::replace(full.begin() + static_cast<std::ptrdiff_t>(dirLength), full.end(), '\\', '/');
        front->Notify(full, nfFileProgress);
        front->Progress(static_cast<int32_t>(w), static_cast<int32_t>(total - (r - w)) - 1);
      }
      hasher.Await(item);
      if (item.error) std::rethrow_exception(item.error);
      if (item.hash.readable) {
        if (kind == DigestKind::kMD5)
          MakeMD5Line(item.hash.md5, item.name);
        else
          MakeSFVLine(item.hash.crc, item.name);
        lines.push_back(std::move(item.name));
        if (sink) sink(lines.back());
        ++w;
      }
      hasher.Pop();
    }
  }
  if (kind == DigestKind::kCRC32) result.Insert(0, std::string(kSFVUnitHeader));
  return result;
}

}  // namespace morvex
