// The target is changed only below its directory and only as the master's
// list says: no write, rename or deletion through a symbolic link inside it,
// copies checked against the list, modes and owners kept, unreadable target
// directories passed over, names too deep refused before anything is made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "hashlist/crc32.h"
#include "hashlist/md5.h"
#include "platform/dir_enum.h"
#include "platform/file_ops.h"
#include "platform/os_error.h"
#include "sync/hash_sync.h"
#include "tests/sync/sync_fixture.h"

namespace morvex {
namespace {

using testing::SyncFixture;
namespace fs = std::filesystem;

// The tests plant links, foreign owners, wrong digests and read faults in the two trees, run the
// engine, then look at the disk and at what the front recorded.
class TargetSafetyTest : public SyncFixture {
 protected:
  // lstat looks at the entry itself, so a link is not followed. The mask keeps the permission,
  // setuid, setgid and sticky bits and drops the file type. If the entry is missing the
  // expectation fails and the zeroed struct gives 0.
  [[nodiscard]] mode_t ModeOf(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::lstat(Path(name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  }
  // Open and Reopen replace the front, so only errors since the last of them are searched.
  [[nodiscard]] bool ErrorMentions(const std::string& part) const {
    for (const std::string& line : front_->With(nfError))
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
};

// The link t/link leads to a directory beside both trees, so any change that followed it would
// show up in outside.
TEST_F(TargetSafetyTest, NothingIsWrittenRenamedOrDeletedThroughALinkInTheTarget) {
  Write("outside/victim.txt", "outside");
  Write("outside/old.txt", "outside old");
  fs::create_directory_symlink(Path("outside"), Path("t/link"));
  Write("m/link/new.txt", "new");
  Write("m/link/victim.txt", "master's");
  Write("m/plain.txt", "plain");
  struct Case {
    const char* what;
    const char* settings;
    ChangeList changes;
  };
  const std::vector<Case> cases = {
      {"mode 0 goes on",
       "error=0\r\n",
       {{"link\\new.txt", foAdd},
        {"link\\victim.txt", foChange},
        {"link\\old.txt", foDelete},
        {"plain.txt", foAdd}}},
      {"mode 2 moves nothing aside", "", {{"link\\victim.txt", foChange}}},
      {"mode 2 addition over nothing", "", {{"link\\new.txt", foAdd}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The link and the outside files stay from case to case. Only plain.txt is cleared, so that
    // each case starts without it.
    fs::remove(Path("t/plain.txt"));
    THashSync& sync = Open(c.settings);
    sync.PrepareSource();
    // ApplyChanges takes a pointer to a list it may alter, so it gets a copy of the constant case.
    ChangeList changes = c.changes;
    if (sync.ErrorMode() == 0) {
      // Of the four changes three lead through the link and fail, and mode 0 goes on to the last
      // one, so 1 is counted.
      EXPECT_EQ(sync.ApplyChanges(&changes, 3), 1);
      EXPECT_EQ(Read("t/plain.txt"), "plain");
    } else {
      EXPECT_THROW((void)sync.ApplyChanges(&changes, 3), EOSError);
    }
    // In mode 2 the failure has arrived as the exception above, so the recorded message is
    // demanded of mode 0 only.
    EXPECT_TRUE(ErrorMentions("symbolic link \"" + Path("t/link") + "\"") || sync.ErrorMode() != 0);
    EXPECT_EQ(Read("outside/victim.txt"), "outside");
    EXPECT_EQ(Read("outside/old.txt"), "outside old");
    EXPECT_FALSE(Exists("outside/new.txt"));
    // Mode 2 answers a failed copy by moving the old file to ".bak". Here that rename would itself
    // happen behind the link.
    EXPECT_FALSE(Exists("outside/victim.txt.bak"));
    EXPECT_EQ(sync.DelList(), "");
  }

  // A pending deletion under the link is kept, not carried out.
  Write("t/App.ini", "[source]\r\nmaster=" + Path("m") + "\r\ndel=link\\old.txt;gone.bak\r\n");
  THashSync& reopened = Reopen();
  // Loading the descriptor carries out its pending deletions: gone.bak does not exist and leaves
  // the list, while the name under the link stays on it.
  EXPECT_EQ(reopened.DelList(), "link\\old.txt");
  EXPECT_EQ(Read("outside/old.txt"), "outside old");
}

TEST_F(TargetSafetyTest, ErrorsNameTheLink) {
  // The directory "deep" exists behind the link, so a copy that followed the link would succeed
  // and be noticed.
  fs::create_directories(Path("outside/deep"));
  fs::create_directories(Path("t/a"));
  fs::create_directory_symlink(Path("outside"), Path("t/a/b"));
  Write("m/a/b/deep/f.txt", "f");
  THashSync& sync = Open("error=1\r\n");
  sync.PrepareSource();
  ChangeList changes = {{"a\\b\\deep\\f.txt", foAdd}};
  try {
    (void)sync.ApplyChanges(&changes, 0);
    FAIL() << "no error";
  } catch (const EOSError& e) {
    EXPECT_EQ(std::string(e.what()),
              Path("t/a/b/deep/f.txt") +
                  ": not changed, the path leads through the symbolic link \"" + Path("t/a/b") +
                  "\"");
  }
  EXPECT_FALSE(Exists("outside/deep/f.txt"));
}

// Rewrites the master file for the first copy only, as a writer busy with it
// would: the copy of that moment does not match the list.
class RewritingFileOps : public SystemFileOps {
 public:
  using FileOps::CopyFile;
  // The file to rewrite, what the first copy reads from it, and what it holds from then on.
  std::string path, interim, final;
  int copies = 0;
  int CopyFile(const std::string& source, const TreePath& target, const WritePlan& plan) override {
    // The counter rises before the copy, so call 1 reads interim and leaves final behind; call 2
    // reads final. With both strings equal the mismatch never goes away.
    if (++copies == 1) WriteBytes(interim);
    const int rc = SystemFileOps::CopyFile(source, target, plan);
    if (copies == 1) WriteBytes(final);
    return rc;
  }

 private:
  void WriteBytes(const std::string& bytes) const {
    // Mode "wb" truncates, so a shorter text leaves no tail of the longer one, and closing flushes
    // the bytes before the copy reads them.
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
};

TEST_F(TargetSafetyTest, CopiesThatDoNotMatchTheListAreMadeOnceMoreThenFail) {
  const std::string good = "the master's content";
  struct Case {
    const char* what;
    const char* listName;
    std::string listLine;
    std::string torn;  // what the first copy finds
  };
  // The CSV entry is caught by size, 20 bytes listed against 12 found. The other two torn texts
  // have the right length and differ in letter case only, so just the digest can tell them apart.
  const std::vector<Case> cases = {
      {"CSV size", "files.csv", "f.txt;1;" + std::to_string(good.size()), "the master's"},
      {"MD5", "files.md5", MD5OfString(good) + " *f.txt", "THE MASTER'S CONTENT"},
      {"SFV", "files.sfv", "f.txt " + CRCText(CRC32(good)), "THE MASTER'S CONTENT"},
  };
  for (const Case& c : cases) {
    for (bool settles : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (settles ? ", settles" : ", stays wrong"));
      fs::remove_all(Path("t"));
      fs::remove_all(Path("m"));
      Write("t/f.txt", "old");
      // The master's fresh list file is what the target is made to match.
      Write(std::string("m/") + c.listName, c.listLine + "\r\n");
      Write("m/f.txt", good);
      RewritingFileOps ops;
      ops.path = Path("m/f.txt");
      ops.interim = c.torn;
      ops.final = settles ? good : c.torn;
      ScopedFileOps scoped(ops);
      THashSync& sync = Open(std::string("error=0\r\nlist=") + c.listName + "\r\n");
      sync.Sync();
      // Two copies in both variants: the first never matches, and the second is the last attempt
      // whether it matches or not.
      EXPECT_EQ(ops.copies, 2);
      if (settles) {
        EXPECT_EQ(sync.FailedCount(), 0);
        EXPECT_EQ(Read("t/f.txt"), good);
      } else {
        EXPECT_EQ(sync.FailedCount(), 1);
        // A copy that fails the check leaves the previous content in place.
        EXPECT_EQ(Read("t/f.txt"), "old");
        EXPECT_TRUE(ErrorMentions(Path("t/f.txt") + ": the copy does not match the master's list"));
        // Without the list in the target, the next run compares the files themselves.
        EXPECT_FALSE(Exists(std::string("t/") + c.listName));
      }
    }
  }
}

TEST_F(TargetSafetyTest, EachSpellingOfANameIsCheckedAgainstItsOwnEntry) {
  // Two files whose names differ only in case, each with its own digest.
  Write("m/Readme.txt", "the first");
  Write("m/README.TXT", "the second, longer");
  // A lookup that ignored case could hand one file the other's digest, and that copy would then
  // count as failed.
  Write("m/files.md5", MD5OfString("the second, longer") + " *README.TXT\r\n" +
                           MD5OfString("the first") + " *Readme.txt\r\n");
  THashSync& sync = Open("error=0\r\nlist=files.md5\r\n");
  sync.Sync();
  EXPECT_EQ(sync.FailedCount(), 0)
      << (front_->With(nfError).empty() ? "" : front_->With(nfError)[0]);
  EXPECT_EQ(Read("t/Readme.txt"), "the first");
  EXPECT_EQ(Read("t/README.TXT"), "the second, longer");
}

TEST_F(TargetSafetyTest, ReplacedFilesTakeTheMastersModeAndKeepTheirOwner) {
  Write("m/run.sh", "new");
  ASSERT_EQ(::chmod(Path("m/run.sh").c_str(), 0755), 0);
  ASSERT_EQ(SystemFileOps().SetFileTime(Path("m/run.sh"), 130000000000000000LL), 0);
  Write("t/run.sh", "old");
  ASSERT_EQ(::chmod(Path("t/run.sh").c_str(), 0600), 0);
  // Giving a file to another user needs privileges; without them the test stops at this assertion.
  ASSERT_EQ(::chown(Path("t/run.sh").c_str(), 4321, 4322), 0);
  Open().Sync();
  EXPECT_EQ(Read("t/run.sh"), "new");
  EXPECT_EQ(ModeOf("t/run.sh"), 0755u);
  struct stat st {};
  ASSERT_EQ(::stat(Path("t/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

TEST_F(TargetSafetyTest, NamesDeeperThanAPathCanBeAreRefusedBeforeAnythingIsMade) {
  std::string name;
  // 2100 times two characters plus "f.txt" makes 4205, beyond the 4096 of Linux's PATH_MAX, though
  // each single part is short.
  for (int i = 0; i < 2100; ++i) name += "d\\";
  name += "f.txt";
  THashSync& sync = Open("error=0\r\n");
  sync.PrepareSource();
  ChangeList changes = {{name, foAdd}};
  EXPECT_EQ(sync.ApplyChanges(&changes, 0), 0);
  // The first directory of the path is missing, so the length was judged before any parent was
  // created.
  EXPECT_FALSE(Exists("t/d"));
  EXPECT_TRUE(ErrorMentions(SysErrorMessage(ENAMETOOLONG)));
}

TEST_F(TargetSafetyTest, AnUnreadableTargetDirectoryIsPassedOverWithOneWarning) {
  Write("m/a.txt", "a");
  Write("m/locked/x.txt", "x");
  Write("m/locked2/y.txt", "y");
  Write("t/locked/x.txt", "x");
  Write("t/locked2/y.txt", "y");
  const std::string target = Path("t") + "/";
  const std::string master = Path("m") + "/";
  // Clears the hook even when the test leaves early. Declared after target and master, it is
  // destroyed before the strings that the hooks refer to.
  struct Reset {
    ~Reset() { SetDirectoryReadFault(nullptr); }
  } reset;
  // The hook gets the directory with a trailing slash and returns the error to simulate, or 0 to
  // let the read proceed.
  SetDirectoryReadFault([&](const std::string& dir) {
    return dir == target + "locked/" || dir == target + "locked2/" ? EIO : 0;
  });
  THashSync& sync = Open("error=0\r\n");
  sync.Sync();
  EXPECT_EQ(Read("t/a.txt"), "a");
  const std::vector<std::string> errors = front_->With(nfError);
  size_t named = 0;
  for (const std::string& e : errors) named += e.find("Cannot read directory") != std::string::npos;
  // Of the two unreadable directories one is named and the other only counted, which keeps the
  // warning to one.
  EXPECT_EQ(named, 1u);
  EXPECT_TRUE(ErrorMentions("1 more directories"));
  // Their files were not taken for missing ones and deleted.
  EXPECT_EQ(Read("t/locked/x.txt"), "x");

  // On the master's side the same stops the run before anything changes.
  SetDirectoryReadFault(
      [&](const std::string& dir) { return dir == master + "locked/" ? EIO : 0; });
  // A new file the run would have to copy, so its absence from the target shows that the run
  // stopped first.
  Write("m/b.txt", "b");
  EXPECT_THROW(Open().Sync(), EOSError);
  EXPECT_FALSE(Exists("t/b.txt"));
}

}  // namespace
}  // namespace morvex
