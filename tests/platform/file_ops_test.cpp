#include "platform/file_ops.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"
#ifdef _WIN32
#include "tests/support/win32_files.h"
#endif

namespace morvex {
namespace {

using testing::SandboxTest;

// Every entry of a directory: a temporary left behind shows up in the count.
size_t EntryCount(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(testing::U8Path(dir))) ++n;
  return n;
}

class FileOpsTest : public SandboxTest {
 protected:
  SystemFileOps ops_;

  int64_t MTimeAsFileTime(const std::string& name) const {
    const int64_t ns = testing::MTimeNs(Path(name));
    EXPECT_NE(ns, -1) << name;
    return ns / 100 + 116444736000000000LL;
  }
#ifndef _WIN32
  mode_t Mode(const std::string& name) const {
    struct stat st;
    EXPECT_EQ(::stat(Path(name).c_str(), &st), 0);
    return st.st_mode & 07777;
  }
#endif
  // Nothing but the named entries in the sandbox's top directory: no
  // temporary left behind.
  size_t EntryCount(const std::string& dir = {}) const {
    return morvex::EntryCount(Path(dir));
  }
};

TEST_F(FileOpsTest, CopyCarriesContentModeAndTimeAndLeavesNoTemporary) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  Write("src/big.bin", big);
  Write("src/empty", "");
#ifndef _WIN32
  ASSERT_EQ(::chmod(Path("src/big.bin").c_str(), 0750), 0);
#endif
  ASSERT_EQ(ops_.SetFileTime(Path("src/big.bin"), 130000000000000000LL + 1234567), 0);
  std::filesystem::create_directory(Path("dst"));

  ASSERT_EQ(ops_.CopyFile(Path("src/big.bin"), Path("dst/big.bin"), true), 0);
  ASSERT_EQ(ops_.CopyFile(Path("src/empty"), Path("dst/empty"), true), 0);
  EXPECT_EQ(Read("dst/big.bin"), big);
  EXPECT_TRUE(Exists("dst/empty"));
  EXPECT_EQ(Read("dst/empty"), "");
#ifndef _WIN32
  EXPECT_EQ(Mode("dst/big.bin"), 0750u);
#endif
  EXPECT_EQ(MTimeAsFileTime("dst/big.bin"), 130000000000000000LL + 1234567);
  EXPECT_EQ(EntryCount("dst"), 2u);
}

// Content handed to the disk while it is written, a large file in pieces,
// arrives whole and unchanged by every way of writing it; sizes on both
// sides of a piece's end.
TEST_F(FileOpsTest, ContentHandedToTheDiskEarlyArrivesWhole) {
  constexpr size_t kPiece = 8 << 20;
  std::filesystem::create_directory(Path("dst"));
  for (const size_t size : {size_t{0}, size_t{4095}, kPiece, kPiece + 4097}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 % 251 + size % 7);
    Write("src.bin", content);
    enum class Way { kCopy, kCopyObserved, kWrite, kStreamRead, kStreamMove };
    for (const Way way :
         {Way::kCopy, Way::kCopyObserved, Way::kWrite, Way::kStreamRead, Way::kStreamMove}) {
      SCOPED_TRACE("size " + std::to_string(size) + " way " +
                   std::to_string(static_cast<int>(way)));
      WritePlan plan;
      plan.writeBack = true;
      size_t seen = 0;
      if (way == Way::kCopyObserved)
        plan.observe = [&](std::string_view piece) { seen += piece.size(); };
      size_t at = 0;
      ContentSource source;
      source.read = [&](char* buffer, size_t count) {
        // Uneven pieces, so that their ends fall anywhere in a disk piece.
        const size_t n = std::min({count, content.size() - at, size_t{300000}});
        std::copy_n(content.data() + at, n, buffer);
        at += n;
        return n;
      };
      if (way == Way::kStreamMove) {
        source.moveTo = [&](int fd, size_t count, int& fileError) -> size_t {
          const size_t n = std::min({count, content.size() - at, size_t{300000}});
          if (WriteAll(fd, std::string_view(content).substr(at, n)) != 0) fileError = EIO;
          at += n;
          return n;
        };
      }
      const std::string target = Path("dst/out.bin");
      int rc = 0;
      switch (way) {
        case Way::kCopy:
        case Way::kCopyObserved:
          rc = ops_.CopyFile(Path("src.bin"), target, plan);
          break;
        case Way::kWrite:
          rc = ops_.WriteFile(target, content, plan);
          break;
        case Way::kStreamRead:
        case Way::kStreamMove:
          rc = ops_.WriteStream(target, static_cast<int64_t>(size), source, plan);
          break;
      }
      ASSERT_EQ(rc, 0);
      EXPECT_TRUE(Read("dst/out.bin") == content) << "content differs";
      if (way == Way::kCopyObserved) {
        EXPECT_EQ(seen, size);
      }
      EXPECT_EQ(EntryCount("dst"), 1u);
    }
  }
}

TEST_F(FileOpsTest, ExistingTargetRules) {
  struct Case {
    const char* name;
    bool failIfExists;
    bool readOnly;
    bool directory;
    int expected;
  };
  static constexpr std::array kCases = {
      Case{"add over a file", true, false, false, EEXIST},
      Case{"add over a read-only file", true, true, false, EEXIST},
      Case{"add over a directory", true, false, true, EEXIST},
      Case{"replace a file", false, false, false, 0},
      Case{"replace a read-only file", false, true, false, EACCES},
      Case{"replace a directory", false, false, true, EISDIR},
  };
  Write("new", "new content");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RemoveAll("t");
    if (c.directory) {
      std::filesystem::create_directory(Path("t"));
    } else {
      Write("t", "old");
      if (c.readOnly) {
        ASSERT_EQ(ops_.SetReadOnly(Path("t")), 0);
      }
    }
    EXPECT_EQ(ops_.CopyFile(Path("new"), Path("t"), c.failIfExists), c.expected);
    EXPECT_EQ(ops_.WriteFile(Path("t"), "written", c.failIfExists), c.expected);
    if (!c.directory) {
      EXPECT_EQ(Read("t"), c.expected == 0 ? "written" : "old");
    }
    EXPECT_EQ(EntryCount(), 2u);  // "new" and "t", no temporary
  }
}

TEST_F(FileOpsTest, CopyFailuresReportTheCause) {
  Write("src", "x");
  Write("afile", "x");
  EXPECT_EQ(ops_.CopyFile(Path("missing"), Path("dst"), true), ENOENT);
  EXPECT_EQ(ops_.CopyFile(Path("src"), Path("nodir/dst"), true), ENOENT);
  EXPECT_EQ(ops_.CopyFile(Path("src"), Path("afile/dst"), true), ENOTDIR);
  std::filesystem::create_directory(Path("adir"));
  EXPECT_EQ(ops_.CopyFile(Path("adir"), Path("dst"), true), EISDIR);
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(ops_.CopyFile(Path("fifo"), Path("dst"), true), ENODEV);  // and does not block
#endif
  EXPECT_FALSE(Exists("dst"));
}

TEST_F(FileOpsTest, PlantedTemporaryNamesAreNeverWrittenThrough) {
  Write("src", "fresh");
  Write("dst", "old");
  Write("outside", "keep me");
  // A temporary of a killed run, and links planted under temporary names:
  // new temporaries never take an existing name, so none is followed.
  const std::string leftover = ".morvex-tmp-0123456789abcdef";
  Write(leftover, "half writ");
  size_t planted = 1;
#ifndef _WIN32
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path(".dst.morvex-tmp").c_str()), 0);
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path(".morvex-tmp-fedcba9876543210").c_str()), 0);
  planted += 2;
#endif

  ASSERT_EQ(ops_.CopyFile(Path("src"), Path("dst"), false), 0);
  ASSERT_EQ(ops_.CopyFile(Path("src"), Path("other"), true), 0);
  ASSERT_EQ(ops_.WriteFile(Path("third"), "written", false), 0);
  EXPECT_EQ(Read("dst"), "fresh");
  EXPECT_EQ(Read("other"), "fresh");
  EXPECT_EQ(Read("outside"), "keep me");
  EXPECT_EQ(Read(leftover), "half writ");  // the engine's scan removes it
  EXPECT_EQ(EntryCount(), 5u + planted);   // nothing else was left beside them
}

TEST_F(FileOpsTest, RenameDeleteAndAttributes) {
  Write("a", "a");
  Write("b", "b");
  EXPECT_EQ(ops_.RenameNoReplace(Path("a"), Path("b")), EEXIST);
  EXPECT_EQ(Read("b"), "b");
  EXPECT_EQ(ops_.RenameNoReplace(Path("a"), Path("c")), 0);
  EXPECT_FALSE(Exists("a"));
  EXPECT_EQ(Read("c"), "a");

  uint32_t attributes = 99;
  ASSERT_EQ(ops_.GetAttributes(Path("c"), attributes), 0);
  EXPECT_EQ(attributes, 0u);
  ASSERT_EQ(ops_.SetReadOnly(Path("c")), 0);
  ASSERT_EQ(ops_.GetAttributes(Path("c"), attributes), 0);
  EXPECT_EQ(attributes, kAttrReadOnly);
  EXPECT_EQ(ops_.DeleteFile(Path("c")), EACCES);
  ASSERT_EQ(ops_.ClearReadOnly(Path("c")), 0);
  ASSERT_EQ(ops_.GetAttributes(Path("c"), attributes), 0);
  EXPECT_EQ(attributes, 0u);
  EXPECT_EQ(ops_.DeleteFile(Path("c")), 0);
  EXPECT_FALSE(Exists("c"));
  EXPECT_EQ(ops_.GetAttributes(Path("c"), attributes), ENOENT);
#ifndef _WIN32
  Write("ro", "r");
  ASSERT_EQ(ops_.SetReadOnly(Path("ro")), 0);
  ASSERT_EQ(::symlink(Path("ro").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(ops_.GetAttributes(Path("link"), attributes), 0);
  EXPECT_EQ(attributes, 0u);  // so ForceCopy never changes a file outside through a link
#endif

  EXPECT_EQ(ops_.DeleteFile(Path("c")), ENOENT);
  EXPECT_EQ(ops_.DeleteFile(Path("b/inside")), ENOTDIR);
  std::filesystem::create_directory(Path("d"));
  EXPECT_EQ(ops_.DeleteFile(Path("d")), EISDIR);
  EXPECT_TRUE(Exists("d"));
}

TEST_F(FileOpsTest, FileTimesRoundTripIncludingBeforeTheUnixEpoch) {
  Write("f", "");
  for (int64_t fileTime :
       {int64_t{133500000001234567}, int64_t{116444736000000000}, int64_t{100000000000000001}}) {
    SCOPED_TRACE(fileTime);
    ASSERT_EQ(ops_.SetFileTime(Path("f"), fileTime), 0);
    EXPECT_EQ(MTimeAsFileTime("f"), fileTime);
  }
  EXPECT_EQ(ops_.SetFileTime(Path("none"), 133500000000000000), ENOENT);
}

TEST_F(FileOpsTest, TemporaryNames) {
  const std::string first = NewTempFileName();
  EXPECT_NE(first, NewTempFileName());
  EXPECT_EQ(first.size(), std::string(".morvex-tmp-").size() + 16);
  // The fixed names of earlier versions are recognised as leftovers too.
  for (const std::string& name :
       {first, std::string(".App.exe.morvex-tmp"), std::string(".morvex-tmp-a1b2c3d4e5f60718")})
    EXPECT_TRUE(IsTempFileName(name)) << name;
  for (const char* name : {"a.morvex-tmp", ".morvex-tmp", "x.txt", ".hidden", "morvex-tmp-1"})
    EXPECT_FALSE(IsTempFileName(name)) << name;

  // A target whose name is at the limit still gets a temporary.
  Write("src", "s");
  ASSERT_EQ(SystemFileOps().CopyFile(Path("src"), Path(std::string(255, 'z')), true), 0);
  ASSERT_EQ(SystemFileOps().WriteFile(Path(std::string(255, 'y')), "w", false), 0);
}

TEST_F(FileOpsTest, FaultySeamFailsChosenCallsAndGuardRestores) {
  Write("src", "s");
  FaultyFileOps faulty;
  faulty.Fail(FileOp::Copy, "/t1", EBUSY, 1);
  faulty.Fail(FileOp::Delete, "/gone", EIO);
  {
    ScopedFileOps guard(faulty);
    FileOps& ops = CurrentFileOps();
    EXPECT_EQ(ops.CopyFile(Path("src"), Path("t1"), true), EBUSY);
    EXPECT_FALSE(Exists("t1"));
    EXPECT_EQ(ops.CopyFile(Path("src"), Path("t1"), true), 0);  // the fault was used up
    EXPECT_EQ(ops.CopyFile(Path("src"), Path("t2"), true), 0);
    EXPECT_EQ(ops.DeleteFile(Path("gone")), EIO);
    EXPECT_EQ(ops.DeleteFile(Path("gone")), EIO);
    EXPECT_EQ(faulty.Calls(FileOp::Copy), 3);
    EXPECT_EQ(faulty.Calls(FileOp::Delete), 2);
  }
  EXPECT_NE(&CurrentFileOps(), static_cast<FileOps*>(&faulty));
  EXPECT_EQ(CurrentFileOps().DeleteFile(Path("gone")), ENOENT);
}

// A copy is as read-only as its source: a read-only master file stays
// protected in the target, and a writable one does not become read-only.
TEST_F(FileOpsTest, CopyCarriesTheReadOnlyStateOfItsSource) {
  Write("plain", "p");
  Write("locked", "l");
  ASSERT_EQ(ops_.SetReadOnly(Path("locked")), 0);
  for (const char* name : {"plain", "locked"}) {
    SCOPED_TRACE(name);
    const std::string copy = std::string(name) + ".copy";
    ASSERT_EQ(ops_.CopyFile(Path(name), Path(copy), true), 0);
    EXPECT_EQ(Read(copy), Read(name));
    uint32_t attributes = 99;
    ASSERT_EQ(ops_.GetAttributes(Path(copy), attributes), 0);
    EXPECT_EQ(attributes, std::string(name) == "locked" ? kAttrReadOnly : 0u);
  }
  // The read-only copy is refused as a target like any read-only file.
  EXPECT_EQ(ops_.CopyFile(Path("plain"), Path("locked.copy"), false), EACCES);
  EXPECT_EQ(Read("locked.copy"), "l");
  EXPECT_EQ(EntryCount(), 4u);
}

#ifdef _WIN32
// The hidden and system attributes belong to the file the user has, not to
// its content: a replacement keeps the target's, a copy takes the source's.
TEST_F(FileOpsTest, ReplacementKeepsTheTargetsHiddenStateAndACopyTakesTheSources) {
  Write("src", "new");
  Write("hidden", "old");
  testing::SetHidden(Path("hidden"));
  ASSERT_EQ(ops_.CopyFile(Path("src"), Path("hidden"), false), 0);
  EXPECT_EQ(Read("hidden"), "new");
  EXPECT_TRUE(testing::IsHidden(Path("hidden")));
  ASSERT_EQ(ops_.WriteFile(Path("hidden"), "written", false), 0);
  EXPECT_EQ(Read("hidden"), "written");
  EXPECT_TRUE(testing::IsHidden(Path("hidden")));
  ASSERT_EQ(ReplaceFileContent(Path("hidden"), "settings"), 0);
  EXPECT_EQ(Read("hidden"), "settings");
  EXPECT_TRUE(testing::IsHidden(Path("hidden")));

  ASSERT_EQ(ops_.CopyFile(Path("hidden"), Path("copy"), true), 0);
  EXPECT_TRUE(testing::IsHidden(Path("copy")));
  ASSERT_EQ(ops_.WriteFile(Path("fresh"), "w", true), 0);
  EXPECT_FALSE(testing::IsHidden(Path("fresh")));
  // Setting and clearing read-only leaves the hidden attribute alone.
  ASSERT_EQ(ops_.SetReadOnly(Path("copy")), 0);
  ASSERT_EQ(ops_.ClearReadOnly(Path("copy")), 0);
  EXPECT_TRUE(testing::IsHidden(Path("copy")));
  EXPECT_EQ(EntryCount(), 4u);
}

// A file another program holds open without sharing it is where a
// replacement fails on this system (an editor, a virus scanner, the running
// program itself): the failure is reported, the file stays as it was and
// the temporary goes.
TEST_F(FileOpsTest, AFileHeldOpenByAnotherIsReportedAndStaysAsItWas) {
  Write("src", "new");
  Write("t", "old");
  {
    const testing::HeldOpenFile held(Path("t"), testing::HeldOpenFile::kShareRead);
    EXPECT_EQ(ops_.CopyFile(Path("src"), Path("t"), false), EACCES);
    EXPECT_EQ(ops_.WriteFile(Path("t"), "written", false), EACCES);
    EXPECT_EQ(ReplaceFileContent(Path("t"), "settings"), EACCES);
    EXPECT_EQ(ops_.RenameNoReplace(Path("t"), Path("moved")), EACCES);
    EXPECT_EQ(ops_.DeleteFile(Path("t")), EACCES);
    EXPECT_EQ(EntryCount(), 2u);
  }
  EXPECT_EQ(Read("t"), "old");
  EXPECT_FALSE(Exists("moved"));
  // A source nobody may read is reported, not copied empty.
  {
    const testing::HeldOpenFile held(Path("src"), testing::HeldOpenFile::kNoSharing);
    EXPECT_EQ(ops_.CopyFile(Path("src"), Path("copy"), true), EACCES);
  }
  EXPECT_FALSE(Exists("copy"));
  EXPECT_EQ(EntryCount(), 2u);
  // Once let go, the same calls go through.
  ASSERT_EQ(ops_.CopyFile(Path("src"), Path("t"), false), 0);
  EXPECT_EQ(Read("t"), "new");
}
#endif

}  // namespace
}  // namespace morvex

namespace morvex {
namespace {

// The same fixture as the POSIX cases of file_ops_posix_test.cpp.
using ReplaceFileContentTest = testing::SandboxTest;

TEST_F(ReplaceFileContentTest, MakesOrReplacesAFileAndRefusesADirectoryAndAReadOnlyFile) {
  ASSERT_EQ(ReplaceFileContent(Path("new.lst"), "list"), 0);
  EXPECT_EQ(Read("new.lst"), "list");
  Write("App.ini", "old settings, longer than the new");
  ASSERT_EQ(ReplaceFileContent(Path("App.ini"), "new settings"), 0);
  EXPECT_EQ(Read("App.ini"), "new settings");
  // What is refused stays as it was.
  std::filesystem::create_directory(testing::U8Path(Path("dir")));
  EXPECT_EQ(ReplaceFileContent(Path("dir"), "x"), EISDIR);
  Write("ro.ini", "kept");
  ASSERT_EQ(SystemFileOps().SetReadOnly(Path("ro.ini")), 0);
  EXPECT_EQ(ReplaceFileContent(Path("ro.ini"), "x"), EACCES);
  EXPECT_EQ(Read("ro.ini"), "kept");
  EXPECT_EQ(EntryCount(Root()), 4u);  // no temporary left
}

}  // namespace
}  // namespace morvex

namespace morvex {
namespace {

class TreeDirsTest : public testing::SandboxTest {};

TEST_F(TreeDirsTest, AKeptRootThatWasRemovedAndMadeAgainIsOpenedAfresh) {
  Write("src", "content");
  MakeDir("t/sub");
  TreeDirs dirs(Path("t"));
  SystemFileOps ops;
  TreePath first(Path("t"), "sub/one");
  first.dirs = &dirs;
  ASSERT_EQ(ops.CopyFile(Path("src"), first, true), 0);
  // Removed behind the run's back and made again: nothing may go into the
  // removed directory, where it would be lost.
  std::filesystem::remove_all(Path("t"));
  MakeDir("t");
  TreePath top(Path("t"), "two");
  top.dirs = &dirs;
  ASSERT_EQ(ops.WriteFile(top, "written", false), 0);
  EXPECT_EQ(Read("t/two"), "written");
  TreePath below(Path("t"), "sub/three");
  below.dirs = &dirs;
  EXPECT_EQ(ops.CopyFile(Path("src"), below, true), ENOENT);  // the engine makes sub then
  MakeDir("t/sub");
  ASSERT_EQ(ops.CopyFile(Path("src"), below, true), 0);
  EXPECT_EQ(Read("t/sub/three"), "content");
}

}  // namespace
}  // namespace morvex
