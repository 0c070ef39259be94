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

namespace morvex {

unsigned HashThreadCount() noexcept {
  if (const char* text = std::getenv(kHashThreadsVariable); text && *text) {
    unsigned value = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec == std::errc() && ptr == end && value >= 1 && value <= kMaxHashThreads) return value;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  if (hardware == 0) return 1;
  return std::min(hardware, kDefaultHashThreads);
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

HashPipeline::HashPipeline(const std::string& dir, const std::vector<std::string>& names,
                           DigestKind kind, const HashOptions& options)
    : dir_(dir),
      names_(names),
      kind_(kind),
      open_(options.open),
      window_(std::max<size_t>(options.window, 1)) {
  size_t threads = options.threads ? options.threads : HashThreadCount();
  threads = std::min(threads, names.size());
  if (threads <= 1) return;
  slots_.resize(window_);
  try {
    workers_.reserve(threads);
    for (size_t k = 0; k < threads; ++k) workers_.emplace_back([this] { Work(); });
  } catch (...) {
    // Fewer workers only make it slower; with none, Take hashes inline.
    if (workers_.empty()) slots_.clear();
  }
}

HashPipeline::~HashPipeline() {
  Stop();
}

void HashPipeline::Stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stop_.store(true, std::memory_order_relaxed);
  }
  workCv_.notify_all();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
}

FileHash HashPipeline::HashOne(size_t index, uint8_t* buffer) const {
  const std::string full = NativePathOf(dir_, names_[index]);
  std::optional<FileReader> plain;
  std::unique_ptr<ByteReader> custom;
  ByteReader* reader = nullptr;
  if (open_) {
    custom = open_(full);
    reader = custom.get();
  } else {
    plain = FileReader::Open(full);
    if (plain) reader = &*plain;
  }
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

void HashPipeline::Work() {
  uint8_t* buffer = nullptr;
  for (;;) {
    size_t index;
    {
      std::unique_lock lock(mutex_);
      workCv_.wait(lock, [this] {
        return stop_.load(std::memory_order_relaxed) || next_ >= names_.size() ||
               next_ < taken_ + window_;
      });
      if (stop_.load(std::memory_order_relaxed) || next_ >= names_.size()) return;
      index = next_++;
    }
    Slot done;
    try {
      if (!buffer) buffer = ThreadReadBuffer();
      done.hash = HashOne(index, buffer);
    } catch (...) {
      done.error = std::current_exception();
    }
    done.ready = true;
    {
      std::lock_guard lock(mutex_);
      slots_[index % window_] = std::move(done);
    }
    readyCv_.notify_one();
  }
}

FileHash HashPipeline::Take(size_t index) {
  if (workers_.empty()) return HashOne(index, ThreadReadBuffer());
  // Waiting for an item out of turn would wait for ever: the window only
  // moves when the caller takes the oldest item.
  if (index != taken_) throw std::logic_error("hash items taken out of order");
  Slot slot;
  {
    std::unique_lock lock(mutex_);
    Slot& s = slots_[index % window_];
    readyCv_.wait(lock, [&s] { return s.ready; });
    slot = std::move(s);
    s = Slot();
    taken_ = index + 1;
  }
  workCv_.notify_one();
  if (slot.error) std::rethrow_exception(slot.error);
  return slot.hash;
}

}  // namespace morvex
