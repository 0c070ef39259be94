#include "hashlist/parallel_hash.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "base/path_utils.h"
#include "hashlist/crc32.h"
#include "hashlist/list_builder.h"
#include "hashlist/md5_lanes.h"
#include "platform/cpu.h"
#include "platform/per_thread.h"

namespace morvex {

unsigned ThreadCountSetting(const char* variable, unsigned maxThreads, unsigned cap,
                            unsigned extra) noexcept {
  if (const char* text = std::getenv(variable); text && *text) {
    unsigned value = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec == std::errc() && ptr == end && value >= 1 && value <= maxThreads) return value;
  }
  const unsigned cores = UsableCores();
  return std::min(cores > 1 ? cores + extra : cores, cap);
}

unsigned HashThreadCount() noexcept {
  return HashThreadCountFor(0);
}

unsigned HashThreadCountFor(uint64_t bytesPerFile) noexcept {
  return ThreadCountSetting(
      kHashThreadsVariable, kMaxHashThreads,
      bytesPerFile >= kLargeHashFile ? kLargeFileHashThreads : kDefaultHashThreads,
      kExtraHashThreads);
}

void ReadBlocks(ByteReader& file, uint8_t* buffer,
                const std::function<void(const uint8_t*, size_t)>& feed,
                const std::atomic<bool>* stop) {
  for (;;) {
    const ptrdiff_t n = file.Read(buffer, kHashReadSize);
    if (n > 0) feed(buffer, static_cast<size_t>(n));
    if (n < static_cast<ptrdiff_t>(kHashReadSize)) break;
    if (stop && stop->load(std::memory_order_relaxed)) break;
  }
}

// Kept between files: a tree of small files would otherwise allocate and
// free 1 MiB per file.
struct ReadBuffer {
  std::unique_ptr<uint8_t[]> data{new uint8_t[kHashReadSize]};
};

uint8_t* ThreadReadBuffer() {
  return PerThread<ReadBuffer>().data.get();
}

struct RunHasher::Opened {
  std::optional<FileReader> plain;
  std::unique_ptr<ByteReader> custom;
};

RunHasher::RunHasher(std::string dir, DigestKind kind, OpenReaderFn open,
                     const std::atomic<bool>* stop)
    : dir_(std::move(dir)), kind_(kind), open_(std::move(open)), stop_(stop) {
  if (!open_) root_ = DirHandle::Open(dir_.empty() ? std::string(".") : dir_);
  if (root_) rootShortReadEnds_ = ShortReadEnds(*root_);
  // Files opened by a caller's opener are read as they come; only plain
  // files are gathered for the lanes.
  lanes_ = kind_ == DigestKind::kMD5 && !open_ && MD5WidthWanted() != MD5Width::kOne;
}

RunHasher::~RunHasher() = default;

std::unique_ptr<RunHasher::Cursor> RunHasher::NewCursor() const {
  return std::make_unique<Cursor>();
}

RunHasher::Place RunHasher::Locate(const std::string& name, Cursor& cursor) const {
  Place place;
  if (!root_) return place;
  // Consecutive names mostly share their directory: it is opened once for
  // all of them, and each file relative to it.
  const PathParts parts = SplitPath(name, "\\/");
  std::string_view dirPart = parts.dir;
  if (!dirPart.empty()) dirPart.remove_suffix(1);
  if (dirPart.empty()) {
    place.dir = &*root_;
    place.shortReadEnds = rootShortReadEnds_;
  } else {
    if (!cursor.haveDir || cursor.dirPart != dirPart) {
      cursor.haveDir = true;
      cursor.dirPart.assign(dirPart);
      cursor.dir = root_->OpenSub(ListNameToNative(dirPart));
      // Once a directory: a mount point below the root may be another kind
      // of file system.
      cursor.shortReadEnds = cursor.dir && ShortReadEnds(*cursor.dir);
    }
    if (cursor.dir) place.dir = &*cursor.dir;
    place.shortReadEnds = cursor.shortReadEnds;
  }
  // The file name is the tail of the list name, which ends in a zero byte:
  // opened in place, without a copy.
  if (parts.name.empty()) place.dir = nullptr;
  place.name = parts.name.data();
  return place;
}

ByteReader* RunHasher::OpenCustom(const std::string& name, Opened& file) const {
  file.custom = open_(NativePathOf(dir_, name));
  return file.custom.get();
}

FileHash RunHasher::HashOne(const std::string& name, Cursor& cursor) const {
  FileHash result;
  uint8_t* const buffer = ThreadReadBuffer();
  MD5Context ctx;
  uint32_t crc = 0xFFFFFFFFu;
  const auto feed = [&](const uint8_t* data, size_t n) {
    if (kind_ == DigestKind::kMD5)
      ctx.Update(data, n);
    else
      crc = UpdateCRC32(crc, data, n);
    result.bytes += n;
  };
  Opened file;
  ByteReader* reader = nullptr;
  if (open_) {
    reader = OpenCustom(name, file);
    if (!reader) return result;
  } else {
    // A plain file is opened and its first block read in one step.
    const Place place = Locate(name, cursor);
    if (!place.dir) return result;
    FileStart start =
        OpenAndRead(*place.dir, place.name, buffer, kHashReadSize, place.shortReadEnds);
    if (!start.opened) return result;
    if (start.length > 0) feed(buffer, static_cast<size_t>(start.length));
    if (start.rest && !(stop_ && stop_->load(std::memory_order_relaxed))) {
      file.plain = std::move(start.rest);
      reader = &*file.plain;
    }
  }
  result.readable = true;
  if (reader) ReadBlocks(*reader, buffer, feed, stop_);
  if (kind_ == DigestKind::kMD5)
    result.md5 = ctx.Final();
  else
    result.crc = crc;
  return result;
}

bool RunHasher::Hash(Run& run, size_t count, Cursor& cursor) const {
  if (lanes_) return HashInLanes(run, count, cursor);
  for (size_t k = 0; k < count; ++k) {
    if (run.Stopping()) return false;
    FileHash hash;
    std::exception_ptr error;
    try {
      hash = HashOne(run.Name(k), cursor);
    } catch (...) {
      error = std::current_exception();
    }
    run.Done(k, hash, std::move(error));
  }
  return true;
}

bool RunHasher::HashInLanes(Run& run, size_t count, Cursor& cursor) const {
  // Each file is read with the same one 1 MiB read as the plain loop does,
  // into the run's arena. A file that ends within that read waits there
  // for the lanes; a longer one is finished at once with the one-stream
  // code, since it is a stream long enough on its own.
  constexpr size_t kArena = 3 * kHashReadSize;
  struct Arena {
    std::unique_ptr<uint8_t[]> data{new uint8_t[kArena]};
  };
  uint8_t* const arena = PerThread<Arena>().data.get();
  // The files waiting for the lanes, at most a batch's worth: no
  // allocation per run.
  size_t waitingFile[kMaxHashBatch];
  const uint8_t* waitingData[kMaxHashBatch];
  size_t waitingLength[kMaxHashBatch];
  MD5Digest digests[kMaxHashBatch];
  size_t waiting = 0;
  size_t used = 0;
  auto flush = [&] {
    MD5Many(waitingData, waitingLength, waiting, digests);
    for (size_t w = 0; w < waiting; ++w) {
      FileHash hash;
      hash.readable = true;
      hash.md5 = digests[w];
      hash.bytes = waitingLength[w];
      run.Done(waitingFile[w], hash, nullptr);
    }
    waiting = 0;
    used = 0;
  };
  for (size_t k = 0; k < count; ++k) {
    if (run.Stopping()) return false;
    try {
      // Lanes are used only for files opened here (lanes_), so each file
      // is opened and its first block read in one step.
      const Place place = Locate(run.Name(k), cursor);
      if (!place.dir) {
        run.Done(k, FileHash(), nullptr);
        continue;
      }
      if (used + kHashReadSize > kArena || waiting == kMaxHashBatch) flush();
      uint8_t* at = arena + used;
      FileStart start = OpenAndRead(*place.dir, place.name, at, kHashReadSize, place.shortReadEnds);
      if (!start.opened) {
        run.Done(k, FileHash(), nullptr);
        continue;
      }
      const ptrdiff_t n = start.length;
      if (start.rest) {
        MD5Context ctx;
        ctx.Update(at, kHashReadSize);
        FileHash hash;
        hash.bytes = kHashReadSize;
        ReadBlocks(
            *start.rest, ThreadReadBuffer(),
            [&](const uint8_t* d, size_t m) {
              ctx.Update(d, m);
              hash.bytes += m;
            },
            stop_);
        hash.readable = true;
        hash.md5 = ctx.Final();
        run.Done(k, hash, nullptr);
        continue;
      }
      const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
      waitingFile[waiting] = k;
      waitingData[waiting] = at;
      waitingLength[waiting] = got;
      ++waiting;
      used += got;
    } catch (...) {
      run.Done(k, FileHash(), std::current_exception());
    }
  }
  flush();
  return true;
}

// A claimed batch of the pipeline's items: its files are the items from
// first on, and each outcome goes to the item's slot and is published.
class HashPipeline::BatchRun final : public RunHasher::Run {
 public:
  BatchRun(HashPipeline& pipeline, size_t first) : pipeline_(pipeline), first_(first) {}
  [[nodiscard]] const std::string& Name(size_t k) const override {
    return pipeline_.names_[first_ + k];
  }
  void Done(size_t k, const FileHash& hash, std::exception_ptr error) noexcept override {
    Slot& slot = pipeline_.SlotOf(first_ + k);
    slot.hash = hash;
    slot.error = std::move(error);
    pipeline_.work_.Publish(first_ + k);
  }
  [[nodiscard]] bool Stopping() const noexcept override { return pipeline_.work_.Stopping(); }

 private:
  HashPipeline& pipeline_;
  const size_t first_;
};

HashPipeline::HashPipeline(const std::string& dir, const std::vector<std::string>& names,
                           DigestKind kind, const HashOptions& options)
    : names_(names),
      work_(names.size(), options.window, kMaxHashBatch),
      hasher_(dir, kind, options.open, options.stop ? options.stop : work_.StopFlag()),
      inline_(hasher_.NewCursor()) {
  const size_t threads = options.threads ? options.threads : HashThreadCount();
  const bool workers = std::min(threads, names.size()) > 1;
  if (workers || hasher_.Lanes()) slots_ = std::make_unique<Slot[]>(work_.Window());
  // With no worker started, Take hashes on the caller: a file at a time, or
  // in the lanes a batch at a time.
  if (workers)
    (void)work_.Start(threads, [this](size_t first, size_t count) { Work(first, count); });
}

HashPipeline::~HashPipeline() {
  work_.Stop();
}

void HashPipeline::HashBatch(size_t first, size_t count, RunHasher::Cursor& cursor) {
  BatchRun run(*this, first);
  (void)hasher_.Hash(run, count, cursor);
}

void HashPipeline::Work(size_t first, size_t count) {
  // Kept for the worker's later batches: its threads end with the pipeline.
  struct WorkerCursor {
    std::unique_ptr<RunHasher::Cursor> cursor;
  };
  WorkerCursor& state = PerThread<WorkerCursor>();
  if (!state.cursor) state.cursor = hasher_.NewCursor();
  HashBatch(first, count, *state.cursor);
}

FileHash HashPipeline::Take(size_t index) {
  if (WorkerCount() == 0) {
    if (!hasher_.Lanes()) return hasher_.HashOne(names_[index], *inline_);
    if (index == inlineEnd_) {
      const size_t count = std::min({kMaxHashBatch, work_.Window(), names_.size() - index});
      HashBatch(index, count, *inline_);
      inlineEnd_ = index + count;
    }
  }
  work_.Await(index);
  Slot& slot = SlotOf(index);
  const FileHash hash = slot.hash;
  const std::exception_ptr error = std::move(slot.error);
  slot.error = nullptr;
  work_.Release(index);
  if (error) std::rethrow_exception(error);
  return hash;
}

}  // namespace morvex
