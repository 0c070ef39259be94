/*
 * Exercises the file operations against real files in a sandbox directory and reads the outcome
 * back through stat and the file's content. Operations report 0 or an errno value, so a case
 * usually pins both the code returned and what is left on disk. Copies and writes are also checked
 * for stray temporaries, whose names come from TempFileNameFor. The last test swaps in
 * FaultyFileOps through ScopedFileOps, which redirects CurrentFileOps for the guard's scope.
 */
#include "platform/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>

#include "test_sandbox.h"

namespace morvex {
namespace {

using testing::Sandbox;

class FileOpsTest : public Sandbox {
 protected:
  PosixFileOps ops_;

  // Converts the modification time to 100 ns ticks, offset so that the Unix epoch is
  // 116444736000000000. tv_nsec is never negative, so a time before 1970 has its seconds rounded
  // down: -1644473600 s and 100 ns give 100000000000000001.
  int64_t MTimeAsFileTime(const std::string& name) const {
    struct stat st;
    EXPECT_EQ(::stat(Path(name).c_str(), &st), 0);
    return (static_cast<int64_t>(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100) +
           116444736000000000LL;
  }
  mode_t Mode(const std::string& name) const {
    struct stat st;
    EXPECT_EQ(::stat(Path(name).c_str(), &st), 0);
    // Drops the file type bits and keeps the permission, set-id and sticky bits.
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
  // The odd 17 bytes keep the size from being a multiple of any even block size, so a copy must
  // handle a short last block.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, a prime, so a block of power-of-two size that is repeated
  // or misplaced changes the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  Write("src/big.bin", big);
  Write("src/empty", "");
  ASSERT_EQ(::chmod(Path("src/big.bin").c_str(), 0750), 0);
  // Set after the content, because writing would move the time again. The 1234567 ticks are a
  // fraction of a second, 0.1234567 s, so a copy that kept whole seconds only would fail.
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
    // Each case may leave a file or a directory, so the target is rebuilt from nothing.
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
    // Runs on what the copy left behind: "new content" where replacing is allowed, the untouched
    // target otherwise. Both calls must therefore give the same code.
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
  // A regular file in the middle of the path gives ENOTDIR, unlike the missing directory above.
  EXPECT_EQ(ops_.CopyFile(Path("src"), Path("afile/dst"), true), ENOTDIR);
  std::filesystem::create_directory(Path("adir"));
  EXPECT_EQ(ops_.CopyFile(Path("adir"), Path("dst"), true), EISDIR);
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(ops_.CopyFile(Path("fifo"), Path("dst"), true), ENODEV);  // and does not block
  EXPECT_FALSE(Exists("dst"));
}

TEST_F(FileOpsTest, LeftoverTemporaryIsReplacedAndPlantedLinkNotFollowed) {
  Write("src", "fresh");
  Write("dst", "old");
  Write("outside", "keep me");
  // A temporary from a killed run, and a link planted under the temporary
  // name of another file.
  Write(TempFileNameFor("dst"), "half writ");
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path(TempFileNameFor("other")).c_str()), 0);

  ASSERT_EQ(ops_.CopyFile(Path("src"), Path("dst"), false), 0);
  // Must succeed with failIfExists set: only the temporary name is taken, "other" itself does not
  // exist.
  ASSERT_EQ(ops_.CopyFile(Path("src"), Path("other"), true), 0);
  EXPECT_EQ(Read("dst"), "fresh");
  EXPECT_EQ(Read("other"), "fresh");
  EXPECT_EQ(Read("outside"), "keep me");
  EXPECT_FALSE(Exists(TempFileNameFor("dst")));
  EXPECT_FALSE(Exists(TempFileNameFor("other")));
}

TEST_F(FileOpsTest, RenameDeleteAndAttributes) {
  Write("a", "a");
  Write("b", "b");
  // Plain rename would silently replace "b".
  EXPECT_EQ(ops_.RenameNoReplace(Path("a"), Path("b")), EEXIST);
  EXPECT_EQ(Read("b"), "b");
  EXPECT_EQ(ops_.RenameNoReplace(Path("a"), Path("c")), 0);
  EXPECT_FALSE(Exists("a"));
  EXPECT_EQ(Read("c"), "a");

  // Starts at a value other than the expected 0, so the check proves that the call stored a
  // result.
  uint32_t attributes = 99;
  ASSERT_EQ(ops_.GetAttributes(Path("c"), attributes), 0);
  EXPECT_EQ(attributes, 0u);
  ASSERT_EQ(ops_.SetReadOnly(Path("c")), 0);
  ASSERT_EQ(ops_.GetAttributes(Path("c"), attributes), 0);
  EXPECT_EQ(attributes, kAttrReadOnly);
  // POSIX unlink looks at the directory's permissions, not the file's, so it would not refuse this
  // by itself.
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
  // One time after the Unix epoch with a sub-second part, the epoch itself, and one before it that
  // is a single tick past a whole second.
  for (int64_t fileTime :
       {int64_t{133500000001234567}, int64_t{116444736000000000}, int64_t{100000000000000001}}) {
    SCOPED_TRACE(fileTime);
    ASSERT_EQ(ops_.SetFileTime(Path("f"), fileTime), 0);
    EXPECT_EQ(MTimeAsFileTime("f"), fileTime);
  }
  EXPECT_EQ(ops_.SetFileTime(Path("none"), 133500000000000000), ENOENT);
}

TEST_F(FileOpsTest, TemporaryNames) {
  EXPECT_EQ(TempFileNameFor("App.exe"), ".App.exe.morvex-tmp");
  // The plain form would take 1 + 250 + 11 = 262 bytes, over the usual 255-byte limit for a file
  // name, so a shortened name is needed.
  std::string longName(250, 'n');
  std::string hashed = TempFileNameFor(longName);
  EXPECT_LE(hashed.size(), 255u);
  EXPECT_EQ(hashed, TempFileNameFor(longName));  // fixed per target
  EXPECT_NE(hashed, TempFileNameFor(longName + "x"));
  for (const std::string& name : {TempFileNameFor("a"), hashed, TempFileNameFor(longName)})
    EXPECT_TRUE(IsTempFileName(name)) << name;
  // In turn: no leading dot, no target name between dot and suffix, neither part, and no suffix.
  for (const char* name : {"a.morvex-tmp", ".morvex-tmp", "x.txt", ".hidden"})
    EXPECT_FALSE(IsTempFileName(name)) << name;

  // A target whose name is at the limit still gets a temporary.
  Write("src", "s");
  ASSERT_EQ(PosixFileOps().CopyFile(Path("src"), Path(std::string(255, 'z')), true), 0);
}

TEST_F(FileOpsTest, FaultySeamFailsChosenCallsAndGuardRestores) {
  Write("src", "s");
  FaultyFileOps faulty;
  // The final 1 limits this fault to one call; the Delete fault below has no count and keeps
  // firing.
  faulty.Fail(FileOp::Copy, "/t1", EBUSY, 1);
  faulty.Fail(FileOp::Delete, "/gone", EIO);
  {
    ScopedFileOps guard(faulty);
    FileOps& ops = CurrentFileOps();
    EXPECT_EQ(ops.CopyFile(Path("src"), Path("t1"), true), EBUSY);
    EXPECT_FALSE(Exists("t1"));
    EXPECT_EQ(ops.CopyFile(Path("src"), Path("t1"), true), 0);  // the fault was used up
    EXPECT_EQ(ops.CopyFile(Path("src"), Path("t2"), true), 0);
    // "gone" never exists, so EIO can come only from the injected fault; the real call after the
    // guard gives ENOENT.
    EXPECT_EQ(ops.DeleteFile(Path("gone")), EIO);
    EXPECT_EQ(ops.DeleteFile(Path("gone")), EIO);
    // The failed call counts too: one fault and two real copies.
    EXPECT_EQ(faulty.Calls(FileOp::Copy), 3);
    EXPECT_EQ(faulty.Calls(FileOp::Delete), 2);
  }
  EXPECT_NE(&CurrentFileOps(), static_cast<FileOps*>(&faulty));
  EXPECT_EQ(CurrentFileOps().DeleteFile(Path("gone")), ENOENT);
}

}  // namespace
}  // namespace morvex
