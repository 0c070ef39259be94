// The morvex program as users run it: real binary, real trees, console front.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/e2e.h"

namespace morvex::testing {
namespace {

// A helper process that shares the test's environment and output.
const testing::ProcessOptions kPlain{.consoleFront = false, .capture = false};

// Left out of both snapshots in TargetMatchesMaster: the descriptor and the list belong to a
// side's own bookkeeping, so a difference in them does not count as a failed synchronisation.
const std::set<std::string> kTargetOwnFiles{"App.ini", "FileList.md5"};

// The target one level deeper than the master, so that "..\\x" names
// different files on the two sides.
class MorvexE2E : public SmallTreeE2E {
 protected:
  // With the target at t/target, "..\\outside.txt" read from the target means t/outside.txt, while
  // read from the master it means outside.txt in the scratch root.
  // MasterListReachingOutsideTheTargetIsRefused checks both places.
  MorvexE2E() : SmallTreeE2E("t/target") {}

  // Compares whole snapshots, so a file missing from the target, a file left over in it and a file
  // with other content each make the result false.
  [[nodiscard]] bool TargetMatchesMaster() const {
    return SnapshotTree(target_, kTargetOwnFiles) == SnapshotTree(master_, kTargetOwnFiles);
  }
};

// Two runs on one target: the first starts from a target without the master's state, the second
// from what the first left behind, list included.
TEST_F(MorvexE2E, SyncFollowsTheMasterAcrossRuns) {
  ProcessResult first = Run({"sync", Desc().string()});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_TRUE(TargetMatchesMaster());
  // stale.tmp exists only in the target, so its absence shows that a sync also deletes, not just
  // copies.
  EXPECT_FALSE(fs::exists(target_ / "stale.tmp"));
  EXPECT_TRUE(fs::exists(target_ / "FileList.md5")) << "the master's list becomes the target's";

  // One change of each kind before the second run: an edited file, a new one and a removed one.
  WriteFile(master_ / "readme.txt", "read me, version 2\n");
  WriteFile(master_ / "data/new.txt", "new\n");
  fs::remove(master_ / "bin/app.bin");
  ProcessResult second = Run({"sync", Desc().string()});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(TargetMatchesMaster());
}

TEST_F(MorvexE2E, SyncWaitsForTheProcessThenStartsTheRunProgram) {
  // Started before morvex, so the pid handed to -wait belongs to a live process for about a
  // second.
  ChildProcess sleeper({"sleep", "1"}, kPlain);
  fs::path marker = scratch_.Path("marker");
  ProcessResult result = Run({"sync", Desc().string(), "-wait", std::to_string(sleeper.Pid()),
                              "-run", "touch " + marker.string()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // morvex may only return once the process it waited for has ended.
  EXPECT_TRUE(sleeper.Ended());
  EXPECT_TRUE(TargetMatchesMaster());
  // The program given to -run is started but not waited for, so the marker may appear only after
  // Run has returned; a plain exists() here would be a race.
  EXPECT_TRUE(WaitForFile(marker));
  EXPECT_NE(result.err.find("Запуск процесса: touch "), std::string::npos) << result.err;
}

TEST_F(MorvexE2E, FailedSyncDoesNotStartTheRunProgram) {
  // The master directory itself is gone, which must count as an error. Were it read as a master
  // without files, the sync would have to delete everything in the target.
  fs::remove_all(master_);
  fs::path marker = scratch_.Path("marker");
  ProcessResult result = Run({"sync", Desc().string(), "-run", "touch " + marker.string()});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("Исходный каталог"), std::string::npos) << result.err;
  // A started touch would not be waited for; give it time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(marker));
  // A successful sync removes stale.tmp, so its survival shows that no deletion was made before
  // the failure.
  EXPECT_TRUE(fs::exists(target_ / "stale.tmp"));
}

TEST_F(MorvexE2E, WaitTimeOutStopsBeforeAnythingIsDone) {
  // 30 seconds far outlast the limit of one second given below as "PID,1", so the wait can only
  // end by timing out.
  ChildProcess sleeper({"sleep", "30"}, kPlain);
  const std::string pid = std::to_string(sleeper.Pid());
  ProcessResult result = Run({"sync", Desc().string(), "-wait", pid + ",1"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("Программа синхронизации не смогла дождаться завершения процесса"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(pid + ",1"), std::string::npos)
      << "the raw command line follows the message: " << result.err;
  // Uses the file that a sync would have deleted to show that the run stopped at the wait.
  EXPECT_TRUE(fs::exists(target_ / "stale.tmp"));
}

TEST_F(MorvexE2E, RunStartsItsProgramAfterTheWait) {
  ChildProcess quick({"true"}, kPlain);
  (void)quick.Wait();  // an ended process is not waited for
  // The marker is the only trace of the started program, because morvex's exit code tells nothing
  // about what touch did.
  fs::path marker = scratch_.Path("marker");
  ProcessResult result =
      Run({"run", "touch " + marker.string(), "-wait", std::to_string(quick.Pid()), "-verbose"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(WaitForFile(marker));

  // A program that cannot be started must show in the exit code and leave some text on stderr; the
  // wording is left open.
  ProcessResult missing = Run({"run", scratch_.Path("no-such-program")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_FALSE(missing.err.empty());
}

TEST_F(MorvexE2E, PrepareThenResumeAppliesTheChangesAndRemovesTheFiles) {
  fs::path diff = scratch_.Path("pending.diff");
  // This name is never passed to morvex: the list goes beside the change file with the extension
  // replaced, pending.diff giving pending.list.
  fs::path list = scratch_.Path("pending.list");
  ProcessResult prepare = Run({"prepare", Desc().string(), "-diff", diff.string()});
  ASSERT_EQ(prepare.exitCode, 0) << prepare.err;
  // Both halves of the pair must exist here, otherwise the checks after resume that they are gone
  // would prove nothing.
  ASSERT_TRUE(fs::exists(diff));
  ASSERT_TRUE(fs::exists(list));
  // A deletion is recorded as "-", the relative path and CRLF. stale.tmp is in the target only, so
  // it has to appear in this form.
  EXPECT_NE(ReadFile(diff).find("-stale.tmp\r\n"), std::string::npos) << ReadFile(diff);
  EXPECT_EQ(ReadFile(target_ / "readme.txt"), "an older text\n") << "prepare changes nothing";

  ProcessResult resume = Run({"resume", Desc().string(), "-diff", diff.string()});
  ASSERT_EQ(resume.exitCode, 0) << resume.err;
  EXPECT_TRUE(TargetMatchesMaster());
  // resume consumes its input: a pair left in place could be applied again later to a target that
  // has moved on.
  EXPECT_FALSE(fs::exists(diff));
  EXPECT_FALSE(fs::exists(list));
}

TEST_F(MorvexE2E, PrepareOnIdenticalTreesReplacesAnOlderPairWithAnEmptyOne) {
  // Makes the two trees equal, so the prepare below has no change to record.
  ASSERT_EQ(Run({"sync", Desc().string()}).exitCode, 0);
  fs::path diff = scratch_.Path("pending.diff");
  // If prepare left this old file alone because it found nothing to do, the resume below would
  // delete readme.txt from the target.
  WriteFile(diff, "-readme.txt\r\n");  // left by an earlier prepare
  ProcessResult prepare = Run({"prepare", Desc().string(), "-diff", diff.string()});
  ASSERT_EQ(prepare.exitCode, 0) << prepare.err;
  EXPECT_EQ(ReadFile(diff), "");
  EXPECT_NE(prepare.err.find("Изменений не обнаружено"), std::string::npos) << prepare.err;
  ProcessResult resume = Run({"resume", Desc().string(), "-diff", diff.string()});
  EXPECT_EQ(resume.exitCode, 0) << resume.err;
  // Still equal after resume, so the old "-readme.txt" line was not applied.
  EXPECT_TRUE(TargetMatchesMaster());
  EXPECT_FALSE(fs::exists(diff));
}

TEST_F(MorvexE2E, ResumeRemovesTheChangeFilesAfterAFailureToo) {
  fs::path diff = scratch_.Path("broken.diff");
  fs::path list = scratch_.Path("broken.list");
  // "?" is no known operation sign, so resume fails while reading the changes.
  WriteFile(diff, "?not a change\r\n");
  // Created so that its removal can be observed; without it the check on the list below would pass
  // for a file that never existed.
  WriteFile(list, "");
  ProcessResult resume = Run({"resume", Desc().string(), "-diff", diff.string()});
  EXPECT_EQ(resume.exitCode, 1);
  EXPECT_NE(resume.err.find("Не известный символ файловой операции"), std::string::npos)
      << resume.err;
  EXPECT_FALSE(fs::exists(diff));
  EXPECT_FALSE(fs::exists(list));
  // The failed resume cleans up its own files but leaves the target as it was.
  EXPECT_TRUE(fs::exists(target_ / "stale.tmp"));
}

// Walks one target through the exit codes of check: 1 for an error, 0 for no difference, 2 for
// differences found. The steps build on each other, so their order matters.
TEST_F(MorvexE2E, BuildAndCheckReportDifferencesByExitCode) {
  ProcessResult noList = Run({"check", Desc().string()});
  // No list has been built yet, and this must give 1 and not 2, so that a caller can tell "could
  // not check" from "something differs".
  EXPECT_EQ(noList.exitCode, 1) << "a check needs a list built beforehand";

  ProcessResult build = Run({"build", Desc().string()});
  ASSERT_EQ(build.exitCode, 0) << build.err;
  EXPECT_TRUE(fs::exists(target_ / "FileList.md5"));
  EXPECT_NE((build.out + build.err).find("перестроен"), std::string::npos);

  ProcessResult clean = Run({"check", Desc().string()});
  EXPECT_EQ(clean.exitCode, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find("Изменено: 0"), std::string::npos) << clean.out;

  // extra.txt stays in place for the rest of the test. It is reported as "+extra.txt" with code 2
  // only when -new is given.
  WriteFile(target_ / "extra.txt", "not in the list\n");
  ProcessResult addedOnly = Run({"check", Desc().string()});
  EXPECT_EQ(addedOnly.exitCode, 0) << "without -new only listed files are checked";
  ProcessResult searchNew = Run({"check", Desc().string(), "-new"});
  EXPECT_EQ(searchNew.exitCode, 2);
  EXPECT_NE(searchNew.out.find("+extra.txt"), std::string::npos) << searchNew.out;

  WriteFile(target_ / "readme.txt", "edited by hand\n");
  // Run without -new again, so extra.txt does not count and the code 2 comes from readme.txt
  // alone, marked "*" as changed.
  ProcessResult changed = Run({"check", Desc().string()});
  EXPECT_EQ(changed.exitCode, 2);
  EXPECT_NE(changed.out.find("*readme.txt"), std::string::npos) << changed.out;
}

TEST_F(MorvexE2E, MasterListReachingOutsideTheTargetIsRefused) {
  // Gives the master a descriptor of its own, so that build can be run on it and leaves a list
  // there.
  WriteDescriptor(master_ / "App.ini", {"list=FileList.md5"});
  ProcessResult build = Run({"build", (master_ / "App.ini").string()});
  ASSERT_EQ(build.exitCode, 0) << build.err;  // a fresh master list, read instead of a scan
  fs::path masterList = master_ / "FileList.md5";
  ASSERT_TRUE(fs::exists(masterList));
  // The file really exists beside the master, so a refusal cannot be put down to a missing source
  // file.
  WriteFile(scratch_.Path("outside.txt"), "the master's neighbour\n");
  // Appends an entry in the list's own form: 32 hex digits, a space, "*", a path with backslashes,
  // CRLF. The genuine entries stay, so there are also valid changes that the run must hold back.
  WriteFile(masterList,
            ReadFile(masterList) + "0123456789abcdef0123456789abcdef *..\\outside.txt\r\n");
  auto before = SnapshotTree(target_, kTargetOwnFiles);

  ProcessResult result = Run({"sync", Desc().string()});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("..\\outside.txt"), std::string::npos) << result.err;
  EXPECT_EQ(SnapshotTree(target_, kTargetOwnFiles), before) << "nothing is applied";
  // Where "..\\outside.txt" would land if it were resolved against the target.
  EXPECT_FALSE(fs::exists(scratch_.Path("t/outside.txt")));
  EXPECT_EQ(ReadFile(scratch_.Path("outside.txt")), "the master's neighbour\n");
}

// One row of the table below: the label shows up in the trace of a failure, and the message is a
// part that stderr must contain, not the whole output.
struct BadCommandLine {
  const char* label;
  std::vector<std::string> args;
  const char* message;
};

TEST_F(MorvexE2E, MalformedCommandLinesEndWithTheMessageAndCodeOne) {
  // In "value then stray", -master takes "m" as its value, so only "x" is left over. In the case
  // with the empty argument, -verbose takes no value, so "" is refused as a parameter and not
  // skipped.
  const std::vector<BadCommandLine> cases{
      {"stray argument", {"sync", "App.ini", "extra"}, "Не верный параметр \"extra\""},
      {"empty option position", {"sync", "App.ini", "-verbose", ""}, "Не верный параметр \"\""},
      {"value then stray", {"sync", "-master", "m", "x"}, "Не верный параметр \"x\""},
      {"unknown command", {"frobnicate", "App.ini"}, "Неизвестная команда \"frobnicate\":"},
      {"resume without a change file", {"resume", "App.ini"}, "Не задан файл изменений"},
      {"prepare without a change file",
       {"prepare", "App.ini", "-verbose"},
       "Не задан файл изменений"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessResult result = Run(c.args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

TEST_F(MorvexE2E, NoCommandWithoutADisplayEndsWithAMessage) {
  ProcessResult result = Run({});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("give a command"), std::string::npos) << result.err;
}

TEST_F(MorvexE2E, AWindowModuleThatIsMissingIsNamedNotTheDisplay) {
  // The program alone, without the module that is beside it in the build.
  const fs::path program = scratch_.Path("alone/morvex");
  fs::create_directories(program.parent_path());
  // Only the executable is copied, so a search for the module beside the program finds nothing.
  fs::copy_file(MORVEX_BIN, program);
  ProcessOptions options;
  // With the console front requested the program would not try to open a window at all.
  options.consoleFront = false;
  // The offscreen platform needs no display, so a complaint about the display would name the wrong
  // cause. The empty MORVEX_FRONT overrides a value inherited from the test's environment.
  options.env = {"QT_QPA_PLATFORM=offscreen", "MORVEX_FRONT="};
  ProcessResult result = RunProgram({program.string()}, options);
  EXPECT_EQ(result.exitCode, 1);
  // A build without a window has no module to load, so for it the exit code and this message are
  // all there is to check.
  if (result.err.find("this build has no window") != std::string::npos) return;
  EXPECT_NE(result.err.find("cannot load the window module"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("the window could not be opened"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("no display"), std::string::npos) << result.err;
}

TEST_F(MorvexE2E, HelpAndVersion) {
  // All three spellings must give the same topics on stdout with code 0.
  for (const char* word : {"help", "--help", "-h"}) {
    SCOPED_TRACE(word);
    ProcessResult help = Run({word});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* topic : {"sync", "resume", "run", "build", "check", "prepare", "-wait", "-run",
                              "-diff", "Exit codes"}) {
      EXPECT_NE(help.out.find(topic), std::string::npos) << topic;
    }
  }
  ProcessResult version = Run({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // Only the prefix is fixed, so a new version number does not break the test.
  EXPECT_TRUE(version.out.starts_with("morvex ")) << version.out;
}

}  // namespace
}  // namespace morvex::testing
