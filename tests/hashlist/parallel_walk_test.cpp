// The walk with its levels read ahead on worker threads: the same list, the
// same front calls, the same leftovers and the same error at the same point
// as the walk that reads each level itself, whatever the thread count and the
// shape of the tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/path_utils.h"
#include "hashlist/file_filter.h"
#include "tests/support/recording_front.h"
#include "tests/support/sandbox.h"

namespace morvex {
namespace {

using morvex::testing::RecordingFront;

constexpr unsigned kThreadCounts[] = {2, 3, 8};

// Everything a walk shows the outside, in order.
struct WalkResult {
  std::vector<std::string> list;
  std::vector<std::pair<std::string, int32_t>> notes;
  std::vector<std::string> leftovers;
  std::string error;  // what the walk raised, "" when it ended normally
  bool stopped = false;
  bool operator==(const WalkResult&) const = default;
};

void PrintTo(const WalkResult& r, std::ostream* os) {
  // Enough to see where two walks part, not a whole tree.
  *os << "error \"" << r.error << "\", " << r.list.size() << " listed:";
  for (size_t k = 0; k < r.list.size() && k < 12; ++k) *os << " " << r.list[k];
  *os << "; notes:";
  for (const auto& [text, flags] : r.notes) *os << " [" << text << "]";
  *os << "; leftovers:";
  for (const auto& name : r.leftovers) *os << " " << name;
}

// A lister that can make a level disappear or fail just before it is read,
// from whichever thread reads it, and reject directories its own way.
template <class Base>
class SeamLister : public Base {
 public:
  std::function<void(const std::string& relDir)> beforeRead;
  std::function<bool(const std::string& name)> rejectDir;

 protected:
  bool ReadLevel(const std::string& dir, const std::string& relDir,
                 std::vector<DirEntry>& entries) override {
    if (beforeRead) beforeRead(relDir);
    return Base::ReadLevel(dir, relDir, entries);
  }
  bool MatchEntry() override {
    if (rejectDir && this->EntryIsDirectory() && rejectDir(this->EntryName())) return false;
    return Base::MatchEntry();
  }
};

struct WalkSetup {
  bool csv = false;
  bool stats = false;  // names walk: look entries up anyway
  bool full = false;   // full names instead of relative ones
  bool skipUnreadable = false;
  int32_t maxCount = 2147483647;
  std::string exDir, exPath, inMask;
  std::function<void(const std::string& relDir)> beforeRead;
  std::function<bool(const std::string& name)> rejectDir;
};

template <class Base>
WalkResult RunWalk(const std::string& root, const WalkSetup& s, unsigned threads) {
  SeamLister<Base> lister;
  auto front = std::make_shared<RecordingFront>();
  WalkResult result;
  lister.Threads = threads;
  lister.SetOption(ListerOption::loRelative, !s.full);
  lister.WantStats = s.csv || s.stats;
  lister.SkipUnreadable = s.skipUnreadable;
  lister.MaxCount = s.maxCount;
  lister.ExDir = s.exDir;
  lister.ExPath = s.exPath;
  lister.InMask = s.inMask;
  lister.Front = front.get();
  lister.OnLeftover = [&](const std::string& path) { result.leftovers.push_back(path); };
  lister.beforeRead = s.beforeRead;
  lister.rejectDir = s.rejectDir;
  try {
    lister.Execute(root, false);
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  result.list = lister.List.Lines();
  result.notes = front->notes;
  result.stopped = lister.Stopped;
  return result;
}

WalkResult Walk(const std::string& root, const WalkSetup& s, unsigned threads) {
  return s.csv ? RunWalk<TCSVLister>(root, s, threads) : RunWalk<TFileLister>(root, s, threads);
}

class ParallelWalkTest : public morvex::testing::SandboxTest {
 public:
  // Deep: a chain of directories with a file at every level.
  void MakeDeep(const std::string& at, int depth) {
    std::string dir = at;
    for (int k = 0; k < depth; ++k) {
      Write(dir + "/f" + std::to_string(k) + ".txt", std::to_string(k));
      dir += "/d" + std::to_string(k % 3);
    }
  }
  // Wide: many files in one level and many small subdirectories beside them.
  void MakeWide(const std::string& at) {
    for (int k = 0; k < 300; ++k) Write(at + "/w" + std::to_string(k * 7919 % 1000), "x");
    for (int k = 0; k < 60; ++k)
      for (int j = 0; j < 3; ++j)
        Write(at + "/s" + std::to_string(k) + "/" + std::string(1, char('a' + j)), "yy");
  }
  // Empty directories, alone, nested, and beside files.
  void MakeEmpty(const std::string& at) {
    MakeDir(at + "/e1");
    MakeDir(at + "/e2/e3/e4");
    MakeDir(at + "/E5");
    Write(at + "/e2/after.txt", "z");
  }
  // Entries that are not files or cannot be looked up: a loop of links, a
  // dangling link, a pipe, a link to a directory, a link to a file, names
  // no list can hold, and a temporary a killed run left behind.
  void MakeSpecial(const std::string& at) {
    MakeDir(at + "/sp");
    const std::string sp = Path(at + "/sp/");
    ASSERT_EQ(::symlink("loop2", (sp + "loop1").c_str()), 0);
    ASSERT_EQ(::symlink("loop1", (sp + "loop2").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (sp + "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((sp + "pipe").c_str(), 0600), 0);
    Write(at + "/sp/target/t.txt", "t");
    ASSERT_EQ(::symlink("target", (sp + "dirlink").c_str()), 0);
    ASSERT_EQ(::symlink("target/t.txt", (sp + "filelink").c_str()), 0);
    Write(at + "/sp/bad\\name.txt", "b");
    Write(at + "/sp/bad\\dir/inner.txt", "b");
    Write(at + "/sp/.morvex-tmp-123456", "left");
    Write(at + "/sp/target/.morvex-tmp-654321", "left");
  }
};

// Every tree shape, every kind of walk: the threads change nothing anyone
// sees.
TEST_F(ParallelWalkTest, SameResultsForEveryShapeAndThreadCount) {
  struct Shape {
    const char* what;
    std::function<void(ParallelWalkTest&, const std::string&)> make;
  };
  const std::vector<Shape> shapes = {
      {"deep", [](ParallelWalkTest& t, const std::string& at) { t.MakeDeep(at, 60); }},
      {"wide", [](ParallelWalkTest& t, const std::string& at) { t.MakeWide(at); }},
      {"empty dirs", [](ParallelWalkTest& t, const std::string& at) { t.MakeEmpty(at); }},
      {"special entries", [](ParallelWalkTest& t, const std::string& at) { t.MakeSpecial(at); }},
      {"empty root", [](ParallelWalkTest& t, const std::string& at) { t.MakeDir(at); }},
      {"all of them",
       [](ParallelWalkTest& t, const std::string& at) {
         t.MakeDeep(at + "/deep", 25);
         t.MakeWide(at + "/wide");
         t.MakeEmpty(at + "/empty");
         t.MakeSpecial(at + "/special");
       }},
  };
  struct Setup {
    const char* what;
    WalkSetup setup;
  };
  std::vector<Setup> setups(6);
  setups[0] = {"names", {}};
  setups[1] = {"csv", {}};
  setups[1].setup.csv = true;
  setups[2] = {"names with lookups, full names", {}};
  setups[2].setup.stats = true;
  setups[2].setup.full = true;
  setups[3] = {"excluded directories and paths", {}};
  setups[3].setup.exDir = "d1;s1*;e3";
  setups[3].setup.exPath = "deep\\d0\\d1\\d2;s2?;*\\target";
  setups[3].setup.inMask = "*.txt;w*;?";
  setups[4] = {"stopped by the count", {}};
  setups[4].setup.maxCount = 57;
  setups[5] = {"directories rejected by the lister itself", {}};
  setups[5].setup.rejectDir = [](const std::string& name) {
    return name == "d2" || name.starts_with("s3");
  };
  int shapeNo = 0;
  for (const auto& shape : shapes) {
    const std::string at = "shape" + std::to_string(shapeNo++);
    shape.make(*this, at);
    for (const auto& s : setups) {
      const WalkResult serial = Walk(Path(at), s.setup, 1);
      for (const unsigned threads : kThreadCounts) {
        SCOPED_TRACE(std::string(shape.what) + ", " + s.what + ", threads " +
                     std::to_string(threads));
        EXPECT_EQ(Walk(Path(at), s.setup, threads), serial);
      }
    }
  }
  // The serial walk itself saw what the shapes hold: the comparison above
  // would pass for two walks that both list nothing.
  const WalkResult all = Walk(Path("shape5"), {}, 1);
  EXPECT_EQ(all.list.size(), 25u + 300u + 180u + 1u + 2u);
  EXPECT_EQ(all.leftovers.size(), 2u);
  EXPECT_EQ(all.notes.size(), 2u);  // the two names with "\"
}

// Directories that cannot be read, and directories that vanish after their
// parent was read: the same one is named, the same ones counted, the same
// error raised after the same entries, whichever thread read them first.
TEST_F(ParallelWalkTest, UnreadableAndVanishingDirectories) {
  MakeWide("w");
  MakeDeep("x-deep", 12);
  struct Case {
    const char* what;
    bool skipUnreadable;
    bool fault;               // the unreadable directories fail to read
    bool vanish;              // the vanishing ones are removed just before they are read
    const char* expectError;  // part of the error, "" for none
    size_t expectNotes;
  };
  const std::vector<Case> cases = {
      {"skipped and reported", true, true, false, "", 2},
      {"the first one in walk order ends the walk, after what came before it", false, true, false,
       "w/s33/", 0},
      {"vanished directories count as empty", false, false, true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<WalkResult> results;
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
      // A fresh copy per run: the vanishing directories go in every walk.
      const std::string at = Path("copy");
      std::filesystem::remove_all(at);
      MakeDir("copy");
      std::filesystem::copy(Path("w"), at + "/w", std::filesystem::copy_options::recursive);
      std::filesystem::copy(Path("x-deep"), at + "/x-deep",
                            std::filesystem::copy_options::recursive);
      if (c.fault) {
        SetDirectoryReadFault([at](const std::string& dir) {
          for (const char* bad : {"/w/s7/", "/w/s33/", "/x-deep/d0/d1/d2/", "/w/s59/"})
            if (dir == at + bad) return EACCES;
          return 0;
        });
      }
      WalkSetup s;  // names only: the copies' times differ
      s.skipUnreadable = c.skipUnreadable;
      if (c.vanish) {
        s.beforeRead = [at](const std::string& relDir) {
          for (const char* gone : {"w\\s12\\", "x-deep\\d0\\d1\\"})
            if (relDir == gone) std::filesystem::remove_all(at + "/" + ListNameToNative(relDir));
        };
      }
      results.push_back(Walk(at, s, threads));
      SetDirectoryReadFault(nullptr);
    }
    const WalkResult& serial = results[0];
    if (*c.expectError)
      EXPECT_NE(serial.error.find(c.expectError), std::string::npos) << serial.error;
    else
      EXPECT_EQ(serial.error, "");
    EXPECT_EQ(serial.notes.size(), c.expectNotes);
    EXPECT_FALSE(serial.list.empty());
    for (size_t k = 1; k < results.size(); ++k) EXPECT_EQ(results[k], serial) << "run " << k;
  }
}

// Whatever reading a level raises comes out of the walk where the walk
// reaches that level, after the same entries, even when a worker raised it
// long before.
TEST_F(ParallelWalkTest, RaisedWhileReadingComesAtItsPlace) {
  MakeWide("w");
  WalkSetup s;
  s.beforeRead = [](const std::string& relDir) {
    if (relDir == "w\\s41\\") throw std::runtime_error("cannot read s41");
  };
  const WalkResult serial = Walk(Path(""), s, 1);
  EXPECT_EQ(serial.error, "cannot read s41");
  EXPECT_FALSE(serial.list.empty());
  for (const unsigned threads : kThreadCounts) EXPECT_EQ(Walk(Path(""), s, threads), serial);
}

// The workers do read levels: the walking thread waits, inside its own read
// of the first subdirectory, until a worker has read another one. Without
// workers reading, this would never end; the results are those of the serial
// walk still.
TEST_F(ParallelWalkTest, WorkersReadAhead) {
  MakeWide("w");
  const std::thread::id walking = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable cv;
  int byWorkers = 0;
  WalkSetup s;
  s.csv = true;
  s.beforeRead = [&](const std::string& relDir) {
    std::unique_lock lock(mutex);
    if (std::this_thread::get_id() != walking) {
      ++byWorkers;
      cv.notify_all();
    } else if (relDir.starts_with("w\\s")) {
      cv.wait(lock, [&] { return byWorkers > 0; });
    }
  };
  const WalkResult parallel = Walk(Path(""), s, 3);
  EXPECT_GT(byWorkers, 0);
  s.beforeRead = nullptr;
  EXPECT_EQ(parallel, Walk(Path(""), s, 1));
}

// While a worker reads the level the walk needs next, the walking thread
// reads levels further on instead of sleeping: here the first level below
// "a" that the one worker reads is held until the walking thread has read a
// later one there, which in its own order it could only reach after taking
// the held level. The levels below "a" are queued together and taken in the
// walk's order, so when the worker takes one every later one is still
// waiting; the last of them is not held, since nothing below "a" comes after
// it. Without that help this would never end; the results are those of the
// serial walk still.
TEST_F(ParallelWalkTest, WalkReadsAheadWhileWaiting) {
  MakeWide("a");
  MakeWide("b");
  const std::thread::id walking = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable cv;
  std::string held;  // the name of the held level below "a"
  bool walkReadLater = false;
  // "a\s12\" -> "s12": the levels below "a" hold no subdirectories.
  const auto nameBelowA = [](const std::string& relDir) {
    return relDir.starts_with("a\\s") ? relDir.substr(2, relDir.size() - 3) : std::string();
  };
  const std::string last = "s9";  // s0 s1 s10 ... s59 s6 s7 s8 s9
  WalkSetup s;
  s.beforeRead = [&](const std::string& relDir) {
    const std::string name = nameBelowA(relDir);
    if (name.empty()) return;
    std::unique_lock lock(mutex);
    if (std::this_thread::get_id() == walking) {
      if (!held.empty() && held < name) {
        walkReadLater = true;
        cv.notify_all();
      }
    } else if (held.empty() && name != last) {
      held = name;
      cv.wait(lock, [&] { return walkReadLater; });
    }
  };
  const WalkResult parallel = Walk(Path(""), s, 2);
  s.beforeRead = nullptr;
  EXPECT_EQ(parallel, Walk(Path(""), s, 1));
}

}  // namespace
}  // namespace morvex
