// Hashing the files of a names list on a few worker threads while the
// caller walks the list in order. The list builders report every file to the
// front before its digest is taken, on the calling thread and in item order,
// so the workers only read and hash: they run ahead of the caller by at most
// a window of items, and the caller waits for an item when it is not ready
// yet. With one thread (or when no thread can be started) the caller hashes
// each item itself when it takes it, exactly as a plain loop would; for MD5
// of plain files it takes a batch at a time, to hash them in SIMD lanes.
//
// Workers claim consecutive items in batches of up to kMaxHashBatch and
// hand them over as OrderedWork does (platform/ordered_work.h). Files are
// opened relative to their directory, which a worker keeps open while
// consecutive names share it.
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hashlist/md5.h"
#include "platform/dir_enum.h"
#include "platform/file_io.h"
#include "platform/ordered_work.h"

namespace morvex {

// The environment variable that sets the number of hashing threads (1 means
// hash on the calling thread).
inline constexpr const char* kHashThreadsVariable = "MORVEX_HASH_THREADS";
// Beyond this many threads the disk, not the digest, is the limit.
inline constexpr unsigned kDefaultHashThreads = 8;
inline constexpr unsigned kMaxHashThreads = 64;
// How far the workers may run ahead of the caller, in items. On a busy
// machine the caller is often held up for a few milliseconds, thousands of
// small files' worth: a window of them keeps the workers going meanwhile
// instead of putting them to sleep (32 bytes a slot).
inline constexpr size_t kDefaultHashWindow = 8192;
// The most items one worker claims at a time.
inline constexpr size_t kMaxHashBatch = 64;

// The whole number 1..maxThreads that the environment variable holds;
// otherwise the cores this process may run on, plus `extra` where there are
// several, at most cap.
[[nodiscard]] unsigned ThreadCountSetting(const char* variable, unsigned maxThreads, unsigned cap,
                                          unsigned extra = 0) noexcept;

// Hashing threads beyond one a core, where there are several cores: the
// caller takes a core's share for the front and the list, and a worker the
// system holds up for a while leaves its core idle; two more keep the cores
// busy (on two cores a third faster than one a core, and no slower on four).
inline constexpr unsigned kExtraHashThreads = 2;

// MORVEX_HASH_THREADS when it holds a whole number 1..kMaxHashThreads;
// otherwise the cores this process may run on (sched_getaffinity, so that
// taskset and cgroup limits count) plus kExtraHashThreads, at most
// kDefaultHashThreads; 1 on one core or when the cores are unknown.
[[nodiscard]] unsigned HashThreadCount() noexcept;

// Files at least this large on average keep the digest, not the opening of
// files, the limit of the threads' speed.
inline constexpr uint64_t kLargeHashFile = 256 * 1024;
// The cap that replaces kDefaultHashThreads for such files: on many cores
// two threads a core's worth of large files hash a fifth faster than eight,
// where the same count over small files makes the system's file table the
// bottleneck and runs 1.5x slower.
inline constexpr unsigned kLargeFileHashThreads = 16;

// HashThreadCount() for files of about bytesPerFile each: the same, except
// that files of kLargeHashFile or more raise the cap to
// kLargeFileHashThreads. The variable overrides both.
[[nodiscard]] unsigned HashThreadCountFor(uint64_t bytesPerFile) noexcept;

enum class DigestKind { kMD5, kCRC32 };

// Opens one file for hashing; nullptr when it cannot be read (the item is
// then dropped). Called on the worker threads, several at once.
using OpenReaderFn = std::function<std::unique_ptr<ByteReader>(const std::string& path)>;

struct HashOptions {
  unsigned threads = 0;  // 0: HashThreadCount()
  size_t window = kDefaultHashWindow;
  OpenReaderFn open;  // empty: FileReader::Open
  // Set by the owner to drop a long file at its next block: for a pipeline
  // without workers run by a thread that someone else stops. Null: only
  // the pipeline's own destructor stops it.
  const std::atomic<bool>* stop = nullptr;
};

// The outcome for one item.
struct FileHash {
  bool readable = false;  // false: the file could not be opened
  MD5Digest md5{};        // DigestKind::kMD5
  uint32_t crc = 0;       // DigestKind::kCRC32: the register, not yet inverted
  uint64_t bytes = 0;     // how many were hashed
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

// Hashing runs of files below one directory as a pipeline's workers hash
// them (one read of kHashReadSize a block, MD5 of plain files in SIMD lanes),
// for an owner that shares the files out among threads of its own. The
// hasher itself is read-only once made, so any number of threads may use it
// at once, each with a Cursor of its own: what that thread keeps between
// runs, above all the directory of the last name it opened, so that a tree
// of small files costs one directory open per directory and thread rather
// than one per run.
class RunHasher {
 public:
  // The owner's side of one run of files, numbered 0..count-1.
  class Run {
   public:
    // The list name of file k; it must stay as it is until Done(k).
    [[nodiscard]] virtual const std::string& Name(size_t k) const = 0;
    // The outcome of file k: its hash, or what hashing it raised. Once per
    // file, not in the order of k: files that wait for the lanes come after
    // those that do not.
    virtual void Done(size_t k, const FileHash& hash, std::exception_ptr error) noexcept = 0;
    // Asked before each file: true ends the run there.
    [[nodiscard]] virtual bool Stopping() const noexcept = 0;

   protected:
    ~Run() = default;
  };
  // What one thread keeps between its runs; only the hasher looks inside.
  struct Cursor {
    bool haveDir = false;
    std::string dirPart;           // the list-name directory of the last file
    std::optional<DirHandle> dir;  // it, opened (nothing: it cannot be)
    bool shortReadEnds = false;    // ShortReadEnds of dir
  };

  // dir: native, the names' base; open: as HashOptions::open; stop: when
  // set, a long file is dropped at its next block (null: never). The root
  // directory is opened once, here.
  RunHasher(std::string dir, DigestKind kind, OpenReaderFn open, const std::atomic<bool>* stop);
  ~RunHasher();
  RunHasher(const RunHasher&) = delete;
  RunHasher& operator=(const RunHasher&) = delete;

  // A cursor for one thread; it must not outlive the hasher.
  [[nodiscard]] std::unique_ptr<Cursor> NewCursor() const;
  // Hashes files 0..count-1 of run on this thread, at most kMaxHashBatch
  // waiting for the lanes at a time. False when run.Stopping() ended it:
  // the files not reached then get no Done.
  bool Hash(Run& run, size_t count, Cursor& cursor) const;
  // One file hashed on this thread, what it raises passed on.
  [[nodiscard]] FileHash HashOne(const std::string& name, Cursor& cursor) const;
  // Whether MD5 goes through the lanes: only files opened here, not by the
  // owner's opener.
  [[nodiscard]] bool Lanes() const noexcept { return lanes_; }
  [[nodiscard]] const std::string& Dir() const noexcept { return dir_; }

 private:
  struct Opened;
  // Where a plain file of the list is opened: its directory (null when it
  // cannot be opened) and its name there, a zero-terminated tail of `name`.
  struct Place {
    const DirHandle* dir = nullptr;
    const char* name = nullptr;
    bool shortReadEnds = false;
  };
  [[nodiscard]] Place Locate(const std::string& name, Cursor& cursor) const;
  // A file through the owner's opener.
  ByteReader* OpenCustom(const std::string& name, Opened& file) const;
  bool HashInLanes(Run& run, size_t count, Cursor& cursor) const;

  const std::string dir_;
  const DigestKind kind_;
  const OpenReaderFn open_;
  const std::atomic<bool>* const stop_;
  std::optional<DirHandle> root_;  // dir_, opened once for every cursor
  bool rootShortReadEnds_ = false;
  bool lanes_ = false;
};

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
  [[nodiscard]] size_t WorkerCount() const noexcept { return work_.WorkerCount(); }

 private:
  struct Slot {
    FileHash hash;
    std::exception_ptr error;
  };
  // A claimed batch as a run of the hasher.
  class BatchRun;
  void Work(size_t first, size_t count);
  void HashBatch(size_t first, size_t count, RunHasher::Cursor& cursor);
  [[nodiscard]] Slot& SlotOf(size_t index) const { return slots_[work_.SlotOf(index)]; }

  const std::vector<std::string>& names_;
  // Its workers use the rest; the destructor stops them before anything
  // else goes. First, so that the hasher can take its stop flag.
  OrderedWork work_;
  const RunHasher hasher_;
  std::unique_ptr<RunHasher::Cursor> inline_;  // the caller's, without workers
  size_t inlineEnd_ = 0;                       // without workers: the items hashed so far
  std::unique_ptr<Slot[]> slots_;              // item i in slots_[work_.SlotOf(i)]
};

}  // namespace morvex
