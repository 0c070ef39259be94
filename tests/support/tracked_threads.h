// Seeing whether a call left a thread behind, and a file that never ends.
//
//   options.open = [](const std::string& path) {
//     morvex::testing::TrackThisThread();   // on whatever thread opens it
//     ...
//   };
//   RunTheBuilder(options);
//   EXPECT_EQ(morvex::testing::LiveTrackedThreads(), 0);
//
// A thread's thread_local objects are destroyed before a join on it returns,
// so once a call that joins its threads is over the count is 0 unless one of
// them outlived it. The test binary's main thread is never counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "platform/file_io.h"

namespace morvex::testing {

inline const std::thread::id kTestMainThread = std::this_thread::get_id();
inline std::atomic<int> gLiveTrackedThreads{0};

inline void TrackThisThread() {
  struct Guard {
    bool counted = false;
    ~Guard() {
      if (counted) gLiveTrackedThreads.fetch_sub(1);
    }
  };
  thread_local Guard guard;
  if (!guard.counted && std::this_thread::get_id() != kTestMainThread) {
    guard.counted = true;
    gLiveTrackedThreads.fetch_add(1);
  }
}

[[nodiscard]] inline int LiveTrackedThreads() {
  return gLiveTrackedThreads.load();
}

// The real file opener, counting the threads that use it.
inline std::unique_ptr<ByteReader> OpenTracked(const std::string& path) {
  TrackThisThread();
  auto file = FileReader::Open(path);
  if (!file) return nullptr;
  return std::make_unique<FileReader>(std::move(*file));
}

// A file that never ends: a thread inside it must drop it when told to stop,
// or the join would wait for ever. Bounded at 2000 reads, so that a thread
// that ignores the stop fails the test (reads reaches the bound) instead of
// hanging it.
class EndlessReader : public ByteReader {
 public:
  static constexpr int kMostReads = 2000;
  explicit EndlessReader(std::atomic<int>& reads) : reads_(reads) {}
  ptrdiff_t Read(void*, size_t size) noexcept override {
    if (++reads_ > kMostReads) return 0;
    return static_cast<ptrdiff_t>(size);
  }

 private:
  std::atomic<int>& reads_;
};

}  // namespace morvex::testing
