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

struct HashPipeline::WorkerState {
  bool haveDir = false;
  std::string dirPart;           // the list-name directory of the last item
  std::optional<DirHandle> dir;  // it, opened (nothing: it cannot be)
};

HashPipeline::HashPipeline(const std::string& dir, const std::vector<std::string>& names,
                           DigestKind kind, const HashOptions& options)
    : dir_(dir),
      names_(names),
      kind_(kind),
      open_(options.open),
      stop_(options.stop),
      inline_(std::make_unique<WorkerState>()),
      work_(names.size(), options.window, kMaxHashBatch) {
  if (!open_) root_ = DirHandle::Open(dir_.empty() ? std::string(".") : dir_);
  const size_t threads = options.threads ? options.threads : HashThreadCount();
  // Files opened by a caller's opener are read as they come; only plain
  // files are gathered for the lanes.
  lanes_ = kind_ == DigestKind::kMD5 && !open_ && MD5WidthWanted() != MD5Width::kOne;
  const bool workers = std::min(threads, names.size()) > 1;
  if (workers || lanes_) slots_ = std::make_unique<Slot[]>(work_.Window());
  // With no worker started, Take hashes on the caller: a file at a time, or
  // in the lanes a batch at a time.
  if (workers)
    (void)work_.Start(threads, [this](size_t first, size_t count) { Work(first, count); });
}

HashPipeline::~HashPipeline() {
  work_.Stop();
}

ByteReader* HashPipeline::OpenItem(size_t index, WorkerState& state, Opened& file) const {
  const std::string& name = names_[index];
  if (open_) {
    file.custom = open_(NativePathOf(dir_, name));
    return file.custom.get();
  }
  if (!root_) return nullptr;
  // Consecutive names mostly share their directory: it is opened once for
  // all of them, and each file relative to it.
  const PathParts parts = SplitPath(name, "\\/");
  std::string_view dirPart = parts.dir;
  if (!dirPart.empty()) dirPart.remove_suffix(1);
  if (!state.haveDir || state.dirPart != dirPart) {
    state.haveDir = true;
    state.dirPart.assign(dirPart);
    state.dir.reset();
    if (!dirPart.empty()) state.dir = root_->OpenSub(ListNameToNative(dirPart));
  }
  const DirHandle* in = dirPart.empty() ? &*root_ : state.dir ? &*state.dir : nullptr;
  const std::string base(parts.name);
  if (in && !base.empty()) file.plain = FileReader::OpenIn(*in, base);
  return file.plain ? &*file.plain : nullptr;
}

FileHash HashPipeline::HashOne(size_t index, uint8_t* buffer, WorkerState& state) const {
  Opened file;
  ByteReader* reader = OpenItem(index, state, file);
  FileHash result;
  if (!reader) return result;
  result.readable = true;
  if (kind_ == DigestKind::kMD5) {
    MD5Context ctx;
    ReadBlocks(
        *reader, buffer,
        [&](const uint8_t* data, size_t n) {
          ctx.Update(data, n);
          result.bytes += n;
        },
        StopFlag());
    result.md5 = ctx.Final();
  } else {
    uint32_t crc = 0xFFFFFFFFu;
    ReadBlocks(
        *reader, buffer,
        [&](const uint8_t* data, size_t n) {
          crc = UpdateCRC32(crc, data, n);
          result.bytes += n;
        },
        StopFlag());
    result.crc = crc;
  }
  return result;
}

void HashPipeline::Work(size_t first, size_t count) {
  // Kept for the worker's later batches: its threads end with the pipeline.
  WorkerState& state = PerThread<WorkerState>();
  uint8_t* buffer = nullptr;
  if (lanes_) {
    (void)HashBatchInLanes(first, count, state);
    return;
  }
  for (size_t index = first; index < first + count; ++index) {
    if (work_.Stopping()) return;
    Slot& slot = SlotOf(index);
    try {
      if (!buffer) buffer = ThreadReadBuffer();
      slot.hash = HashOne(index, buffer, state);
    } catch (...) {
      slot.error = std::current_exception();
    }
    work_.Publish(index);
  }
}

bool HashPipeline::HashBatchInLanes(size_t first, size_t count, WorkerState& state) {
  // Each file is read with the same one 1 MiB read as the plain loop does,
  // into the batch's arena. A file that ends within that read waits there
  // for the lanes; a longer one is finished at once with the one-stream
  // code, since it is a stream long enough on its own.
  constexpr size_t kArena = 3 * kHashReadSize;
  struct Arena {
    std::unique_ptr<uint8_t[]> data{new uint8_t[kArena]};
  };
  uint8_t* const arena = PerThread<Arena>().data.get();
  struct Waiting {
    size_t index;
    size_t offset;
    size_t length;
  };
  std::vector<Waiting> waiting;
  waiting.reserve(count);
  size_t used = 0;
  auto flush = [&] {
    std::vector<const uint8_t*> data(waiting.size());
    std::vector<size_t> length(waiting.size());
    std::vector<MD5Digest> digests(waiting.size());
    for (size_t k = 0; k < waiting.size(); ++k) {
      data[k] = arena + waiting[k].offset;
      length[k] = waiting[k].length;
    }
    MD5Many(data.data(), length.data(), waiting.size(), digests.data());
    for (size_t k = 0; k < waiting.size(); ++k) {
      Slot& slot = SlotOf(waiting[k].index);
      slot.hash.readable = true;
      slot.hash.md5 = digests[k];
      slot.hash.bytes = waiting[k].length;
      work_.Publish(waiting[k].index);
    }
    waiting.clear();
    used = 0;
  };
  for (size_t index = first; index < first + count; ++index) {
    if (work_.Stopping()) return false;
    Slot& slot = SlotOf(index);
    try {
      Opened file;
      ByteReader* reader = OpenItem(index, state, file);
      if (!reader) {
        slot.hash = FileHash();
        work_.Publish(index);
        continue;
      }
      if (used + kHashReadSize > kArena) flush();
      uint8_t* at = arena + used;
      const ptrdiff_t n = reader->Read(at, kHashReadSize);
      if (n == static_cast<ptrdiff_t>(kHashReadSize)) {
        MD5Context ctx;
        ctx.Update(at, kHashReadSize);
        uint64_t bytes = kHashReadSize;
        ReadBlocks(
            *reader, ThreadReadBuffer(),
            [&](const uint8_t* d, size_t k) {
              ctx.Update(d, k);
              bytes += k;
            },
            StopFlag());
        slot.hash.readable = true;
        slot.hash.md5 = ctx.Final();
        slot.hash.bytes = bytes;
        work_.Publish(index);
        continue;
      }
      const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
      waiting.push_back({index, used, got});
      used += got;
    } catch (...) {
      slot.error = std::current_exception();
      work_.Publish(index);
    }
  }
  flush();
  return true;
}

FileHash HashPipeline::Take(size_t index) {
  if (WorkerCount() == 0) {
    if (!lanes_) return HashOne(index, ThreadReadBuffer(), *inline_);
    if (index == inlineEnd_) {
      const size_t count = std::min({kMaxHashBatch, work_.Window(), names_.size() - index});
      (void)HashBatchInLanes(index, count, *inline_);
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
