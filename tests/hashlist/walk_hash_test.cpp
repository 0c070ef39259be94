// Hashing the files while the walk goes on: the same lines, the same front
// calls in the same order and the same errors as the walk's list handed to
// the builder afterwards, whatever the thread count, the shape of the tree
// and the pace of the walk; no thread outlives the call.
#include "hashlist/walk_hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/errors.h"
#include "hashlist/file_filter.h"
#include "hashlist/list_builder.h"
#include "hashlist/list_formats.h"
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

struct Outcome {
  std::vector<std::string> lines;
  std::vector<RecordingFront::Call> calls;
  std::string error;  // what was raised, empty when nothing
  bool operator==(const Outcome&) const = default;
};

// The reference: the walk's list first, then the builder over it on the
// calling thread alone.
Outcome TwoStep(TFileLister& lister, const std::string& dir, DigestKind kind,
                const OpenReaderFn& open) {
  Outcome out;
  RecordingFront front;
  lister.Front = &front;
  try {
    lister.Execute(dir, false);
    StringList names = std::move(lister.List);
    HashOptions options;
    options.threads = 1;
    options.open = open;
    if (kind == DigestKind::kMD5)
      BuildMD5Lines(dir, names, &front, options);
    else
      BuildSFVLines(dir, names, &front, options);
    out.lines = names.Lines();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  out.calls = front.calls;
  return out;
}

Outcome WhileWalking(TFileLister& lister, const std::string& dir, DigestKind kind,
                     const HashOptions& options) {
  Outcome out;
  RecordingFront front;
  lister.Front = &front;
  try {
    out.lines = WalkAndHash(lister, dir, kind, &front, options).Lines();
    EXPECT_EQ(lister.List.Count(), 0);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  EXPECT_FALSE(lister.OnFile) << "the lister keeps the hasher's hook";
  out.calls = front.calls;
  return out;
}

// A walk for a list: relative names, as the filter sets it.
class ListLister : public TFileLister {
 public:
  ListLister() { SetOption(ListerOption::loRelative, true); }
};

// A lister whose walk can be held up at one directory, and can fail to read
// another as an unreadable directory would.
class ControlledLister : public TFileLister {
 public:
  ControlledLister() { SetOption(ListerOption::loRelative, true); }
  std::function<void(const std::string& relDir)> atLevel;
  std::string failing;  // relDir that cannot be read

 protected:
  bool ReadLevel(const std::string& dir, const std::string& relDir,
                 std::vector<DirEntry>& entries) override {
    if (atLevel) atLevel(relDir);
    if (!failing.empty() && relDir == failing) {
      errno = EIO;
      return false;
    }
    return TFileLister::ReadLevel(dir, relDir, entries);
  }
};

class WalkHashTest : public morvex::testing::SandboxTest {
 protected:
  // Small files in directories of several sizes, a few spanning several
  // read blocks, a chain of many levels, empty directories (alone and
  // holding only empty ones), entries that are no file, and a name the walk
  // reports and leaves out.
  void SetUp() override {
    SandboxTest::SetUp();
    std::mt19937 rng(11);
    auto data = [&](size_t size) {
      std::string d(size, '\0');
      for (auto& c : d) c = static_cast<char>(rng());
      return d;
    };
    Write("a", data(10));
    Write("empty", "");
    for (int i = 0; i < 90; ++i) {
      const size_t size = i % 29 == 3 ? 2 * kHashReadSize + 17 : rng() % 5000;
      Write("many/f" + std::to_string(i), data(size));
    }
    std::string deep;
    for (int level = 0; level < 12; ++level) {
      deep += "l" + std::to_string(level) + "/";
      if (level % 3 == 0) Write(deep + "g", data(rng() % 300));
      if (level % 4 == 1) MakeDir(deep + "hollow");
    }
    Write(deep + "bottom", data(4096));
    MakeDir("void/inner/innermost");
    MakeDir("void2");
    ASSERT_EQ(::mkfifo(Path("many/pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(Path("gone").c_str(), Path("many/dangling").c_str()), 0);
    Write("many/bad\\name", "x");
    for (int i = 0; i < 20; ++i) Write("zz/t" + std::to_string(i), data(rng() % 2000));
  }
};

TEST_F(WalkHashTest, EveryThreadCountGivesTheLinesCallsAndErrorsOfTheTwoStepBuild) {
  // Openers: the plain one (MD5 in lanes), one that finds some files gone
  // after the walk, and one whose failure must surface at its file.
  const OpenReaderFn vanishing = [](const std::string& path) -> std::unique_ptr<ByteReader> {
    if (path.ends_with("7") || path.ends_with("/a")) return nullptr;
    return OpenTracked(path);
  };
  const OpenReaderFn failing = [](const std::string& path) -> std::unique_ptr<ByteReader> {
    if (path.ends_with("/many/f41")) throw std::runtime_error("cannot hash f41");
    return OpenTracked(path);
  };
  struct Case {
    const char* label;
    const OpenReaderFn* open;  // null: the builder's own
    unsigned walkThreads;
  };
  const Case cases[] = {{"plain", nullptr, 1},
                        {"plain, walk ahead", nullptr, 4},
                        {"vanishing", &vanishing, 2},
                        {"failing", &failing, 1},
                        {"failing, walk ahead", &failing, 3}};
  for (const Case& c : cases) {
    for (const DigestKind kind : {DigestKind::kMD5, DigestKind::kCRC32}) {
      const OpenReaderFn open = c.open ? *c.open : OpenReaderFn();
      ListLister reference;
      reference.Threads = c.walkThreads;
      const Outcome expected = TwoStep(reference, Root(), kind, open);
      if (c.open == &failing) {
        EXPECT_EQ(expected.error, "cannot hash f41");
      } else {
        // The oracle itself listed the tree: every regular file but the
        // badly named one.
        EXPECT_EQ(expected.error, "");
        EXPECT_GT(expected.lines.size(), 100u);
      }
      for (const unsigned threads : {1u, 2u, 3u, 8u, 16u}) {
        SCOPED_TRACE(std::string(c.label) + (kind == DigestKind::kMD5 ? ", MD5" : ", SFV") +
                     ", threads " + std::to_string(threads));
        ListLister lister;
        lister.Threads = c.walkThreads;
        HashOptions options;
        options.threads = threads;
        options.open = open;
        const Outcome got = WhileWalking(lister, Root(), kind, options);
        EXPECT_EQ(got.lines, expected.lines);
        EXPECT_EQ(got.error, expected.error);
        EXPECT_TRUE(got.calls == expected.calls);
        EXPECT_EQ(LiveTrackedThreads(), 0);
      }
    }
  }
}

TEST_F(WalkHashTest, FilesAreHashedWhileTheWalkIsHeldUpAndAFailedLevelStopsIt) {
  // The walk waits at its last directory until a file has been hashed: it
  // can only go on if hashing started while it was still walking. More than
  // a group of files lies before it, so they have been handed over.
  std::mutex mutex;
  std::condition_variable opened;
  int opens = 0;
  const OpenReaderFn counting = [&](const std::string& path) {
    {
      std::lock_guard lock(mutex);
      ++opens;
    }
    opened.notify_all();
    return OpenTracked(path);
  };
  static_assert(kWalkHashGroup < 90, "the tree has more files than a group before zz");
  for (const unsigned threads : {2u, 5u}) {
    SCOPED_TRACE(threads);
    bool heldUp = false;
    bool hashedMeanwhile = false;
    ControlledLister lister;
    lister.Threads = 1;
    lister.atLevel = [&](const std::string& relDir) {
      if (relDir != "zz\\") return;
      heldUp = true;
      std::unique_lock lock(mutex);
      // Generous, only so that a failure ends instead of hanging.
      hashedMeanwhile = opened.wait_for(lock, std::chrono::seconds(60), [&] { return opens > 0; });
    };
    HashOptions options;
    options.threads = threads;
    options.open = counting;
    const Outcome got = WhileWalking(lister, Root(), DigestKind::kMD5, options);
    EXPECT_TRUE(heldUp);
    EXPECT_TRUE(hashedMeanwhile);
    ListLister reference;
    reference.Threads = 1;
    EXPECT_GT(got.lines.size(), 100u);
    EXPECT_TRUE(got == TwoStep(reference, Root(), DigestKind::kMD5, options.open));
    EXPECT_EQ(LiveTrackedThreads(), 0);
  }

  // A directory that cannot be read ends a master's walk: the error is the
  // two-step build's, with no file reported, however much was hashed.
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE("failing level, threads " + std::to_string(threads));
    ControlledLister lister;
    lister.failing = "zz\\";
    HashOptions options;
    options.threads = threads;
    options.open = OpenTracked;
    const Outcome got = WhileWalking(lister, Root(), DigestKind::kMD5, options);
    ControlledLister reference;
    reference.failing = "zz\\";
    const Outcome expected = TwoStep(reference, Root(), DigestKind::kMD5, options.open);
    EXPECT_NE(expected.error.find("zz"), std::string::npos);
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(LiveTrackedThreads(), 0);
  }
}

TEST_F(WalkHashTest, CancellingInTheWalkOrAtAFileJoinsEveryThread) {
  // In the walk: the front cancels at the report of the badly named file,
  // while the files before it are being hashed.
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    ListLister lister;
    RecordingFront front;
    front.abortOnFlags = nfError;
    lister.Front = &front;
    HashOptions options;
    options.threads = threads;
    options.open = OpenTracked;
    EXPECT_THROW((void)WalkAndHash(lister, Root(), DigestKind::kMD5, &front, options), EAbort);
    EXPECT_TRUE(front.progress.empty());
    EXPECT_EQ(LiveTrackedThreads(), 0);
  }

  // At a file: the front cancels at many/f1 while a thread is inside the
  // endless many/f2. The walk waits at its last directory until that file
  // is open, so a hashing thread has it, not the caller.
  std::atomic<int> reads{0};
  std::mutex mutex;
  std::condition_variable changed;
  bool endlessOpened = false;
  auto waitForEndless = [&] {
    std::unique_lock lock(mutex);
    // Generous, only so that a failure ends instead of hanging.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return endlessOpened; }));
  };
  HashOptions options;
  options.threads = 3;
  options.open = [&](const std::string& path) -> std::unique_ptr<ByteReader> {
    if (path.ends_with("/many/f2")) {
      TrackThisThread();
      {
        std::lock_guard lock(mutex);
        endlessOpened = true;
      }
      changed.notify_all();
      return std::make_unique<EndlessReader>(reads);
    }
    return OpenTracked(path);
  };
  ControlledLister lister;
  lister.Threads = 1;
  lister.atLevel = [&](const std::string& relDir) {
    if (relDir == "zz\\") waitForEndless();
  };
  RecordingFront front;
  front.onNotify = [&](const std::string& text, int32_t flags) {
    if (flags == nfFileProgress && text.ends_with("/many/f1")) throw EAbort();
  };
  lister.Front = &front;
  EXPECT_THROW((void)WalkAndHash(lister, Root(), DigestKind::kMD5, &front, options), EAbort);
  EXPECT_EQ(LiveTrackedThreads(), 0);
  EXPECT_LT(reads.load(), EndlessReader::kMostReads);
}

// A walk too short for the hand-overs to start the threads: every file may
// be large, so they are shared out one each over all the threads the build
// may use, not left to the one the only hand-over started. Each opener waits
// until four threads have opened a file, which only happens if they exist.
class WalkHashShortTest : public morvex::testing::SandboxTest {};

TEST_F(WalkHashShortTest, AShortWalkSharesItsFilesOverEveryThread) {
  for (int i = 0; i < 8; ++i) Write("f" + std::to_string(i), std::string(100 + i, 'x'));
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::thread::id> openers;
  bool allMet = true;
  HashOptions options;
  options.threads = 4;
  options.open = [&](const std::string& path) {
    std::unique_lock lock(mutex);
    openers.insert(std::this_thread::get_id());
    changed.notify_all();
    // Generous, only so that a failure ends instead of hanging.
    if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return openers.size() >= 4; }))
      allMet = false;
    lock.unlock();
    return OpenTracked(path);
  };
  ListLister lister;
  RecordingFront front;
  lister.Front = &front;
  const StringList lines = WalkAndHash(lister, Root(), DigestKind::kMD5, &front, options);
  EXPECT_EQ(lines.Count(), 8);
  EXPECT_TRUE(allMet) << openers.size() << " threads opened the files";
  EXPECT_EQ(LiveTrackedThreads(), 0);
}

TEST_F(WalkHashTest, TheFilterBuildsTheSameListAsItsWalkAndTheBuilder) {
  TFileFilter filter;
  filter.Dir = Root();
  filter.ExDir = "l4";
  filter.ExMask = "*3";
  for (const TListType type : {ltMD5, ltSFV}) {
    SCOPED_TRACE(type);
    StringList names = filter.ListFiles();
    ASSERT_GT(names.Count(), 50);
    for (const std::string& name : names.Lines()) {
      EXPECT_EQ(name.find("l4"), std::string::npos) << name;
      EXPECT_FALSE(name.ends_with("3")) << name;
    }
    if (type == ltSFV)
      BuildSFVLines(filter.Dir, names, nullptr);
    else
      BuildMD5Lines(filter.Dir, names, nullptr);
    EXPECT_EQ(filter.BuildListLines(type).Lines(), names.Lines());
  }
}

TEST_F(WalkHashTest, ASinkGetsEveryLineOfTheListOnceAndInItsOrder) {
  TFileFilter filter;
  filter.Dir = Root();
  filter.ExMask = "*7";
  for (const TListType type : {ltMD5, ltSFV, ltCSV}) {
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::to_string(type) + " on " + std::to_string(threads) + " threads");
      HashOptions options;
      options.threads = threads;
      std::vector<std::string> sunk;
      const StringList lines = filter.BuildListLines(
          type, options, [&sunk](std::string_view line) { sunk.emplace_back(line); });
      ASSERT_GT(lines.Count(), 50);
      EXPECT_EQ(sunk, lines.Lines());
      EXPECT_EQ(lines.Lines(), filter.BuildListLines(type, options).Lines());
      if (type == ltSFV) {
        EXPECT_EQ(sunk.front(), kSFVUnitHeader);
      }
    }
  }
}

}  // namespace
}  // namespace morvex
