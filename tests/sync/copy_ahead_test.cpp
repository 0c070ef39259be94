// Copies made ahead on worker threads: the engine with workers leaves the
// same target tree, makes the same front calls in the same order and ends
// with the same result as with every copy made at its turn, through errors in
// each error mode, cancels and changes that cannot be made ahead.
#include "sync/copy_ahead.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "front/change_report.h"
#include "hashlist/list_formats.h"
#include "hashlist/md5.h"
#include "platform/file_ops.h"
#include "sync/hash_sync.h"
#include "tests/sync/sync_fixture.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using testing::SyncFixture;

// Everything a run leaves and says.
struct Outcome {
  // relative path -> kind, mode, last-write time and content
  std::map<std::string, std::string> tree;
  std::vector<std::pair<std::string, int32_t>> notes;
  std::vector<std::pair<int32_t, int32_t>> progress;
  std::string raised;  // what the run raised, "" when it ended normally
  int failed = 0;
  std::string delList;
  // Copy attempts, less the one repeated after each directory made at a
  // turn: with workers, a directory may be made ahead with the addition
  // placed in it, which its turn then only keeps.
  int faultedCopies = 0;
  // "op name size result" of every change record, and the announced total
  std::vector<std::string> records;
  int64_t plannedBytes = -2;
};

// A recording front that also takes the change records, as the console
// front does: the sizes it is told come from the lists and the copies.
class ReportingFront : public testing::RecordingFront, public IChangeReport {
 public:
  void ChangesStarting(int32_t, int64_t bytes) override { plannedBytes = bytes; }
  void ChangeFinished(const ChangeRecord& change) override {
    records.push_back(std::to_string(change.op) + " " + change.name + " " +
                      std::to_string(change.size) + " " +
                      std::to_string(static_cast<int>(change.result)));
    if (change.result == ChangeResult::kDone && change.op != foDelete) done.push_back(change);
  }
  void RunFinished(const RunSummary&) override {}

  std::vector<std::string> records;
  std::vector<ChangeRecord> done;
  int64_t plannedBytes = -2;
};

// "" when equal, else the first entry that differs, readable.
template <typename T>
std::string FirstDifference(const std::vector<T>& actual, const std::vector<T>& expected) {
  const auto show = [](const T& item) -> std::string {
    if constexpr (std::is_same_v<T, std::string>) {
      return item;
    } else if constexpr (std::is_same_v<T, std::pair<std::string, int32_t>>) {
      return item.first + " (" + std::to_string(item.second) + ")";
    } else {
      return std::to_string(item.first) + "/" + std::to_string(item.second);
    }
  };
  for (size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
    if (i < actual.size() && i < expected.size() && actual[i] == expected[i]) continue;
    return "at " + std::to_string(i) + ": " + (i < actual.size() ? show(actual[i]) : "nothing") +
           " where " + (i < expected.size() ? show(expected[i]) : "nothing");
  }
  return "";
}

class CopyAheadTest : public SyncFixture {
 protected:
  std::map<std::string, std::string> Snapshot(const std::string& rel) const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(Path(rel))) {
      struct stat st;
      EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
      const std::string name = fs::relative(entry.path(), Path(rel)).string();
      std::string line = std::to_string(st.st_mode) + " ";
      if (S_ISREG(st.st_mode)) {
        // The descriptor and the own list are written when the run ends;
        // every copy has the master's time.
        if (name != "App.ini" && name != "FileList.md5" && name != "FileList.csv")
          line += std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        line += " " + testing::ReadFile(entry.path().string());
      }
      out[name] = line;
    }
    return out;
  }

  // A master of many small files in several directories, one large file, a
  // read-only and an executable file; a target with files to replace and
  // delete, and a directory where an addition's file belongs.
  void MakeTrees() {
    fs::remove_all(Path("m"));
    fs::remove_all(Path("t"));
    for (int i = 0; i < 240; ++i) {
      const std::string name = "m/d" + std::to_string(i % 3) + "/s" + std::to_string(i / 60) +
                               "/f" + std::to_string(i) + ".txt";
      Write(name, std::string(static_cast<size_t>(i * 13 % 3000), static_cast<char>('a' + i % 26)));
    }
    Write("m/big.bin", std::string((1 << 20) + 4096, 'B'));
    chmod(Write("m/ro.txt", "read only").c_str(), 0444);
    chmod(Write("m/d0/run.sh", "#!/bin/sh\n").c_str(), 0755);
    Write("t/d1/s1/f61.txt", "older content");
    Write("t/d2/s2/f125.txt", "older content");
    Write("t/gone.txt", "delete me");
    fs::create_directories(Path("t/d0/s3/f180.txt/inside"));
    // The trees of every run look the same, times included.
    for (const char* root : {"m", "t"})
      for (const auto& entry : fs::recursive_directory_iterator(Path(root)))
        if (entry.is_regular_file())
          fs::last_write_time(entry.path(), fs::file_time_type(std::chrono::hours(1)));
  }

  Outcome Run(const std::string& settings, unsigned threads, int abortAt, bool fault) {
    MakeTrees();
    Write("t/App.ini", "[source]\r\nmaster=" + Path("m") + "\r\n" + settings);
    auto reporting = std::make_shared<ReportingFront>();
    front_ = reporting;
    sync_ = std::make_unique<THashSync>(front_);
    sync_->LoadDescriptor(Path("t/App.ini"));
    THashSync& sync = *sync_;
    sync.SetCopyThreads(threads);
    front_->abortAtProgressCall = abortAt;
    FaultyFileOps faulty;
    if (fault) faulty.Fail(FileOp::Copy, "/t/d1/s2/f121.txt", EBUSY, 1);
    Outcome out;
    {
      ScopedFileOps guard(faulty);
      try {
        sync.Sync();
      } catch (const EAbort&) {
        out.raised = "abort";
      } catch (const std::exception& e) {
        out.raised = e.what();
      }
      out.faultedCopies = faulty.Calls(FileOp::Copy) - faulty.Calls(FileOp::MakeDirs);
    }
    out.tree = Snapshot("t");
    out.notes = front_->notes;
    out.progress = front_->progress;
    out.failed = sync.FailedCount();
    out.delList = sync.DelList();
    out.records = reporting->records;
    out.plannedBytes = reporting->plannedBytes;
    // What a record says arrived is what the target holds.
    for (const ChangeRecord& change : reporting->done) {
      std::string name = change.name;
      std::replace(name.begin(), name.end(), '\\', '/');
      std::error_code error;
      const auto size = fs::file_size(Path("t/" + name), error);
      EXPECT_FALSE(error) << name;
      if (!error) {
        EXPECT_EQ(change.size, static_cast<int64_t>(size)) << name;
      }
    }
    // Gone before the next run's trees are made: it saves its descriptor.
    sync_.reset();
    return out;
  }
};

TEST_F(CopyAheadTest, WorkersChangeNothingThatTheChangesInTurnWouldNot) {
  struct Case {
    const char* what;
    const char* settings;
    int abortAt;  // Progress call that cancels (1-based); 0: none
    bool fault;   // the first copy onto one file fails
  };
  static constexpr std::array kCases = {
      Case{"clean, error mode 0", "list=FileList.md5\r\nerror=0\r\n", 0, false},
      Case{"clean, CSV list", "list=FileList.csv\r\nerror=0\r\n", 0, false},
      Case{"clean, no list file", "error=0\r\n", 0, false},
      Case{"a failing copy, error mode 0", "list=FileList.md5\r\nerror=0\r\n", 0, true},
      Case{"a failing copy, CSV list", "list=FileList.csv\r\nerror=0\r\n", 0, true},
      Case{"a failing copy stops, error mode 1", "list=FileList.md5\r\nerror=1\r\n", 0, true},
      Case{"a failing copy moved aside, error mode 2", "list=FileList.md5\r\n", 0, true},
      Case{"the directory in the way, error mode 2", "list=FileList.md5\r\n", 0, false},
      Case{"cancelled half-way", "list=FileList.md5\r\nerror=0\r\n", 120, false},
      Case{"cancelled at the first change", "list=FileList.md5\r\nerror=0\r\n", 1, false},
  };
  std::map<std::string, Outcome> serials;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Outcome& serial = serials[c.what] = Run(c.settings, 1, c.abortAt, c.fault);
    // A run that did nothing cannot pass for one that did the same.
    EXPECT_GT(serial.tree.size(), 10u);
    if (c.abortAt == 0) {
      // Every file to copy has a known size, so the total is known.
      EXPECT_GT(serial.records.size(), 50u);
      EXPECT_GT(serial.plannedBytes, 0);
    }
    for (unsigned threads : {2u, 8u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const Outcome ahead = Run(c.settings, threads, c.abortAt, c.fault);
      EXPECT_EQ(ahead.tree, serial.tree);
      EXPECT_EQ(FirstDifference(ahead.notes, serial.notes), "");
      EXPECT_EQ(FirstDifference(ahead.progress, serial.progress), "");
      EXPECT_EQ(ahead.raised, serial.raised);
      EXPECT_EQ(ahead.failed, serial.failed);
      EXPECT_EQ(ahead.delList, serial.delList);
      EXPECT_EQ(ahead.faultedCopies, serial.faultedCopies);
      EXPECT_EQ(FirstDifference(ahead.records, serial.records), "");
      EXPECT_EQ(ahead.plannedBytes, serial.plannedBytes);
    }
  }
  // The sizes a CSV list gives are those a look at the files gives.
  for (const auto& [same, as] :
       {std::pair{"clean, CSV list", "clean, error mode 0"},
        std::pair{"clean, no list file", "clean, error mode 0"},
        std::pair{"a failing copy, CSV list", "a failing copy, error mode 0"}}) {
    SCOPED_TRACE(same);
    EXPECT_EQ(FirstDifference(serials[same].records, serials[as].records), "");
    EXPECT_EQ(serials[same].plannedBytes, serials[as].plannedBytes);
  }
}

// A copy made ahead is given its permission bits when it is made: the
// umask must not take any of them, for an addition placed ahead as for a
// replacement put in place at its turn, nor may the bits a file cannot get
// at creation be lost.
TEST_F(CopyAheadTest, CopiesMadeAheadKeepTheMastersModeWhateverTheUmask) {
  static constexpr std::array<mode_t, 10> kModes = {0644, 0664, 0666, 0600, 0444,
                                                    0400, 0755, 0777, 0750, 02755};
  const mode_t saved = ::umask(022);
  struct RestoreUmask {
    mode_t saved;
    ~RestoreUmask() { ::umask(saved); }
  } restore{saved};
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::remove_all(Path("m"));
    fs::remove_all(Path("t"));
    std::map<std::string, mode_t> wanted;
    for (size_t i = 0; i < kModes.size(); ++i) {
      for (const char* dir : {"new/", "old/"}) {
        const std::string name = std::string(dir) + "f" + std::to_string(i) + ".txt";
        ASSERT_EQ(::chmod(Write("m/" + name, "content " + name).c_str(), kModes[i]), 0);
        wanted[name] = kModes[i];
      }
      // Replaced: a target file of another mode and content is there.
      ASSERT_EQ(::chmod(Write("t/old/f" + std::to_string(i) + ".txt", "old").c_str(), 0600), 0);
    }
    ::umask(mask);
    THashSync& sync = Open("error=0\r\n");
    sync.SetCopyThreads(4);
    sync.Sync();
    ::umask(022);
    EXPECT_EQ(sync.FailedCount(), 0);
    for (const auto& [name, mode] : wanted) {
      struct stat st {};
      ASSERT_EQ(::lstat(Path("t/" + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 07777, mode) << name;
      EXPECT_EQ(testing::ReadFile(Path("t/" + name)), "content " + name);
    }
    sync_.reset();
  }
}

TEST_F(CopyAheadTest, CopiesMadeAheadStayOutOfTheTreeUntilTheirTurn) {
  Write("m/a.txt", "A");
  Write("m/sub/b.txt", "BB");
  Write("m/big.bin", std::string((1 << 20) + 1, 'x'));
  Write("m/c.txt", "C");
  Write("t/old.txt", "old");
  const ChangeList changes = {{"a.txt", foAdd},       {"old.txt", foDelete}, {"sub\\b.txt", foAdd},
                              {"missing.txt", foAdd}, {"big.bin", foAdd},    {"c.txt", foChange}};
  struct Expect {
    bool ahead;
  };
  // Made ahead: the small files that can be read. At their turn: the
  // deletion, the missing source, the file above 1 MiB.
  const std::array kExpect = {Expect{true},  Expect{false}, Expect{true},
                              Expect{false}, Expect{false}, Expect{true}};
  for (unsigned threads : {2u, 8u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const std::map<std::string, std::string> before = Snapshot("t");
    {
      CopiesAhead ahead(changes, Path("m/"), Path("t/"), nullptr, threads);
      ASSERT_GT(ahead.WorkerCount(), 0u);
      PreparedCopy* last = nullptr;
      for (size_t i = 0; i < changes.size(); ++i) {
        last = ahead.Take(i);
        EXPECT_EQ(last != nullptr, kExpect[i].ahead) << changes[i].name;
        EXPECT_EQ(Snapshot("t"), before) << changes[i].name;
      }
      // The last one put in place, as the engine does at its turn.
      ASSERT_NE(last, nullptr);
      WritePlan plan;
      EXPECT_EQ(CurrentFileOps().CommitCopy(*last, TreePath(Path("t/"), "c.txt"), plan), 0);
      EXPECT_FALSE(last->Ready());
    }
    // The others vanish with the object; nothing is left in the tree.
    std::map<std::string, std::string> after = before;
    after["c.txt"] = Snapshot("t").at("c.txt");
    EXPECT_EQ(Snapshot("t"), after);
    EXPECT_EQ(Read("t/c.txt"), "C");
    fs::remove(Path("t/c.txt"));
  }
}

TEST_F(CopyAheadTest, ACopyThatDoesNotMatchTheListIsLeftForItsTurn) {
  Write("m/good.txt", "as listed");
  Write("m/bad.txt", "not as listed");
  TMD5List list;
  list.ParseText(MD5OfString("as listed") + " *good.txt\r\n" + MD5OfString("something else") +
                 " *bad.txt\r\n");
  const ChangeList changes = {{"good.txt", foAdd}, {"bad.txt", foAdd}};
  CopiesAhead ahead(changes, Path("m/"), Path("t/"), &list, 2);
  ASSERT_GT(ahead.WorkerCount(), 0u);
  EXPECT_NE(ahead.Take(0), nullptr);
  EXPECT_EQ(ahead.Take(1), nullptr);
}

TEST_F(CopyAheadTest, AnAdditionPlacedAheadIsTakenBackUnlessItsTurnKeepsIt) {
  Write("m/keep.txt", "K");
  Write("m/n/deep/b.txt", "B");
  Write("m/x.txt", "X");
  Write("m/n/a.txt", "A");
  // The first needs no directory; the second is the first change in "n":
  // both are placed ahead whatever the workers' timing.
  const ChangeList changes = {
      {"keep.txt", foAdd}, {"n\\deep\\b.txt", foAdd}, {"x.txt", foAdd}, {"n\\a.txt", foAdd}};
  struct Case {
    const char* what;
    const char* foreign;            // written over or beside the placed file; null: none
    std::vector<std::string> left;  // what the tree holds afterwards
    bool removeFirst = false;       // the placed file is removed before `foreign` is made
  };
  const std::array kCases = {
      Case{"nothing else there", nullptr, {"keep.txt"}},
      Case{"its name now another file",
           "t/n/deep/b.txt",
           {"keep.txt", "n", "n/deep", "n/deep/b.txt"}},
      Case{"another file in a directory made for it",
           "t/n/other.txt",
           {"keep.txt", "n", "n/other.txt"}},
      Case{"its name removed and written anew",
           "t/n/deep/b.txt",
           {"keep.txt", "n", "n/deep", "n/deep/b.txt"},
           true},
  };
  for (unsigned threads : {2u, 8u}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      fs::remove_all(Path("t"));
      fs::create_directories(Path("t"));
      {
        CopiesAhead ahead(changes, Path("m/"), Path("t/"), nullptr, threads, false, true);
        ASSERT_GT(ahead.WorkerCount(), 0u);
        PreparedCopy* keep = ahead.Take(0);
        ASSERT_NE(keep, nullptr);
        ASSERT_TRUE(keep->Placed());
        EXPECT_EQ(Read("t/keep.txt"), "K");
        // Its turn keeps it where it is.
        WritePlan plan;
        plan.failIfExists = true;
        EXPECT_EQ(CurrentFileOps().CommitCopy(*keep, TreePath(Path("t/"), "keep.txt"), plan), 0);
        EXPECT_FALSE(keep->Placed());
        PreparedCopy* placed = ahead.Take(1);
        ASSERT_NE(placed, nullptr);
        ASSERT_TRUE(placed->Placed());
        EXPECT_EQ(Read("t/n/deep/b.txt"), "B");
        if (c.foreign != nullptr && c.removeFirst) {
          // The file system may give the new file the inode just freed.
          fs::remove(Path(c.foreign));
          Write(c.foreign, "someone else's");
        } else if (c.foreign != nullptr) {
          // Written beside and renamed over: a new file, not ours.
          Write("foreign.tmp", "someone else's");
          fs::rename(Path("foreign.tmp"), Path(c.foreign));
        }
        // The run stops here: the changes from this one on were not reached.
      }
      std::vector<std::string> left;
      for (const auto& entry : fs::recursive_directory_iterator(Path("t")))
        left.push_back(fs::relative(entry.path(), Path("t")).string());
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, c.left);
      EXPECT_EQ(Read("t/keep.txt"), "K");
      if (c.foreign != nullptr) {
        EXPECT_EQ(Read(c.foreign), "someone else's");
      }
    }
  }
}

// The workers run far ahead of the engine: copies that keep a descriptor
// until their turn (replacements) wait for room once many do, and additions
// placed ahead keep none, so that a long run stays far below the usual
// limit of 1,024 descriptors. Every copy is still made ahead, and the run
// ends: a copy waiting for room never holds up the one the engine waits for.
TEST_F(CopyAheadTest, ManyCopiesWaitingForTheirTurnKeepFewDescriptorsOpen) {
  constexpr int kEach = 800;
  ChangeList changes;
  for (int i = 0; i < kEach; ++i) {
    const std::string n = std::to_string(i);
    Write("m/r/f" + n, "new " + n);
    Write("t/r/f" + n, "old");
    Write("m/a/f" + n, "added " + n);
    changes.push_back({"r\\f" + n, foChange});
    changes.push_back({"a\\f" + n, foAdd});
  }
  const auto openDescriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  for (unsigned threads : {2u, 8u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    fs::remove_all(Path("t/a"));
    // There already: whether an addition finds a directory another one
    // makes depends on the workers' timing.
    fs::create_directories(Path("t/a"));
    const auto before = openDescriptors();
    auto most = before;
    {
      CopiesAhead ahead(changes, Path("m/"), Path("t/"), nullptr, threads, false, true);
      ASSERT_GT(ahead.WorkerCount(), 0u);
      for (size_t i = 0; i < changes.size(); ++i) {
        PreparedCopy* copy = ahead.Take(i);
        most = std::max(most, openDescriptors());
        ASSERT_NE(copy, nullptr) << changes[i].name;
        const bool addition = changes[i].op == foAdd;
        EXPECT_EQ(copy->Placed(), addition) << changes[i].name;
        std::string native = changes[i].name;
        std::replace(native.begin(), native.end(), '\\', '/');
        WritePlan plan;
        plan.failIfExists = addition;
        ASSERT_EQ(CurrentFileOps().CommitCopy(*copy, TreePath(Path("t/"), native), plan), 0)
            << native;
      }
    }
    EXPECT_LT(most - before, 640);
    EXPECT_EQ(Read("t/r/f0"), "new 0");
    EXPECT_EQ(Read("t/r/f" + std::to_string(kEach - 1)), "new " + std::to_string(kEach - 1));
    EXPECT_EQ(Read("t/a/f" + std::to_string(kEach / 2)), "added " + std::to_string(kEach / 2));
  }
}

TEST_F(CopyAheadTest, AnAdditionAnotherChangeCouldMeetIsLeftToItsTurn) {
  for (const char* name :
       {"foo.txt", "FOO.txt", "x\\y.txt", "a.txt.bak", "old.bak\\in.txt", "D\\a.txt", "d\\b.txt",
        "fine.txt", "sub\\new.txt", "taken.txt", "z.txt"}) {
    std::string native = name;
    std::replace(native.begin(), native.end(), '\\', '/');
    Write("m/" + native, name);
  }
  struct Case {
    const char* what;
    ChangeList changes;
    std::vector<bool> placed;  // per change: put in place ahead
  };
  const std::vector<Case> cases = {
      {"placed: a new name, the first change in a new directory",
       {{"fine.txt", foAdd}, {"sub\\new.txt", foAdd}},
       {true, true}},
      {"a deletion of the name in other letter case",
       {{"Foo.txt", foDelete}, {"foo.txt", foAdd}, {"z.txt", foAdd}},
       {false, false, true}},
      {"two spellings of one name", {{"FOO.txt", foAdd}, {"foo.txt", foAdd}}, {false, false}},
      {"a deleted file where its directory goes",
       {{"x", foDelete}, {"x\\y.txt", foAdd}, {"z.txt", foAdd}},
       {false, false, true}},
      {"a name that a target moved aside takes",
       {{"a.txt.bak", foAdd}, {"z.txt", foAdd}},
       {false, true}},
      {"a directory of that name", {{"old.bak\\in.txt", foAdd}, {"z.txt", foAdd}}, {false, true}},
      {"a directory spelt in two ways", {{"D\\a.txt", foAdd}, {"d\\b.txt", foAdd}}, {false, false}},
      {"a name the target has", {{"taken.txt", foAdd}, {"z.txt", foAdd}}, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Path("t"));
    Write("t/taken.txt", "the target's own");
    {
      CopiesAhead ahead(c.changes, Path("m/"), Path("t/"), nullptr, 2, false, true);
      ASSERT_GT(ahead.WorkerCount(), 0u);
      for (size_t i = 0; i < c.changes.size(); ++i) {
        SCOPED_TRACE(c.changes[i].name);
        PreparedCopy* copy = ahead.Take(i);
        if (c.changes[i].op == foDelete) {
          EXPECT_EQ(copy, nullptr);
          continue;
        }
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->Placed(), c.placed[i]);
        EXPECT_EQ(copy->Ready(), !c.placed[i]);
        std::string native = c.changes[i].name;
        std::replace(native.begin(), native.end(), '\\', '/');
        if (!c.placed[i] && native != "taken.txt") {
          EXPECT_FALSE(fs::exists(fs::symlink_status(Path("t/" + native))));
        }
      }
    }
    EXPECT_EQ(Read("t/taken.txt"), "the target's own");
  }
}

// The engine over a hand-made list whose addition finds its name taken, in
// each error mode: the same tree, notes and outcome with workers as
// without, and in the stopping mode nothing after the failure.
TEST_F(CopyAheadTest, ANameTakenAtTheFinalStepFailsAtItsTurn) {
  Write("m/a.txt", "A");
  Write("m/x.txt", "new x");
  Write("m/z.txt", "Z");
  Write("m/sub/w.txt", "W");
  for (const auto& entry : fs::recursive_directory_iterator(Path("m")))
    if (entry.is_regular_file())
      fs::last_write_time(entry.path(), fs::file_time_type(std::chrono::hours(1)));
  const auto run = [&](const char* mode, unsigned threads) {
    fs::remove_all(Path("t"));
    Write("t/x.txt", "the target's x");
    fs::last_write_time(Path("t/x.txt"), fs::file_time_type(std::chrono::hours(2)));
    THashSync& sync = Open(mode);
    sync.SetCopyThreads(threads);
    sync.PrepareSource();
    ChangeList changes = {
        {"a.txt", foAdd}, {"x.txt", foAdd}, {"z.txt", foAdd}, {"sub\\w.txt", foAdd}};
    Outcome out;
    try {
      (void)sync.ApplyChanges(&changes, 1);
    } catch (const std::exception& e) {
      out.raised = e.what();
    }
    out.tree = Snapshot("t");
    out.notes = front_->notes;
    out.failed = sync.FailedCount();
    sync_.reset();
    return out;
  };
  for (const char* mode : {"error=0\r\n", "error=1\r\n", "error=2\r\n"}) {
    SCOPED_TRACE(mode);
    const Outcome serial = run(mode, 1);
    if (std::string(mode) == "error=1\r\n") {
      EXPECT_NE(serial.raised, "");
      EXPECT_EQ(serial.tree.count("z.txt"), 0u);
      EXPECT_EQ(serial.tree.count("sub"), 0u);
    } else {
      EXPECT_EQ(serial.tree.count("sub/w.txt"), 1u);
    }
    for (unsigned threads : {2u, 8u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const Outcome ahead = run(mode, threads);
      EXPECT_EQ(ahead.tree, serial.tree);
      EXPECT_EQ(FirstDifference(ahead.notes, serial.notes), "");
      EXPECT_EQ(ahead.raised, serial.raised);
      EXPECT_EQ(ahead.failed, serial.failed);
    }
  }
}

}  // namespace
}  // namespace morvex
