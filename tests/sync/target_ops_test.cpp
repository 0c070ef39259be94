// Changes applied to the target: the error modes, ".bak" handling, ForceCopy,
// deletions, refused names and the running program file.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/file_ops.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "sync/hash_sync.h"
#ifndef _WIN32
#include "tests/support/process.h"
#endif
#include "tests/sync/sync_fixture.h"

namespace morvex {
namespace {

using testing::SyncFixture;

class TargetOpsTest : public SyncFixture {
 protected:
  std::string Failure(const std::string& name, int error) const {
    return Path("t/" + name) + ": " + SysErrorMessage(error);
  }
  std::string Line(char sign, const std::string& name, bool ok) const {
    std::string line = sign == '-' ? "-File: \"" + Path("t/" + name) + "\""
                                   : std::string(1, sign) + "File: \"" + Path("m/" + name) +
                                         "\" => \"" + Path("t/" + name) + "\"";
    return line + ". Result: " + (ok ? "1" : "0");
  }
};

TEST_F(TargetOpsTest, ErrorModesOnAFailingReplacement) {
  struct Case {
    const char* settings;
    int faultTimes;  // failures of copies onto k/b.txt; -1: every copy fails
    bool raises;
    const char* bContent;
    bool bakLeft;
    bool zCopied;
  };
  static constexpr std::array kCases = {
      Case{"error=0\r\n", -1, false, "B-old!", false, true},
      Case{"error=1\r\n", -1, true, "B-old!", false, false},
      Case{"error=7\r\n", -1, true, "B-old!", false, false},  // any other value acts as 1
      Case{"", 1, false, "B-new", true, true},                // 2: moved aside, copied again
      Case{"", -1, true, "B-old!", false, false},             // 2: the old file is put back
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.settings) + " faults " + std::to_string(c.faultTimes));
    std::filesystem::remove_all(Path("t"));
    std::filesystem::remove_all(Path("m"));
    Write("m/a.txt", "A");
    Write("m/k/b.txt", "B-new");
    Write("m/z.txt", "Z");
    Write("t/k/b.txt", "B-old!");
    THashSync& sync = Open(std::string("list=FileList.md5\r\n") + c.settings);
    FaultyFileOps faulty;
    faulty.Fail(FileOp::Copy, "/t/k/b.txt", EBUSY, c.faultTimes);
    ScopedFileOps guard(faulty);

    if (c.raises) {
      try {
        sync.Sync();
        ADD_FAILURE() << "no error";
      } catch (const EOSError& e) {
        EXPECT_EQ(e.Code(), EBUSY);
        EXPECT_EQ(std::string(e.what()), Failure("k/b.txt", EBUSY));
      }
    } else {
      EXPECT_NO_THROW(sync.Sync());
    }
    const bool ok = c.bakLeft;
    std::vector<std::string> lines = {Line('+', "a.txt", true), Line('*', "k/b.txt", ok)};
    if (c.zCopied) lines.push_back(Line('+', "z.txt", true));
    EXPECT_EQ(front_->With(nfProgress), lines);
    EXPECT_EQ(Read("t/a.txt"), "A");
    EXPECT_EQ(Read("t/k/b.txt"), c.bContent);
    EXPECT_EQ(Exists("t/z.txt"), c.zCopied);
    EXPECT_EQ(Exists("t/k/b.txt.bak"), c.bakLeft);
    EXPECT_EQ(sync.DelList(), c.bakLeft ? "k\\b.txt.bak" : "");
    // The master's list becomes the target's only after a clean run; after
    // any other the own list is gone, so the next run looks at the files.
    EXPECT_EQ(Exists("t/FileList.md5"), ok);
    EXPECT_EQ(Read("t/FileList.md5").find("a.txt") != std::string::npos, ok);
    if (!c.raises && !ok) {
      EXPECT_EQ(front_->With(nfError), std::vector<std::string>{Failure("k/b.txt", EBUSY)});
      EXPECT_EQ(sync.FailedCount(), 1);
      EXPECT_TRUE(front_->Saw("Синхронизация \"" + Path("m/") + "\" => \"" + Path("t/") +
                                  "\" завершена. Изменено 2 файлов.",
                              nfMessage));
    }
    if (!ok) {
      // Once the cause is gone, the next run completes what is left.
      faulty.Clear();
      Reopen().Sync();
      EXPECT_TRUE(front_->With(nfError).empty());
      EXPECT_EQ(sync_->FailedCount(), 0);
      EXPECT_EQ(Read("t/k/b.txt"), "B-new");
      EXPECT_EQ(Read("t/z.txt"), "Z");
      EXPECT_NE(Read("t/FileList.md5").find("z.txt"), std::string::npos);
    }
    if (c.bakLeft) {
      // Saved with the run; the next load deletes the set-aside file.
      EXPECT_NE(Read("t/App.ini").find("del=k\\b.txt.bak\r\n"), std::string::npos);
      Reopen();
      EXPECT_FALSE(Exists("t/k/b.txt.bak"));
      EXPECT_EQ(sync_->DelList(), "");
    }
  }
}

TEST_F(TargetOpsTest, AnOlderBakBlocksTheRetry) {
  Write("m/b.txt", "B-new");
  Write("t/b.txt", "B-old!");
  Write("t/b.txt.bak", "older");
  THashSync& sync = Open();
  FaultyFileOps faulty;
  faulty.Fail(FileOp::Copy, "/t/b.txt", EBUSY);
  ScopedFileOps guard(faulty);
  EXPECT_THROW(sync.Sync(), EOSError);
  EXPECT_EQ(Read("t/b.txt"), "B-old!");
  EXPECT_EQ(Read("t/b.txt.bak"), "older");
  EXPECT_EQ(sync.DelList(), "");
}

// Copies are flushed to the disk once, before the list that vouches for
// them is stored, and only by a run that changed something. Where the flush
// fails the list is kept back and the run counts as failed, so the next run
// compares the files instead of trusting a list they may not match.
TEST_F(TargetOpsTest, ListIsStoredOnlyOnceTheChangesAreFlushed) {
  Write("m/a.txt", "A");
  THashSync& sync = Open("list=FileList.md5\r\n");
  FaultyFileOps faulty;
  faulty.Fail(FileOp::Flush, "", EIO, 1);
  ScopedFileOps guard(faulty);
  EXPECT_NO_THROW(sync.Sync());
  EXPECT_EQ(faulty.Calls(FileOp::Flush), 1);
  EXPECT_EQ(Read("t/a.txt"), "A");
  EXPECT_FALSE(Exists("t/FileList.md5"));
  EXPECT_EQ(sync.FailedCount(), 1);
  EXPECT_EQ(front_->With(nfError),
            std::vector<std::string>{Path("t/") +
                                     ": the changes could not be flushed to the disk, so the list "
                                     "is not stored and the next run compares the files: " +
                                     SysErrorMessage(EIO)});

  Reopen().Sync();  // nothing to change: nothing to flush
  EXPECT_EQ(faulty.Calls(FileOp::Flush), 1);
  EXPECT_TRUE(front_->With(nfError).empty());

  Write("m/b.txt", "B");
  Reopen().Sync();
  EXPECT_EQ(faulty.Calls(FileOp::Flush), 2);
  EXPECT_TRUE(front_->With(nfError).empty());
  EXPECT_EQ(sync_->FailedCount(), 0);
  EXPECT_NE(Read("t/FileList.md5").find("b.txt"), std::string::npos);
}

// The flush is paid for the list it protects: a run that stores no list,
// or one told that a power cut does not matter, changes the files and
// leaves the flush out; told so, it still stores its list.
TEST_F(TargetOpsTest, OnlyARunThatStoresAListAndMayFlushFlushes) {
  struct Case {
    const char* settings;
    bool flushAllowed;
    int flushes;
    bool listStored;
  };
  static constexpr std::array kCases = {
      Case{"list=FileList.md5\r\n", true, 1, true},
      Case{"list=FileList.md5\r\n", false, 0, true},
      Case{"list=FileList.csv\r\nlistlive=0\r\n", true, 0, false},
      Case{"", true, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.settings) + (c.flushAllowed ? " flush" : " no flush"));
    std::filesystem::remove_all(Path("t"));
    std::filesystem::remove_all(Path("m"));
    Write("m/a.txt", "A");
    Write("m/k/b.txt", "B");
    THashSync& sync = Open(c.settings);
    sync.SetFlushBeforeList(c.flushAllowed);
    FaultyFileOps faulty;
    ScopedFileOps guard(faulty);
    EXPECT_NO_THROW(sync.Sync());
    EXPECT_EQ(faulty.Calls(FileOp::Flush), c.flushes);
    EXPECT_EQ(sync.FailedCount(), 0);
    EXPECT_EQ(Read("t/k/b.txt"), "B");
    EXPECT_EQ(Exists("t/FileList.md5") || Exists("t/FileList.csv"), c.listStored);
  }
}

TEST_F(TargetOpsTest, AdditionOverADirectoryInTheWay) {
  struct Case {
    const char* settings;
    bool raises;
    bool copied;
  };
  static constexpr std::array kCases = {
      Case{"error=0\r\n", false, false},
      Case{"error=1\r\n", true, false},
      Case{"", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.settings);
    std::filesystem::remove_all(Path("t"));
    Write("m/x.txt", "X");
    std::filesystem::create_directories(Path("t/x.txt"));  // the scan lists no directory
    THashSync& sync = Open(c.settings);
    if (c.raises) {
      EXPECT_THROW(sync.Sync(), EOSError);
    } else {
      EXPECT_NO_THROW(sync.Sync());
    }
    EXPECT_EQ(front_->With(nfProgress), std::vector<std::string>{Line('+', "x.txt", c.copied)});
    if (c.copied) {
      EXPECT_EQ(Read("t/x.txt"), "X");
      EXPECT_TRUE(std::filesystem::is_directory(Path("t/x.txt.bak")));
      EXPECT_EQ(sync.DelList(), "x.txt.bak");
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(Path("t/x.txt")));
      if (!c.raises) {
        EXPECT_EQ(front_->With(nfError), std::vector<std::string>{Failure("x.txt", EEXIST)});
      }
    }
  }
}

TEST_F(TargetOpsTest, Deletions) {
  Write("t/ok.txt", "x");
  Write("t/ro.txt", "x");
  ASSERT_EQ(SystemFileOps().SetReadOnly(Path("t/ro.txt")), 0);
  THashSync& sync = Open("error=0\r\n");
  sync.PrepareSource();
  ChangeList changes = {{"gone.txt", foDelete},
                        {"nodir\\x.txt", foDelete},
                        {"ro.txt", foDelete},
                        {"ok.txt", foDelete}};
  EXPECT_EQ(sync.ApplyChanges(&changes, 4), 3);
  EXPECT_EQ(front_->With(nfProgress),
            (std::vector<std::string>{Line('-', "gone.txt", true), Line('-', "nodir/x.txt", true),
                                      Line('-', "ro.txt", false), Line('-', "ok.txt", true)}));
  EXPECT_EQ(front_->With(nfError), std::vector<std::string>{Failure("ro.txt", EACCES)});
  EXPECT_FALSE(Exists("t/ok.txt"));
  EXPECT_TRUE(Exists("t/ro.txt"));

  // Deletions never move anything aside, even in mode 2.
  sync.SetErrorMode(2);
  ChangeList readOnly = {{"ro.txt", foDelete}};
  EXPECT_THROW((void)sync.ApplyChanges(&readOnly, 1), EOSError);
  EXPECT_TRUE(Exists("t/ro.txt"));
  EXPECT_FALSE(Exists("t/ro.txt.bak"));
}

TEST_F(TargetOpsTest, ForceCopyResetsAReadOnlyTarget) {
  for (bool force : {true, false}) {
    SCOPED_TRACE(force);
    Write("m/r.txt", "new");
    Write("t/r.txt", "old-");
    ASSERT_EQ(SystemFileOps().SetReadOnly(Path("t/r.txt")), 0);
    THashSync& sync = Open(force ? "" : "ForceCopy=0\r\nerror=0\r\n");
    sync.Sync();
    const std::string line = "*File: \"" + Path("m/r.txt") + "\" => \"" + Path("t/r.txt") + "\"";
    if (force) {
      EXPECT_EQ(front_->With(nfProgress),
                std::vector<std::string>{line + " [SHR Reset]. Result: 1"});
      EXPECT_EQ(Read("t/r.txt"), "new");
    } else {
      EXPECT_EQ(front_->With(nfProgress), std::vector<std::string>{line + ". Result: 0"});
      EXPECT_EQ(front_->With(nfError), std::vector<std::string>{Failure("r.txt", EACCES)});
      EXPECT_EQ(Read("t/r.txt"), "old-");
    }
    // Windows deletes no read-only file.
    ASSERT_EQ(SystemFileOps().ClearReadOnly(Path("t/r.txt")), 0);
    std::filesystem::remove(Path("t/r.txt"));
  }
}

TEST_F(TargetOpsTest, UnsafeNamesRefuseTheWholeChangeList) {
  static constexpr std::array<const char*, 8> kNames = {
      "..\\outside.txt", "sub\\..\\..\\outside.txt",
      "../outside.txt",  "",
      "\\outside.txt",   "/outside.txt",
      "C:outside.txt",   "sub\\..",
  };
  Write("m/ok.txt", "ok");
  Write("outside.txt", "keep");
  THashSync& sync = Open();
  sync.PrepareSource();
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    ChangeList changes = {{"ok.txt", foAdd}, {name, foAdd}, {name, foDelete}};
    EXPECT_THROW((void)sync.ApplyChanges(&changes, 0), Exception);
    EXPECT_FALSE(Exists("t/ok.txt"));
  }
  EXPECT_TRUE(front_->requests.empty());
  EXPECT_TRUE(front_->progress.empty());
  EXPECT_EQ(Read("outside.txt"), "keep");

  // The same name arriving in the master's list file.
  Write("m/FileList.md5",
        "0123456789ABCDEF0123456789ABCDEF *ok.txt\r\n"
        "0123456789ABCDEF0123456789ABCDEF *..\\outside.txt\r\n");
  EXPECT_THROW(Open("list=FileList.md5\r\n").Sync(), Exception);
  EXPECT_FALSE(Exists("t/ok.txt"));
  EXPECT_EQ(Read("outside.txt"), "keep");
}

TEST_F(TargetOpsTest, RunningProgramIsReplacedUnderIt) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows holds a running program's file: it is set aside instead "
                  "(ProgramFileInTheTargetIsSetAsideWhereTheSystemHoldsIt)";
#else
  std::filesystem::copy_file("/bin/sleep", Path("t/app"));
  std::filesystem::permissions(Path("t/app"), std::filesystem::perms::owner_all);
  Write("m/app", "#!/bin/sh\necho new version\n");
  const std::string app = Path("t/app");
  testing::ChildProcess running({app, "30"}, {.consoleFront = false, .capture = false});
  // Writing into the running file is what the system refuses (the child is
  // started once it has executed it)...
  int fd = ::open(app.c_str(), O_WRONLY);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ETXTBSY);
  if (fd >= 0) ::close(fd);

  // ...but a copy renamed onto it is not.
  THashSync& sync = Open();
  sync.SetProgramFile(app);
  sync.Sync();
  EXPECT_TRUE(sync.SelfInTarget());
  EXPECT_EQ(front_->With(nfProgress), std::vector<std::string>{Line('*', "app", true)});
  EXPECT_EQ(Read("t/app"), "#!/bin/sh\necho new version\n");
  EXPECT_FALSE(Exists("t/app.bak"));
  EXPECT_FALSE(running.Ended());  // still running its old image
#endif
}

}  // namespace
}  // namespace morvex

namespace morvex {
namespace {

// Where the system holds a running program's file, the program file is moved
// aside before it is replaced and comes back when the new one does not
// arrive; elsewhere the new file is renamed onto it and nothing is moved.
TEST_F(TargetOpsTest, ProgramFileInTheTargetIsSetAsideWhereTheSystemHoldsIt) {
  struct Case {
    const char* what;
    bool copyFails;
  };
  static constexpr std::array kCases = {
      Case{"replaced", false},
      Case{"new file does not arrive", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Path("t"));
    std::filesystem::remove_all(Path("m"));
    Write("m/app.exe", "new program, longer");
    Write("t/app.exe", "old program");
    THashSync& sync = Open("error=0\r\n");
    sync.SetProgramFile(Path("t/app.exe"));
    FaultyFileOps faulty;
    if (c.copyFails) faulty.Fail(FileOp::Copy, "/t/app.exe", EIO, -1);
    ScopedFileOps guard(faulty);
    sync.Sync();
    EXPECT_TRUE(sync.SelfInTarget());
    EXPECT_EQ(Read("t/app.exe"), c.copyFails ? "old program" : "new program, longer");
    const bool setAside = kRunningProgramFileLocked && !c.copyFails;
    EXPECT_EQ(Exists("t/app.exe.bak"), setAside);
    if (setAside) {
      EXPECT_EQ(Read("t/app.exe.bak"), "old program");
    }
    // The next start deletes it; it is no pending deletion of the target.
    EXPECT_EQ(sync.DelList(), "");
  }
}

}  // namespace
}  // namespace morvex
