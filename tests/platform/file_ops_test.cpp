#include "platform/file_ops.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace morvex {
namespace {

using testing::SandboxTest;

class FileOpsTest : public SandboxTest {
 protected:
  SystemFileOps ops_;

  int64_t MTimeAsFileTime(const std::string& name) const {
    struct stat st;
    EXPECT_EQ(::stat(Path(name).c_str(), &st), 0);
    return (static_cast<int64_t>(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100) +
           116444736000000000LL;
  }
  mode_t Mode(const std::string& name) const {
    struct stat st;
    EXPECT_EQ(::stat(Path(name).c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Nothing but the named entries in the sandbox's top directory: no
  // temporary left behind.
  size_t EntryCount(const std::string& dir = {}) const {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(Path(dir))) ++n;
    return n;
  }
};

TEST_F(FileOpsTest, CopyCarriesContentModeAndTimeAndLeavesNoTemporary) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  Write("src/big.bin", big);
  Write("src/empty", "");
  ASSERT_EQ(::chmod(Path("src/big.bin").c_str(), 0750), 0);
  ASSERT_EQ(ops_.SetFileTime(Path("src/big.bin"), 130000000000000000LL + 1234567), 0);
  std::filesystem::create_directory(Path("dst"));

  ASSERT_EQ(ops_.CopyFile(Path("src/big.bin"), Path("dst/big.bin"), true), 0);
  ASSERT_EQ(ops_.CopyFile(Path("src/empty"), Path("dst/empty"), true), 0);
  EXPECT_EQ(Read("dst/big.bin"), big);
  EXPECT_TRUE(Exists("dst/empty"));
  EXPECT_EQ(Read("dst/empty"), "");
  EXPECT_EQ(Mode("dst/big.bin"), 0750u);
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
        std::memcpy(buffer, content.data() + at, n);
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
    std::filesystem::remove_all(Path("t"));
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
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(ops_.CopyFile(Path("fifo"), Path("dst"), true), ENODEV);  // and does not block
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
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path(".dst.morvex-tmp").c_str()), 0);
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path(".morvex-tmp-fedcba9876543210").c_str()), 0);

  ASSERT_EQ(ops_.CopyFile(Path("src"), Path("dst"), false), 0);
  ASSERT_EQ(ops_.CopyFile(Path("src"), Path("other"), true), 0);
  ASSERT_EQ(ops_.WriteFile(Path("third"), "written", false), 0);
  EXPECT_EQ(Read("dst"), "fresh");
  EXPECT_EQ(Read("other"), "fresh");
  EXPECT_EQ(Read("outside"), "keep me");
  EXPECT_EQ(Read(leftover), "half writ");  // the engine's scan removes it
  EXPECT_EQ(EntryCount(), 8u);             // nothing else was left beside them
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
  Write("ro", "r");
  ASSERT_EQ(ops_.SetReadOnly(Path("ro")), 0);
  ASSERT_EQ(::symlink(Path("ro").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(ops_.GetAttributes(Path("link"), attributes), 0);
  EXPECT_EQ(attributes, 0u);  // so ForceCopy never changes a file outside through a link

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

}  // namespace
}  // namespace morvex

namespace morvex {
namespace {

class ReplaceFileContentTest : public testing::SandboxTest {};

TEST_F(ReplaceFileContentTest, WritesThroughALinkAndKeepsModeAndOwner) {
  Write("real/App.ini", "old");
  ASSERT_EQ(::chmod(Path("real/App.ini").c_str(), 0640), 0);
  ASSERT_EQ(::chown(Path("real/App.ini").c_str(), 4321, 4322), 0);
  ASSERT_EQ(::symlink("real/App.ini", Path("App.ini").c_str()),
            0);  // relative, as people make them
  ASSERT_EQ(ReplaceFileContent(Path("App.ini"), "new settings"), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(Path("App.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Read("real/App.ini"), "new settings");
  ASSERT_EQ(::stat(Path("real/App.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(Path("real")))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"App.ini"});  // no temporary left

  // A dangling link makes the file where it points.
  ASSERT_EQ(::symlink(Path("real/new.lst").c_str(), Path("new.lst").c_str()), 0);
  ASSERT_EQ(ReplaceFileContent(Path("new.lst"), "list"), 0);
  EXPECT_EQ(Read("real/new.lst"), "list");
  // What is refused stays as it was.
  std::filesystem::create_directory(Path("dir"));
  EXPECT_EQ(ReplaceFileContent(Path("dir"), "x"), EISDIR);
  Write("ro.ini", "kept");
  ASSERT_EQ(SystemFileOps().SetReadOnly(Path("ro.ini")), 0);
  EXPECT_EQ(ReplaceFileContent(Path("ro.ini"), "x"), EACCES);
  EXPECT_EQ(Read("ro.ini"), "kept");
}

TEST_F(ReplaceFileContentTest, WritesInPlaceWhenNoTemporaryCanBeMadeBesideTheFile) {
  // A read-only directory holding a file that is writable: the file is a
  // writable mount of its own inside a read-only mount of the directory.
  Write("ro/App.ini", "placeholder");
  Write("rw/App.ini", "old settings, longer than the new");
  const std::string dir = Path("ro");
  const std::string file = Path("ro/App.ini");
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "mounting is not allowed here";
  struct Unmount {
    std::string dir, file;
    ~Unmount() {
      ::umount2(file.c_str(), MNT_DETACH);
      ::umount2(dir.c_str(), MNT_DETACH);
    }
  } unmount{dir, file};
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  ASSERT_EQ(::mount(Path("rw/App.ini").c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0);

  ASSERT_EQ(ReplaceFileContent(file, "new settings"), 0);
  EXPECT_EQ(Read("ro/App.ini"), "new settings");
  EXPECT_EQ(Read("rw/App.ini"), "new settings");
  // A new file cannot be made there at all.
  EXPECT_EQ(ReplaceFileContent(Path("ro/other.ini"), "x"), EROFS);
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
