// Hashing the files of a names list on a few worker threads while the
// caller walks the list in order. The list builders report every file to the
// front before its digest is taken, on the calling thread and in item order,
// so the workers only read and hash: they run ahead of the caller by at most
// a window of items, and the caller waits for an item when it is not ready
// yet. With one thread (or when no thread can be started) the caller hashes
// each item itself when it takes it, exactly as a plain loop would.
//
// A HashPipeline is owned by one calling thread and lives within one builder
// call. Its destructor stops the workers (a worker drops its file at the next
// 1 MiB block) and joins them, so no thread outlives it. Each worker keeps
// one read buffer of kHashReadSize bytes, released when the worker ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hashlist/md5.h"
#include "platform/file_io.h"

namespace morvex {

// The environment variable that sets the number of hashing threads (1 means
// hash on the calling thread).
inline constexpr const char* kHashThreadsVariable = "MORVEX_HASH_THREADS";
// Beyond this many threads the disk, not the digest, is the limit.
inline constexpr unsigned kDefaultHashThreads = 8;
inline constexpr unsigned kMaxHashThreads = 64;
// How far the workers may run ahead of the caller, in items.
inline constexpr size_t kDefaultHashWindow = 128;

// MORVEX_HASH_THREADS when it holds a whole number 1..kMaxHashThreads;
// otherwise min(hardware threads, kDefaultHashThreads), and 1 when the
// hardware count is unknown.
[[nodiscard]] unsigned HashThreadCount() noexcept;

enum class DigestKind { kMD5, kCRC32 };

// Opens one file for hashing; nullptr when it cannot be read (the item is
// then dropped). Called on the worker threads, several at once.
using OpenReaderFn = std::function<std::unique_ptr<ByteReader>(const std::string& path)>;

struct HashOptions {
  unsigned threads = 0;  // 0: HashThreadCount()
  size_t window = kDefaultHashWindow;
  OpenReaderFn open;  // empty: FileReader::Open
};

// The outcome for one item.
struct FileHash {
  bool readable = false;  // false: the file could not be opened
  MD5Digest md5{};        // DigestKind::kMD5
  uint32_t crc = 0;       // DigestKind::kCRC32: the register, not yet inverted
};

// Feeds everything readable from `file` to `feed`, one read of
// kHashReadSize bytes into `buffer` at a time, until a read returns less (the
// end, or a read error that ends the data). Stops early, leaving the digest
// incomplete, once *stop is set.
void ReadBlocks(ByteReader& file, uint8_t* buffer,
                const std::function<void(const uint8_t*, size_t)>& feed,
                const std::atomic<bool>* stop = nullptr);

// The read buffer of the calling thread, allocated on first use and freed
// when the thread ends.
[[nodiscard]] uint8_t* ThreadReadBuffer();

class HashPipeline {
 public:
  // Hashes the files dir + names[i]. The caller must not change names[i]
  // until it has taken item i, nor resize the vector while the pipeline
  // lives; items already taken it may rewrite freely.
  HashPipeline(const std::string& dir, const std::vector<std::string>& names, DigestKind kind,
               const HashOptions& options);
  ~HashPipeline();
  HashPipeline(const HashPipeline&) = delete;
  HashPipeline& operator=(const HashPipeline&) = delete;

  // The result for item `index`, waiting for it when a worker has not
  // finished it. Items are taken once each, in order 0, 1, 2, ... (with
  // workers, another index raises std::logic_error). Raises what hashing that
  // item raised.
  [[nodiscard]] FileHash Take(size_t index);

  // Worker threads actually running (0: the caller hashes each item itself).
  [[nodiscard]] size_t WorkerCount() const noexcept { return workers_.size(); }

 private:
  struct Slot {
    FileHash hash;
    std::exception_ptr error;
    bool ready = false;
  };
  void Work();
  FileHash HashOne(size_t index, uint8_t* buffer) const;
  void Stop() noexcept;

  const std::string dir_;
  const std::vector<std::string>& names_;
  const DigestKind kind_;
  const OpenReaderFn open_;
  const size_t window_;

  std::mutex mutex_;
  std::condition_variable workCv_;   // workers: room in the window, or stop
  std::condition_variable readyCv_;  // the caller: a slot became ready
  std::vector<Slot> slots_;          // item i in slots_[i % window_]
  size_t next_ = 0;                  // the next item a worker claims
  size_t taken_ = 0;                 // items the caller has taken
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

}  // namespace morvex
