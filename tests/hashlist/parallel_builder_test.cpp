// The list builders with their hashing on worker threads: the same lines and
// the same front calls as the plain loop, whatever the thread count and the
// window, and no thread left behind when the front cancels or hashing fails.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/errors.h"
#include "hashlist/crc32.h"
#include "hashlist/list_builder.h"
#include "hashlist/list_formats.h"
#include "hashlist/md5.h"
#include "hashlist/parallel_hash.h"
#include "tests/support/recording_front.h"
#include "tests/support/sandbox.h"
#include "tests/support/tracked_threads.h"

namespace morvex {
namespace {

using testing::EndlessReader;
using testing::LiveTrackedThreads;
using testing::OpenTracked;
using testing::RecordingFront;
using testing::TrackThisThread;

class ParallelBuilderTest : public morvex::testing::SandboxTest {
 protected:
  struct Item {
    std::string name;                    // list name
    std::optional<std::string> content;  // nothing: the item cannot be read
  };

  // A tree of many small files, a few spanning several read blocks, and
  // entries that cannot be hashed spread among them.
  void SetUp() override {
    SandboxTest::SetUp();
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
      const std::string name = "d" + std::to_string(i % 7) + "\\f" + std::to_string(i);
      std::string rel = name;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      if (i % 37 == 5) {
        items_.push_back({name, std::nullopt});  // never created
        continue;
      }
      if (i % 41 == 9) {
        ASSERT_EQ(
            ::mkdir((Path("d") + std::to_string(i % 7)).c_str(), 0755) == 0 || errno == EEXIST,
            true);
        ASSERT_EQ(::symlink((Path("gone")).c_str(), (Path(rel)).c_str()), 0);
        items_.push_back({name, std::nullopt});
        continue;
      }
      if (i % 43 == 11) {
        std::filesystem::create_directories(Path(rel));
        items_.push_back({name, std::nullopt});
        continue;
      }
      if (i == 150) {
        ASSERT_EQ(::mkfifo((Path(rel)).c_str(), 0600), 0);
        items_.push_back({name, std::nullopt});
        continue;
      }
      const size_t size = i % 50 == 3 ? 2 * kHashReadSize + rng() % 1000 : rng() % 5000;
      std::string data(size, '\0');
      for (auto& c : data) c = static_cast<char>(rng());
      Write(rel, data);
      items_.push_back({name, data});
    }
  }

  StringList Names() const {
    StringList names;
    for (const auto& item : items_) names.Add(item.name);
    return names;
  }
  std::vector<std::string> ExpectedMD5() const {
    std::vector<std::string> lines;
    for (const auto& item : items_) {
      if (item.content) lines.push_back(MD5OfString(*item.content) + " *" + item.name);
    }
    return lines;
  }
  std::vector<std::string> ExpectedSFV() const {
    std::vector<std::string> lines{std::string(kSFVUnitHeader)};
    for (const auto& item : items_) {
      if (item.content) lines.push_back(item.name + " " + CRCText(CRC32(*item.content)));
    }
    return lines;
  }
  // Per item: Notify(full path), then Progress(index in the list as it
  // stands, current count - 1), all on this thread.
  std::vector<RecordingFront::Call> ExpectedCalls() const {
    std::vector<RecordingFront::Call> calls;
    const auto self = std::this_thread::get_id();
    int32_t kept = 0;
    auto count = static_cast<int32_t>(items_.size());
    for (const auto& item : items_) {
      std::string rel = item.name;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      calls.push_back({Path(rel), nfFileProgress, 0, self});
      calls.push_back({"", kept, count - 1, self});
      if (item.content) {
        ++kept;
      } else {
        --count;
      }
    }
    return calls;
  }

  std::vector<Item> items_;
};

TEST_F(ParallelBuilderTest, EveryThreadCountAndWindowGivesTheSameLinesAndFrontCalls) {
  struct Case {
    unsigned threads;
    size_t window;
  };
  // Windows below, at and above the largest batch, and the default one, where
  // the batches of two threads are large and those of sixteen small. One
  // thread hashes on the caller, MD5 a batch at a time (no larger than the
  // window).
  static constexpr std::array<Case, 11> kCases{{{1, 128},
                                                {1, 5},
                                                {1, kDefaultHashWindow},
                                                {2, 1},
                                                {3, 3},
                                                {4, 128},
                                                {8, 16},
                                                {16, 300},
                                                {2, kDefaultHashWindow},
                                                {5, kMaxHashBatch},
                                                {16, kDefaultHashWindow}}};
  const auto expectedCalls = ExpectedCalls();
  for (const auto& c : kCases) {
    SCOPED_TRACE("threads " + std::to_string(c.threads) + ", window " + std::to_string(c.window));
    const HashOptions options{c.threads, c.window, {}};

    StringList md5 = Names();
    RecordingFront front;
    BuildMD5Lines(Path(""), md5, &front, options);
    EXPECT_EQ(md5.Lines(), ExpectedMD5());
    EXPECT_TRUE(front.calls == expectedCalls);

    StringList sfv = Names();
    RecordingFront sfvFront;
    BuildSFVLines(Root(), sfv, &sfvFront, options);
    EXPECT_EQ(sfv.Lines(), ExpectedSFV());
    EXPECT_TRUE(sfvFront.calls == expectedCalls);

    StringList quiet = Names();
    BuildMD5Lines(Path(""), quiet, nullptr, options);
    EXPECT_EQ(quiet.Lines(), ExpectedMD5());
  }
}

// Files are opened relative to their directory, kept open across names; the
// path-joining opener is the oracle. Names go back and forth between
// directories and reach them in every way a list can spell them.
TEST_F(ParallelBuilderTest, OpeningBelowTheDirectoryMatchesOpeningTheJoinedPath) {
  Write("a/x", "ax");
  Write("a/b/y", "aby");
  Write("c/z", "cz");
  Write("top", "top");
  Write("file", "plain");
  ASSERT_EQ(::symlink(Path("a").c_str(), Path("link").c_str()), 0);
  const std::vector<std::string> names{"a\\x",       "c\\z",   "a\\b\\y", "a\\x",       "top",
                                       "\\top",      "a/b\\y", "link\\x", "link\\b\\y", "file\\x",
                                       "missing\\x", "a\\",    "",        "a\\b",       "a\\.\\x",
                                       "a\\..\\top", "c\\z",   "a\\x"};
  const auto pathOpen = [](const std::string& path) -> std::unique_ptr<ByteReader> {
    auto file = FileReader::Open(path);
    if (!file) return nullptr;
    return std::make_unique<FileReader>(std::move(*file));
  };
  StringList expected(names);
  BuildMD5Lines(Path(""), expected, nullptr, HashOptions{1, 8, pathOpen});
  ASSERT_EQ(expected.Count(), 13);  // the oracle itself: what a plain open gives
  for (unsigned threads : {1u, 2u, 6u}) {
    SCOPED_TRACE(threads);
    StringList lines(names);
    BuildMD5Lines(Path(""), lines, nullptr, HashOptions{threads, 4, {}});
    EXPECT_EQ(lines.Lines(), expected.Lines());
    StringList unslashed(names);
    BuildMD5Lines(Root(), unslashed, nullptr, HashOptions{threads, 4, {}});
    EXPECT_EQ(unslashed.Lines(), expected.Lines());
  }
}

// A reader over a string that fails after `failAt` bytes, recording the
// buffers it is given and the threads it is read on.
struct ReadLog {
  std::mutex mutex;
  std::set<const void*> buffers;
  std::set<std::thread::id> threads;
};
class LoggingReader : public ByteReader {
 public:
  LoggingReader(std::string data, size_t failAt, ReadLog& log)
      : data_(std::move(data)), failAt_(failAt), log_(log) {}
  ptrdiff_t Read(void* buffer, size_t size) noexcept override {
    {
      std::lock_guard lock(log_.mutex);
      log_.buffers.insert(buffer);
      log_.threads.insert(std::this_thread::get_id());
    }
    if (pos_ >= failAt_) return -1;
    const size_t n = std::min({size, data_.size() - pos_, failAt_ - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<ptrdiff_t>(n);
  }

 private:
  std::string data_;
  size_t failAt_, pos_ = 0;
  ReadLog& log_;
};

TEST(ParallelHashSeamTest, OpenerAndReadErrorsWorkOnTheWorkers) {
  // Names "k:size:failAt" are served by the opener; "x" cannot be opened.
  const std::string block(3 * kHashReadSize, 'z');
  std::vector<std::string> names;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    if (i % 9 == 4) {
      names.push_back("x" + std::to_string(i));
      continue;
    }
    const size_t size = i % 10 == 0 ? 2 * kHashReadSize + 5 : static_cast<size_t>(i) * 31;
    const size_t failAt = i % 4 == 1 ? size / 2 : SIZE_MAX;
    names.push_back("k" + std::to_string(i) + ":" + std::to_string(size) + ":" +
                    std::to_string(failAt));
    // A read error ends the data: the digest covers the bytes before it.
    const std::string data = block.substr(0, std::min(size, failAt));
    expected.push_back(MD5OfString(data) + " *" + names.back());
  }
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    ReadLog log;
    HashOptions options;
    options.threads = threads;
    options.window = 8;
    options.open = [&](const std::string& path) -> std::unique_ptr<ByteReader> {
      const std::string name = path.substr(path.rfind('/') + 1);
      if (name[0] == 'x') return nullptr;
      const size_t a = name.find(':'), b = name.rfind(':');
      const size_t size = std::stoull(name.substr(a + 1, b - a - 1));
      const std::string fail = name.substr(b + 1);
      const size_t failAt = fail == std::to_string(SIZE_MAX) ? SIZE_MAX : std::stoull(fail);
      return std::make_unique<LoggingReader>(block.substr(0, size), failAt, log);
    };
    StringList list;
    for (const auto& n : names) list.Add(n);
    BuildMD5Lines("/nowhere", list, nullptr, options);
    EXPECT_EQ(list.Lines(), expected);
    // One read buffer per thread that hashes.
    EXPECT_LE(log.buffers.size(), threads);
    if (threads > 1) {
      EXPECT_EQ(log.threads.count(std::this_thread::get_id()), 0u) << "hashed on the caller";
    } else {
      EXPECT_EQ(log.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

// One worker held inside an early item while another runs on through a later
// batch: the caller, waiting for the early item, finds the end of its usual
// run of items finished already and must wait for that item itself (and be
// woken by it) rather than for the run.
TEST(ParallelHashSeamTest, ALaggingWorkerIsWaitedForByItsOwnItem) {
  constexpr int kItems = 200;
  constexpr int kHeld = 3;      // in the first batch
  constexpr int kRelease = 45;  // in the second, beyond kHeld and the run after it
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> names;
  std::vector<std::string> expected;
  for (int i = 0; i < kItems; ++i) {
    names.push_back(std::to_string(i));
    expected.push_back(MD5OfString(std::string(static_cast<size_t>(i), 'q')) + " *" + names.back());
  }
  for (unsigned threads : {2u, 3u}) {
    SCOPED_TRACE(threads);
    released = false;
    ReadLog log;
    HashOptions options;
    options.threads = threads;
    options.open = [&](const std::string& path) -> std::unique_ptr<ByteReader> {
      const int i = std::stoi(path.substr(path.rfind('/') + 1));
      std::unique_lock lock(mutex);
      if (i == kRelease) {
        released = true;
        cv.notify_all();
      } else if (i == kHeld) {
        cv.wait(lock, [&] { return released; });
      }
      return std::make_unique<LoggingReader>(std::string(static_cast<size_t>(i), 'q'), SIZE_MAX,
                                             log);
    };
    StringList list;
    for (const auto& n : names) list.Add(n);
    RecordingFront front;
    BuildMD5Lines("/nowhere", list, &front, options);
    EXPECT_EQ(list.Lines(), expected);
    ASSERT_EQ(front.calls.size(), 2u * kItems);
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(front.calls[2 * i].text, "/nowhere/" + names[i]);
  }
}

TEST_F(ParallelBuilderTest, CancellingJoinsTheWorkersAndLeavesAConsistentList) {
  struct Case {
    unsigned threads;
    int abortAt;  // the Progress call that raises
  };
  static constexpr std::array<Case, 4> kCases{{{1, 40}, {4, 1}, {4, 40}, {8, 299}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE("threads " + std::to_string(c.threads) + ", abort at " +
                 std::to_string(c.abortAt));
    StringList names = Names();
    RecordingFront front;
    front.abortAtProgressCall = c.abortAt;
    EXPECT_THROW(BuildMD5Lines(Path(""), names, &front, HashOptions{c.threads, 32, OpenTracked}),
                 EAbort);
    EXPECT_EQ(LiveTrackedThreads(), 0);
    // The lines made before the cancelled item, then the names not reached.
    std::vector<std::string> expected;
    for (size_t i = 0; i < items_.size(); ++i) {
      if (static_cast<int>(i) >= c.abortAt - 1) {
        expected.push_back(items_[i].name);
      } else if (items_[i].content) {
        expected.push_back(MD5OfString(*items_[i].content) + " *" + items_[i].name);
      }
    }
    EXPECT_EQ(names.Lines(), expected);
  }
}

class EmptyReader : public ByteReader {
 public:
  ptrdiff_t Read(void*, size_t) noexcept override { return 0; }
};

TEST(ParallelHashCancelTest, AWorkerInsideAnEndlessFileStopsWhenTheFrontCancels) {
  std::atomic<int> reads{0};
  std::latch endlessOpened(1);
  HashOptions options;
  options.threads = 3;
  options.open = [&](const std::string& path) -> std::unique_ptr<ByteReader> {
    TrackThisThread();
    if (path.ends_with("/endless")) {
      endlessOpened.count_down();
      return std::make_unique<EndlessReader>(reads);
    }
    return std::make_unique<EmptyReader>();
  };
  StringList names{"a", "b", "endless", "c", "d"};
  RecordingFront front;
  front.abortAtProgressCall = 2;  // item "b", while a worker is inside "endless"
  front.beforeAbort = [&] { endlessOpened.wait(); };
  EXPECT_THROW(BuildMD5Lines("/nowhere", names, &front, options), EAbort);
  EXPECT_EQ(LiveTrackedThreads(), 0);
  EXPECT_LT(reads.load(), EndlessReader::kMostReads);
  EXPECT_EQ(names.Lines(),
            (std::vector<std::string>{MD5OfString("") + " *a", "b", "endless", "c", "d"}));
}

TEST(ParallelHashFailureTest, AnErrorWhileHashingRaisesAtItsItemAfterTheWorkersStop) {
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    HashOptions options;
    options.threads = threads;
    options.open = [](const std::string& path) -> std::unique_ptr<ByteReader> {
      TrackThisThread();
      if (path.ends_with("/bad")) throw std::runtime_error("cannot hash bad");
      return nullptr;
    };
    StringList names{"a", "b", "bad", "c"};
    RecordingFront front;
    EXPECT_THROW(BuildSFVLines("/nowhere", names, &front, options), std::runtime_error);
    EXPECT_EQ(LiveTrackedThreads(), 0);
    // The front saw every item up to the failing one, and the list keeps the
    // names not finished.
    EXPECT_EQ(front.progress.size(), 3u);
    EXPECT_EQ(names.Lines(), (std::vector<std::string>{"bad", "c"}));
  }
}

TEST(HashThreadCountTest, TheVariableOverridesOnlyWithAValidCount) {
  const char* saved = std::getenv(kHashThreadsVariable);
  const std::optional<std::string> restore =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv(kHashThreadsVariable);
  const unsigned automatic = HashThreadCount();
  EXPECT_GE(automatic, 1u);
  EXPECT_LE(automatic, kDefaultHashThreads);
  struct Case {
    const char* value;
    unsigned expected;  // 0: the automatic count
  };
  static constexpr std::array<Case, 8> kCases{
      {{"1", 1}, {"5", 5}, {"64", 64}, {"0", 0}, {"65", 0}, {"", 0}, {"3x", 0}, {"-2", 0}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    ::setenv(kHashThreadsVariable, c.value, 1);
    EXPECT_EQ(HashThreadCount(), c.expected ? c.expected : automatic);
  }
  if (restore) {
    ::setenv(kHashThreadsVariable, restore->c_str(), 1);
  } else {
    ::unsetenv(kHashThreadsVariable);
  }
}

TEST(HashThreadCountTest, TheAutomaticCountFollowsTheCoresThisThreadMayUse) {
  const char* saved = std::getenv(kHashThreadsVariable);
  const std::optional<std::string> restore =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv(kHashThreadsVariable);
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = HashThreadCount();
  // Two cores, where this thread may use two.
  int second = first + 1;
  while (second < CPU_SETSIZE && !CPU_ISSET(second, &all)) ++second;
  std::optional<unsigned> pinnedTwo;
  if (second < CPU_SETSIZE) {
    cpu_set_t two = one;
    CPU_SET(second, &two);
    ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
    pinnedTwo = HashThreadCount();
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1u);
  if (pinnedTwo) {
    EXPECT_EQ(*pinnedTwo, std::min(2 + kExtraHashThreads, kDefaultHashThreads));
  }
  const auto cores = static_cast<unsigned>(CPU_COUNT(&all));
  EXPECT_EQ(HashThreadCount(),
            std::min(cores > 1 ? cores + kExtraHashThreads : 1u, kDefaultHashThreads));
  if (restore) ::setenv(kHashThreadsVariable, restore->c_str(), 1);
}

TEST(HashPipelineTest, StartsNoMoreWorkersThanItemsAndRefusesItemsOutOfTurn) {
  const std::vector<std::string> names{"a", "b"};
  const std::string dir = "/nowhere";
  struct Case {
    unsigned threads;
    size_t items;
    size_t workers;
  };
  static constexpr std::array<Case, 4> kCases{{{1, 2, 0}, {8, 2, 2}, {8, 1, 0}, {8, 0, 0}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.items) + " items");
    const std::vector<std::string> some(names.begin(),
                                        names.begin() + static_cast<std::ptrdiff_t>(c.items));
    HashPipeline pipeline(dir, some, DigestKind::kMD5, HashOptions{c.threads, 4, {}});
    EXPECT_EQ(pipeline.WorkerCount(), c.workers);
    // Out of turn the wait could never end.
    if (c.workers > 0) {
      EXPECT_THROW((void)pipeline.Take(1), std::logic_error);
    }
    for (size_t i = 0; i < c.items; ++i) EXPECT_FALSE(pipeline.Take(i).readable);
  }
}

}  // namespace
}  // namespace morvex
