// What an unattended run must refuse, end to end: the real morvex binary on
// temporary trees, with a local master.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e.h"

namespace morvex::testing {
namespace {

// Runs the real binary on a small master and target and checks what it declines to do, and that a
// refusal leaves the target as it was. The fixture writes both trees and a descriptor into a
// scratch directory before each test, which then distorts one thing: the master, the descriptor, a
// list, the rights or a lock. Most refusals go through ExpectRefused, which compares the target
// before and after the run. Where a run may go on, the tests check the files that had to be kept.
// This set names the files left out of the snapshots.
const std::set<std::string> kOwnFiles{"App.ini", "FileList.md5"};

// The target differs from the master in two contents and has one file of its own, user/notes.txt.
// A plain sync therefore means two replacements and exactly one deletion, and the tests on
// deletions count on that number.
class SafetyE2E : public ::testing::Test {
 protected:
  // Also called directly by AnEmptyMasterDeletesNothingUnlessAllowed to rebuild the trees within
  // one test. It writes files but removes none, so leftovers have to be cleared by the caller.
  void SetUp() override {
    WriteFile(master_ / "readme.txt", "read me\n");
    WriteFile(master_ / "bin/app.bin", "binary v2");
    WriteFile(target_ / "readme.txt", "an older text\n");
    WriteFile(target_ / "bin/app.bin", "binary v1");
    WriteFile(target_ / "user/notes.txt", "the user's own\n");
    WriteDescriptor(Desc(), {"master=" + master_.string(), "list=FileList.md5"});
  }

  [[nodiscard]] fs::path Desc() const { return target_ / "App.ini"; }
  [[nodiscard]] std::map<std::string, std::string> Target() const {
    return SnapshotTree(target_, kOwnFiles);
  }
  ProcessResult Run(const std::vector<std::string>& args) { return Morvex(args); }
  // Runs and expects a refusal: exit 1, the message, the target untouched.
  void ExpectRefused(const std::vector<std::string>& args, const std::string& message) {
    const auto before = Target();
    // The snapshot leaves App.ini out, so the descriptor is read and compared separately. This
    // catches a refused run that has already saved its options.
    const std::string descriptor = ReadFile(Desc());
    ProcessResult result = Run(args);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    EXPECT_EQ(Target(), before) << "nothing may change";
    EXPECT_EQ(ReadFile(Desc()), descriptor);
  }

  // Must stay declared before master_ and target_: members are initialised in the order of
  // declaration, and both paths are computed from scratch_.
  Sandbox scratch_;
  fs::path master_ = scratch_.Path("master");
  fs::path target_ = scratch_.Path("target");
};

TEST_F(SafetyE2E, AMissingDescriptorIsAnErrorNamingIt) {
  const fs::path typo = target_ / "Ap.ini";
  for (const char* command : {"sync", "build", "prepare"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args{command, typo.string(), "-master", master_.string()};
    // Without -diff, prepare would stop at the missing change file and never get to the missing
    // descriptor.
    if (std::string(command) == "prepare") args.insert(args.end(), {"-diff", "x.diff"});
    ExpectRefused(args, "\"" + typo.string() + "\" не существует");
    // A mistyped name must not leave a new descriptor behind, or the next run with the same typo
    // would find one.
    EXPECT_FALSE(fs::exists(typo));
  }
}

TEST_F(SafetyE2E, AnEmptyMasterDeletesNothingUnlessAllowed) {
  struct Case {
    const char* label;
    void (*prepare)(const fs::path& master);
  };
  const Case cases[] = {
      {"empty master directory (an unmounted mount point)",
       [](const fs::path& m) {
         // The directory is made again because a master that is missing altogether is a different
         // error; here it exists and holds nothing.
         fs::remove_all(m);
         fs::create_directories(m);
       }},
      {"master list of 0 bytes", [](const fs::path& m) { WriteFile(m / "FileList.md5", ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The allowed run at the end of the previous case has emptied the target, and the master was
    // altered too. Clearing the target and calling SetUp gives each case the same start.
    fs::remove_all(target_);
    SetUp();
    c.prepare(master_);
    ExpectRefused({"sync", Desc().string()}, "allowempty=1");
    // A dry run is refused as well, so it does not report a plan that the real run would decline.
    ExpectRefused({"sync", Desc().string(), "-dryrun"}, "allowempty=1");
    // Lifted for one run, and only for that run.
    ProcessResult allowed = Run({"sync", Desc().string(), "-allowempty"});
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
    EXPECT_TRUE(Target().empty());
    // The switch must not be saved into the descriptor, otherwise one permitted run would lift the
    // protection for later ones.
    EXPECT_EQ(ReadFile(Desc()).find("allowempty"), std::string::npos) << ReadFile(Desc());
  }
}

TEST_F(SafetyE2E, MaxDeleteRefusesALargerChangeListBeforeAnything) {
  WriteFile(target_ / "user/more.txt", "more\n");  // two deletions now
  // user/notes.txt and user/more.txt make two deletions, one over the limit of 1. The whole run is
  // refused, not just the second deletion.
  ExpectRefused({"sync", Desc().string(), "-maxdelete", "1"}, "maxdelete=1");
  // A value that is no number must stop the run; ignoring it would mean running without the limit
  // the user asked for.
  ExpectRefused({"sync", Desc().string(), "-maxdelete", "many"}, "maxdelete");
  // 0 is a real limit that forbids deletions, not a way to say "unlimited".
  WriteDescriptor(Desc(), {"master=" + master_.string(), "list=FileList.md5", "maxdelete=0"});
  ExpectRefused({"sync", Desc().string()}, "maxdelete=0");
  // The option outweighs maxdelete=0 from the descriptor, and two deletions with a limit of 2
  // pass: the limit itself is still allowed.
  ProcessResult allowed = Run({"sync", Desc().string(), "-maxdelete", "2"});
  EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
  EXPECT_FALSE(fs::exists(target_ / "user/notes.txt"));
}

TEST_F(SafetyE2E, NestedOrEqualMasterAndTargetAreRefused) {
  // A second name for the target. Comparing the two paths as text would find them different.
  fs::create_directory_symlink(target_, scratch_.Path("link-to-target"));
  struct Case {
    const char* label;
    fs::path master;
    const char* message;
  };
  // The scratch root serves as a master that contains the target, since both trees lie directly
  // below it. The messages tell the direction of the nesting apart.
  const Case cases[] = {
      {"master inside the target", target_ / "user", "внутри каталога назначения"},
      {"target inside the master", scratch_.Root(), "внутри исходного каталога"},
      {"the same directory", target_, "совпадает с каталогом назначения"},
      {"the same through a link", scratch_.Path("link-to-target"), "совпадает"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteDescriptor(Desc(), {"master=" + c.master.string(), "list=FileList.md5"});
    ExpectRefused({"sync", Desc().string()}, c.message);
  }
}

TEST_F(SafetyE2E, SpellingsThatDifferOnlyInCaseArePairedExactlyAndTheRunConverges) {
  // Both lowercase files go, leaving one spelling in the master and two in the target. The test
  // needs a file system that distinguishes case, as the two target files would otherwise be one.
  fs::remove(master_ / "readme.txt");
  fs::remove(target_ / "readme.txt");
  WriteFile(master_ / "Readme.txt", "the master's readme\n");
  WriteFile(target_ / "Readme.txt", "an old readme\n");
  WriteFile(target_ / "README.TXT", "another file of the user\n");
  // The second run starts from the result of the first and must find nothing to do; a wrong
  // pairing of the spellings could make the runs undo each other's work forever.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ProcessResult result = Run({"sync", Desc().string()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ReadFile(target_ / "Readme.txt"), "the master's readme\n");
    // The master has no file of this exact spelling, yet it is kept, and each run says so.
    EXPECT_EQ(ReadFile(target_ / "README.TXT"), "another file of the user\n");
    EXPECT_NE(result.err.find("README.TXT\" не изменяется"), std::string::npos) << result.err;
    if (run == 2) {
      EXPECT_EQ((result.out + result.err).find("Result:"), std::string::npos)
          << "nothing left to do\n"
          << result.out << result.err;
    }
  }
}

TEST_F(SafetyE2E, TheDescriptorIsNeverReplacedByAMasterFileOfItsName) {
  // A descriptor kept below the target is part of the target's tree.
  const fs::path desc = target_ / "conf" / "App.ini";
  // The descriptor lies in conf, not at the top of the target, so dir= has to name the target
  // explicitly.
  WriteDescriptor(desc,
                  {"master=" + master_.string(), "dir=" + target_.string(), "list=FileList.md5"});
  // Has the same relative path, conf/App.ini, as the descriptor in use. Copied like any other
  // file, it would send later runs to another master.
  WriteDescriptor(master_ / "conf" / "App.ini", {"master=/somewhere/else"});
  const std::string mine = ReadFile(desc);
  ProcessResult result = Run({"sync", desc.string()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(ReadFile(desc), mine);
  EXPECT_EQ(ReadFile(target_ / "readme.txt"), "read me\n") << "the rest is synchronised";
  // Repeated because the second run starts from the state the first one saved and must keep the
  // descriptor too.
  ProcessResult again = Run({"sync", desc.string()});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(ReadFile(desc), mine);
}

TEST_F(SafetyE2E, AChangeFileNamingTheDescriptorOrTheListDeletesNeither) {
  ASSERT_EQ(Run({"build", Desc().string()}).exitCode, 0);
  const std::string descriptor = ReadFile(Desc());
  const std::string list = ReadFile(target_ / "FileList.md5");
  const fs::path diff = scratch_.Path("x.diff");
  // The first two lines name files the run itself depends on, the third an ordinary file. The run
  // skips the former and still ends with code 0, having applied the latter.
  WriteFile(diff, "-App.ini\r\n-FileList.md5\r\n-user\\notes.txt\r\n");
  // Found by its name: x.list belongs to x.diff.
  WriteFile(scratch_.Path("x.list"), "0123456789abcdef0123456789abcdef *readme.txt\r\n");
  ProcessResult result = Run({"resume", Desc().string(), "-diff", diff.string()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_FALSE(fs::exists(target_ / "user/notes.txt")) << "the other changes are applied";
  EXPECT_EQ(ReadFile(Desc()), descriptor);
  ASSERT_TRUE(fs::exists(target_ / "FileList.md5"));
  EXPECT_NE(result.err.find("FileList.md5\" принадлежит описателю"), std::string::npos)
      << result.err;
}

TEST_F(SafetyE2E, ARefusedConfirmationExitsThreeAndStartsNothing) {
  // No terminal: the confirmation that verbose=1 asks for is answered "no".
  const fs::path marker = scratch_.Path("marker");
  const auto before = Target();
  ProcessResult result =
      Run({"sync", Desc().string(), "-verbose", "-run", "touch " + marker.string()});
  // 3 is separate from 1, so a script can tell a declined confirmation from a failure.
  EXPECT_EQ(result.exitCode, 3) << result.err;
  EXPECT_NE((result.out + result.err).find("не подтверждены"), std::string::npos)
      << result.out << result.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a started touch shows by now
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(Target(), before);
}

TEST_F(SafetyE2E, WaitRefusesProcessOneAndReadsOnlyTheSecondToken) {
  for (const std::vector<std::string>& wait :
       {std::vector<std::string>{"-wait"}, {"-wait", "1"}, {"-wait", "1,5"}}) {
    // The bare form has no second element, so wait[1] may be read only after the size check.
    SCOPED_TRACE(wait.size() > 1 ? wait[1] : "bare");
    std::vector<std::string> args{"sync", Desc().string()};
    args.insert(args.end(), wait.begin(), wait.end());
    // The quote in the expected text is left open on purpose, so one string fits the bare option,
    // "1" and "1,5".
    ExpectRefused(args, "Не верный параметр \"-wait");
  }
  // "PID,1,0" waits 1 s, not the default 300.
  ChildProcess sleeper({"sleep", "600"}, {.consoleFront = false, .capture = false});
  ProcessResult result =
      Run({"sync", Desc().string(), "-wait", std::to_string(sleeper.Pid()) + ",1,0"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("не смогла дождаться"), std::string::npos) << result.err;
}

TEST_F(SafetyE2E, ASecondRunOnTheSameTargetWaitsForTheLockThenFails) {
  // O_CLOEXEC matters: a flock belongs to the open file description, so a started morvex that
  // inherited this descriptor would keep the lock alive after the close below.
  const int fd = open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);  // another run holds the target
  // A wait of 0 fails at once instead of waiting for the holder, which here is the test itself.
  ExpectRefused({"sync", Desc().string(), "-lockwait", "0"}, "занят другим запуском");
  ExpectRefused({"build", Desc().string(), "-lockwait", "0"}, "занят другим запуском");

  // A run that finds the lock held waits for it.
  ChildProcess waiting({MORVEX_BIN, "sync", Desc().string(), "-lockwait", "120"});
  // Gives the child time to reach the lock while it is still held; otherwise it might start only
  // after the release and never wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Closes the last descriptor of the lock and so releases it, which lets the waiting run go on.
  close(fd);
  ProcessResult result = waiting.Wait();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(ReadFile(target_ / "readme.txt"), "read me\n");
}

}  // namespace
}  // namespace morvex::testing

namespace morvex::testing {
namespace {

// The mask 07777 keeps the permission bits with setuid, setgid and sticky and drops the file type.
// If stat fails, the test is marked as failed and 0 is returned, as st starts zeroed.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(SafetyE2E, ACopyThatDoesNotMatchTheMastersListIsNotAccepted) {
  // The master's list file is fresh, so it is what the target must match;
  // it gives app.bin the digest of other content than the file holds.
  WriteFile(master_ / "FileList.md5",
            "0123456789abcdef0123456789abcdef *bin\\app.bin\r\n"
            "ee1d4ad4a9a3d0fbd29c4fbc29d8cd54 *readme.txt\r\n");
  ProcessResult r = Run({"sync", Desc().string()});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find((target_ / "bin/app.bin").string() +
                       ": the copy does not match the master's list"),
            std::string::npos)
      << r.err;
  // The old file is still in place, so the mismatch was found before the copy replaced it.
  EXPECT_EQ(ReadFile(target_ / "bin/app.bin"), "binary v1");
  EXPECT_FALSE(fs::exists(target_ / "FileList.md5"));  // the next run looks again
}

TEST_F(SafetyE2E, AReplacedFileTakesTheMastersModeAndKeepsItsOwner) {
  // The modes are made to differ, 0755 against 0600, so the later check shows which side's mode
  // won.
  ASSERT_EQ(::chmod((master_ / "bin/app.bin").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((target_ / "bin/app.bin").c_str(), 0600), 0);
  // Changing the owner needs privileges, so the test fails here when run as an ordinary user. The
  // ids are unlike those of the running process: a file simply created anew would not have them.
  ASSERT_EQ(::chown((target_ / "bin/app.bin").c_str(), 4321, 4322), 0);
  ProcessResult r = Run({"sync", Desc().string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(target_ / "bin/app.bin"), "binary v2");
  EXPECT_EQ(ModeOf(target_ / "bin/app.bin"), 0755u);
  struct stat st {};
  ASSERT_EQ(::stat((target_ / "bin/app.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

TEST_F(SafetyE2E, ALinkInsideTheTargetIsNeverWrittenThrough) {
  const fs::path outside = scratch_.Path("outside");
  WriteFile(outside / "app.bin", "someone else's file");
  fs::remove_all(target_ / "bin");
  // The master's bin/app.bin now maps to a path that leads through the link to outside/app.bin, a
  // file that is not the target's.
  fs::create_directory_symlink(outside, target_ / "bin");
  ProcessResult r = Run({"sync", Desc().string()});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("symbolic link \"" + (target_ / "bin").string() + "\""), std::string::npos)
      << r.err;
  // Compares the whole directory, so an additional file left there, such as a temporary copy,
  // would fail the test as well.
  EXPECT_EQ(SnapshotTree(outside),
            (std::map<std::string, std::string>{{"app.bin", "someone else's file"}}));
}

TEST_F(SafetyE2E, AFileSizeLimitIsAWriteErrorNotASilentDeath) {
  // 1 << 20 is 1048576 bytes, sixteen times the limit of 65536 set below, so the copy must hit the
  // limit partway.
  WriteFile(master_ / "big.bin", std::string(1 << 20, 'b'));
  // The limit is the child's: lowered for the moment of the start only.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit low = saved;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without privileges.
  low.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  ChildProcess child({MORVEX_BIN, "sync", Desc().string()});
  // The child took the low limit with it at its start and keeps it; from here on the test process
  // writes without it again.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ProcessResult r = child.Wait();
  // Exceeding the limit raises SIGXFSZ, which ends a process by default. An exit code of 1 with
  // the EFBIG text shows that the failed write was reported instead.
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find((target_ / "big.bin").string() + ": " + std::strerror(EFBIG)),
            std::string::npos)
      << r.err;
  // The part already written must not remain under the final name, where it would look like a
  // complete file.
  EXPECT_FALSE(fs::exists(target_ / "big.bin"));
}

}  // namespace
}  // namespace morvex::testing
