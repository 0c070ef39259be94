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

namespace morvex {

unsigned ThreadCountSetting(const char* variable, unsigned maxThreads, unsigned cap) noexcept {
  if (const char* text = std::getenv(variable); text && *text) {
    unsigned value = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec == std::errc() && ptr == end && value >= 1 && value <= maxThreads) return value;
  }
  return std::min(UsableCores(), cap);
}

unsigned HashThreadCount() noexcept {
  return ThreadCountSetting(kHashThreadsVariable, kMaxHashThreads, kDefaultHashThreads);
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
uint8_t* ThreadReadBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kHashReadSize]);
  return buffer.get();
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
      window_(std::max<size_t>(options.window, 1)),
      inline_(std::make_unique<WorkerState>()) {
  if (!open_) root_ = DirHandle::Open(dir_.empty() ? std::string(".") : dir_);
  size_t threads = options.threads ? options.threads : HashThreadCount();
  threads = std::min(threads, names.size());
  if (threads <= 1) return;
  slots_ = std::make_unique<Slot[]>(window_);
  workerCount_ = threads;
  // Waking a run of items later than needed must never make a batch wait
  // for room that only the waiting side can make.
  slack_ = std::min<size_t>(32, window_ - std::min(kMaxHashBatch, window_));
  try {
    workers_.reserve(threads);
    for (size_t k = 0; k < threads; ++k) workers_.emplace_back([this] { Work(); });
  } catch (...) {
    // Fewer workers only make it slower; with none, Take hashes inline.
    workerCount_ = workers_.size();
  }
}

HashPipeline::~HashPipeline() {
  Stop();
}

void HashPipeline::Stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stop_.store(true);
  }
  roomCv_.notify_all();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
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
        *reader, buffer, [&ctx](const uint8_t* data, size_t n) { ctx.Update(data, n); }, &stop_);
    result.md5 = ctx.Final();
  } else {
    uint32_t crc = 0xFFFFFFFFu;
    ReadBlocks(
        *reader, buffer, [&crc](const uint8_t* data, size_t n) { crc = UpdateCRC32(crc, data, n); },
        &stop_);
    result.crc = crc;
  }
  return result;
}

bool HashPipeline::Claim(size_t& first, size_t& count) {
  const size_t total = names_.size();
  size_t start = next_.load(std::memory_order_relaxed);
  for (;;) {
    if (stop_.load(std::memory_order_relaxed) || start >= total) return false;
    // Smaller batches towards the end, so that the last files are spread
    // over every worker instead of queued behind one.
    const size_t share = (total - start) / (workerCount_ * 4);
    const size_t n = std::clamp<size_t>(share, 1, std::min(kMaxHashBatch, window_));
    if (next_.compare_exchange_weak(start, start + n, std::memory_order_relaxed)) {
      first = start;
      count = n;
      break;
    }
  }
  // Every item of the batch must have its slot free: the caller has taken
  // the item a window before it. Batches are claimed in order, so the items
  // the caller waits for are never behind a worker that waits here. Once
  // asleep, a worker waits for slack_ items more, so that it is woken once
  // per run of items rather than for each one.
  if (first + count <= taken_.load() + window_) return true;
  std::unique_lock lock(mutex_);
  const size_t need = first + count + slack_ - window_;
  for (;;) {
    if (stop_.load()) return false;
    if (taken_.load() >= need) return true;
    workersSleeping_.fetch_add(1);
    roomAt_.store(std::min(roomAt_.load(), need));
    if (!stop_.load() && taken_.load() < need) roomCv_.wait(lock);
    workersSleeping_.fetch_sub(1);
  }
}

void HashPipeline::Publish(Slot& slot, size_t index) {
  // Sequentially consistent with the caller's flag: either it sees the item
  // ready before it sleeps, or this side sees it asleep.
  slot.ready.store(true);
  if (callerSleeps_.load() && wakeAt_.load() == index) {
    std::lock_guard lock(mutex_);
    readyCv_.notify_one();
  }
}

void HashPipeline::Work() {
  WorkerState state;
  uint8_t* buffer = nullptr;
  size_t first = 0;
  size_t count = 0;
  // Files opened by a caller's opener are read as they come, one read
  // buffer per worker; only plain files are gathered for the lanes.
  const bool lanes = kind_ == DigestKind::kMD5 && !open_ && MD5LanesWanted();
  while (Claim(first, count)) {
    if (lanes) {
      if (!HashBatchInLanes(first, count, state)) return;
      continue;
    }
    for (size_t index = first; index < first + count; ++index) {
      if (stop_.load(std::memory_order_relaxed)) return;
      Slot& slot = slots_[index % window_];
      try {
        if (!buffer) buffer = ThreadReadBuffer();
        slot.hash = HashOne(index, buffer, state);
      } catch (...) {
        slot.error = std::current_exception();
      }
      Publish(slot, index);
    }
  }
}

bool HashPipeline::HashBatchInLanes(size_t first, size_t count, WorkerState& state) {
  // Each file is read with the same one 1 MiB read as the plain loop does,
  // into the batch's arena. A file that ends within that read waits there
  // for the lanes; a longer one is finished at once with the one-stream
  // code, since it is a stream long enough on its own.
  constexpr size_t kArena = 3 * kHashReadSize;
  thread_local std::unique_ptr<uint8_t[]> arena(new uint8_t[kArena]);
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
      data[k] = arena.get() + waiting[k].offset;
      length[k] = waiting[k].length;
    }
    MD5Many(data.data(), length.data(), waiting.size(), digests.data(), true);
    for (size_t k = 0; k < waiting.size(); ++k) {
      Slot& slot = slots_[waiting[k].index % window_];
      slot.hash.readable = true;
      slot.hash.md5 = digests[k];
      Publish(slot, waiting[k].index);
    }
    waiting.clear();
    used = 0;
  };
  for (size_t index = first; index < first + count; ++index) {
    if (stop_.load(std::memory_order_relaxed)) return false;
    Slot& slot = slots_[index % window_];
    try {
      Opened file;
      ByteReader* reader = OpenItem(index, state, file);
      if (!reader) {
        slot.hash = FileHash();
        Publish(slot, index);
        continue;
      }
      if (used + kHashReadSize > kArena) flush();
      uint8_t* at = arena.get() + used;
      const ptrdiff_t n = reader->Read(at, kHashReadSize);
      if (n == static_cast<ptrdiff_t>(kHashReadSize)) {
        MD5Context ctx;
        ctx.Update(at, kHashReadSize);
        ReadBlocks(
            *reader, ThreadReadBuffer(), [&ctx](const uint8_t* d, size_t k) { ctx.Update(d, k); },
            &stop_);
        slot.hash.readable = true;
        slot.hash.md5 = ctx.Final();
        Publish(slot, index);
        continue;
      }
      const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
      waiting.push_back({index, used, got});
      used += got;
    } catch (...) {
      slot.error = std::current_exception();
      Publish(slot, index);
    }
  }
  flush();
  return true;
}

FileHash HashPipeline::Take(size_t index) {
  if (workerCount_ == 0) return HashOne(index, ThreadReadBuffer(), *inline_);
  // Waiting for an item out of turn would wait for ever: the window only
  // moves when the caller takes the oldest item.
  if (index != taken_.load(std::memory_order_relaxed))
    throw std::logic_error("hash items taken out of order");
  Slot& slot = slots_[index % window_];
  while (!slot.ready.load()) {
    // Woken for a run of items, not for each: the workers are likely to
    // finish the next ones by the time this one is ready.
    const size_t wakeAt = std::min(index + slack_, names_.size() - 1);
    const Slot& last = slots_[wakeAt % window_];
    std::unique_lock lock(mutex_);
    wakeAt_.store(wakeAt);
    callerSleeps_.store(true);
    while (!last.ready.load()) readyCv_.wait(lock);
    callerSleeps_.store(false);
  }
  const FileHash hash = slot.hash;
  const std::exception_ptr error = std::move(slot.error);
  slot.error = nullptr;
  slot.ready.store(false, std::memory_order_relaxed);
  taken_.store(index + 1);
  if (workersSleeping_.load() > 0 && index + 1 >= roomAt_.load()) {
    std::lock_guard lock(mutex_);
    roomAt_.store(SIZE_MAX);
    roomCv_.notify_all();
  }
  if (error) std::rethrow_exception(error);
  return hash;
}

}  // namespace morvex
