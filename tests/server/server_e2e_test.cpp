// The real programs end to end: morvex syncing from morvex-server (or from
// a server in this process where the test needs to act between the list and
// a fetch) over 127.0.0.1, with MORVEX_FRONT=console.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "hashlist/md5.h"
#include "tests/support/built_server.h"
#include "tests/support/in_process_server.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/tree.h"

namespace morvex {
namespace {

using morvex::testing::BuiltServer;
using morvex::testing::InProcessServer;
using morvex::testing::MTimeNs;
using morvex::testing::ProcessResult;
using morvex::testing::ReadFile;
using morvex::testing::RunProgram;
using morvex::testing::Sandbox;
using morvex::testing::SetMTime;
using morvex::testing::SnapshotTree;
using morvex::testing::TreeDiff;
using morvex::testing::WriteFile;
namespace fs = std::filesystem;

// Seconds since the epoch, far enough in the past that a file just written by a test cannot carry
// this time by chance. A target file that has it must have been given it.
constexpr int64_t kMasterTime = 1300000000;

// Every test starts with a master "app" under a root and a target that differs from it in three
// ways: core.dll has other content, stale.txt is extra, and the remaining files are absent. The
// programs run as child processes, so the tests judge them by exit code, output and the trees left
// on disk.
class ServerE2ETest : public ::testing::Test {
 protected:
  // Also called by hand in FileRemovedOnTheServerMidRun to rebuild both trees, so it must keep
  // working when run twice on one fixture.
  void SetUp() override {
    root_ = tmp_.Path("root");
    master_ = root_ / "app";
    target_ = tmp_.Path("target");
    WriteFile(master_ / "App.exe", std::string(5000, 'x'));
    WriteFile(master_ / "lib" / "core.dll", "core v2");
    WriteFile(master_ / "lib" / "res" / "ru.txt", "Привет");
    WriteFile(master_ / "big.dat", std::string(700000, 'b'));
    WriteFile(master_ / "empty.txt", "");
    // The times are set after the writes, because writing a file would move its time again.
    for (const auto& [rel, c] : SnapshotTree(master_)) SetMTime(master_ / rel, kMasterTime);
    // "core v1" has the same length as the master's "core v2", so size alone cannot tell the two
    // apart.
    WriteFile(target_ / "lib" / "core.dll", "core v1");
    WriteFile(target_ / "stale.txt", "old");
  }

  // The descriptor's path relative to the temporary directory, where morvex
  // runs, so that relative paths on the command line are exercised too.
  std::string Descriptor(const std::string& list) {
    const std::string path = (target_ / "App.ini").string();
    std::string text = "[source]\r\nmaster=app\r\n";
    // With an empty argument the descriptor gets no list= line at all, rather than one with an
    // empty value.
    if (!list.empty()) text += "list=" + list + "\r\n";
    WriteFile(path, text);
    return "target/App.ini";
  }

  // The child runs in the sandbox root, which is what makes "target/App.ini" and a relative -diff
  // path resolve there.
  ProcessResult Morvex(std::vector<std::string> args, int limitSec = 60) {
    args.insert(args.begin(), MORVEX_BIN);
    return RunProgram(args, {.cwd = tmp_.Root(), .limitSeconds = limitSec});
  }

  std::map<std::string, std::string> TargetFiles(const std::string& list) {
    // The descriptor and the stored list live in the target but are no part of the master's
    // content. Leaving them out lets the result be compared directly with a snapshot of the
    // master.
    return SnapshotTree(target_, {"App.ini", list});
  }

  Sandbox tmp_;
  fs::path root_;
  fs::path master_;
  fs::path target_;
};

TEST_F(ServerE2ETest, SyncMakesTheTargetIdenticalAndCsvCarriesTheMastersTimes) {
  BuiltServer server(root_.string());
  ASSERT_NE(server.Port(), 0) << server.Log();
  struct Case {
    const char* list;
    bool masterTimes;
  };
  // Of the three kinds, the CSV list is the one expected to bring the master's file times to the
  // target; the MD5 and SFV cases expect them not to be set.
  static constexpr Case kCases[] = {
      {"files.csv", true}, {"files.md5", false}, {"files.sfv", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.list);
    // Each case starts from a fresh target, or files fetched by the case before would leave
    // nothing to do. Descriptor has to come after this, since it writes App.ini into the target.
    fs::remove_all(target_);
    WriteFile(target_ / "stale.txt", "old");
    const std::string desc = Descriptor(c.list);
    ProcessResult r = Morvex({"sync", desc, "-server", server.Text()});
    ASSERT_EQ(r.exitCode, 0) << r.Output();
    EXPECT_EQ(TreeDiff(TargetFiles(c.list), SnapshotTree(master_)), "");
    // Compares two truth values, so it checks both ways: with CSV the time must be 1300000000 s,
    // which is 1300000000000000000 ns, and with the other lists it must differ.
    EXPECT_EQ(MTimeNs(target_ / "lib" / "core.dll") == kMasterTime * 1000000000LL, c.masterTimes);
    // The second run finds nothing to do.
    r = Morvex({"sync", desc, "-server", server.Text()});
    ASSERT_EQ(r.exitCode, 0) << r.Output();
    // The Russian text says that no changes were found.
    EXPECT_NE(r.Output().find("Изменений не обнаружено"), std::string::npos) << r.Output();
  }
  EXPECT_EQ(server.Terminate(), 0);
  EXPECT_NE(server.Log().find("connection from 127.0.0.1"), std::string::npos) << server.Log();
}

// Each stop signal ends the server cleanly, naming the signal. SIGUSR1 is
// what wakes its signal thread when the server ended by itself: sent from
// outside before, it neither ends nor stops a server that goes on serving.
TEST_F(ServerE2ETest, StopSignalsEndTheServerCleanlyAndAStrayWakeSignalDoesNot) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // Copied into a string at once, because strsignal may reuse its buffer on a later call. The
    // same text is looked for in the server's log below.
    const std::string name = strsignal(sig);
    SCOPED_TRACE(name);
    BuiltServer server(root_.string());
    ASSERT_NE(server.Port(), 0) << server.Log();
    // Sent before the sync, so that a successful sync afterwards proves the server went on
    // serving.
    ASSERT_EQ(::kill(server.Pid(), SIGUSR1), 0);
    // Clears what the previous signal's round fetched. Descriptor, called among the arguments
    // below, then creates the target again.
    fs::remove_all(target_);
    const ProcessResult r = Morvex({"sync", Descriptor("files.md5"), "-server", server.Text()});
    EXPECT_EQ(r.exitCode, 0) << r.Output();
    ASSERT_EQ(::kill(server.Pid(), sig), 0);
    // Terminate adds a SIGTERM, which stays pending behind the one sent.
    EXPECT_EQ(server.Terminate(), 0) << server.Log();
    EXPECT_NE(server.Log().find("stopping on " + name + "\n"), std::string::npos) << server.Log();
    EXPECT_NE(server.Log().find("stopped\n"), std::string::npos) << server.Log();
  }
}

TEST_F(ServerE2ETest, ServerCommandLine) {
  ProcessResult help = RunProgram({MORVEX_SERVER_BIN, "--help"}, {.limitSeconds = 20});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.Output().find("--root DIR"), std::string::npos) << help.Output();
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* part;
  };
  // Exit code 2 stands for a command line that is wrong in itself, 1 for a well-formed one whose
  // root or address turns out unusable. Names under .invalid are reserved and do not resolve, so
  // the last case does not depend on the network.
  const std::vector<Case> cases = {
      {{"--port", "0"}, 2, "--root is required"},
      {{"--root", root_.string(), "--frobnicate"}, 2, "unknown option"},
      {{"--root", tmp_.Path("missing"), "--port", "0"}, 1, "missing"},
      {{"--root", root_.string(), "--listen", "no.such.host.invalid", "--port", "0"},
       1,
       "no.such.host.invalid"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {MORVEX_SERVER_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.part);
    ProcessResult r = RunProgram(argv, {.limitSeconds = 20});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.Output();
    EXPECT_NE(r.Output().find(c.part), std::string::npos) << r.Output();
  }
}

TEST_F(ServerE2ETest, PrepareAndResumeAgainstTheServer) {
  BuiltServer server(root_.string());
  ASSERT_NE(server.Port(), 0) << server.Log();
  const std::string desc = Descriptor("files.md5");
  const std::string diff = "pending.diff";
  // Taken after Descriptor has run and before prepare, to show below that prepare leaves the
  // target as it was.
  const auto before = TargetFiles("files.md5");
  ProcessResult r = Morvex({"prepare", desc, "-server", server.Text(), "-diff", diff});
  ASSERT_EQ(r.exitCode, 0) << r.Output();
  EXPECT_TRUE(fs::exists(fs::path(tmp_.Root()) / diff));
  // The list is kept beside the difference file under the same base name: pending.diff gives
  // pending.list.
  EXPECT_TRUE(fs::exists(tmp_.Path("pending.list")));
  EXPECT_EQ(TreeDiff(TargetFiles("files.md5"), before), "");
  r = Morvex({"resume", desc, "-server", server.Text(), "-diff", diff});
  ASSERT_EQ(r.exitCode, 0) << r.Output();
  EXPECT_EQ(TreeDiff(TargetFiles("files.md5"), SnapshotTree(master_)), "");
  // A completed resume takes the difference file away, so it cannot be applied a second time.
  EXPECT_FALSE(fs::exists(fs::path(tmp_.Root()) / diff));
}

TEST_F(ServerE2ETest, ServerTextsThatCannotConnect) {
  const std::string desc = Descriptor("");
  const auto before = TargetFiles("");
  // No port and a port that is not a number both mean 211. The test holds
  // that port bound without listening, so a connection there is refused
  // whatever else runs on this machine; ":5000" names no host.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(211);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Ports below 1024 usually need privilege to bind on Linux, so the test is also skipped for an
  // ordinary user.
  if (bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(holder);
    GTEST_SKIP() << "port 211 on 127.0.0.1 is in use here";
  }
  for (const char* text : {"127.0.0.1", "127.0.0.1:abc", "127.0.0.1:", ":5000"}) {
    SCOPED_TRACE(text);
    ProcessResult r = Morvex({"sync", desc, "-server", text});
    EXPECT_EQ(r.exitCode, 1) << r.Output();
    EXPECT_EQ(TreeDiff(TargetFiles(""), before), "");
  }
  close(holder);
}

TEST_F(ServerE2ETest, ServerDyingMidRunGivesACleanErrorAndTheNextRunConverges) {
  const std::string desc = Descriptor("files.csv");
  {
    InProcessServer server(root_.string());
    // Atomic because the hook is called while the server handles requests, not by the test's own
    // code.
    std::atomic<int> fetched{0};
    // The third fetch finds the server gone: the connection drops there.
    server.Server().SetFetchHook([&](const std::string&) { return ++fetched < 3; });
    ProcessResult r = Morvex({"sync", desc, "-server", server.Text()});
    EXPECT_EQ(r.exitCode, 1) << r.Output();
    EXPECT_NE(r.Output().find("ERROR"), std::string::npos) << r.Output();
  }
  // Every target file is either its old content or the master's, never a
  // part of it, and no temporary is left next to them.
  const auto master = SnapshotTree(master_);
  for (const auto& [rel, content] : TargetFiles("files.csv")) {
    SCOPED_TRACE(rel);
    const bool old =
        (rel == "lib/core.dll" && content == "core v1") || (rel == "stale.txt" && content == "old");
    // count is asked before at, which throws for a name the master lacks, such as stale.txt. A
    // truncated file would match neither its old content nor the master's and fail here.
    EXPECT_TRUE(old || (master.count(rel) && master.at(rel) == content));
  }
  // The first server was destroyed at the end of the block above, so this one serves the same root
  // afresh to a target that may be partly updated.
  InProcessServer again(root_.string());
  ProcessResult r = Morvex({"sync", desc, "-server", again.Text()});
  ASSERT_EQ(r.exitCode, 0) << r.Output();
  EXPECT_EQ(TreeDiff(TargetFiles("files.csv"), master), "");
}

TEST_F(ServerE2ETest, FileRemovedOnTheServerMidRun) {
  struct Case {
    const char* errorMode;  // nullptr: the default (2)
    int exitCode;
  };
  // With -error 0 the run reports the missing file and still ends with 0; by default the same
  // report makes it end with 1. The checks after the run are the same for both.
  static constexpr Case kCases[] = {{"0", 0}, {nullptr, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.errorMode ? c.errorMode : "default");
    fs::remove_all(target_);
    fs::remove_all(master_);
    // The hook of the previous case deleted core.dll from the master, so both trees are removed
    // and built anew.
    SetUp();
    const std::string desc = Descriptor("files.csv");
    InProcessServer server(root_.string());
    server.Server().SetFetchHook([this](const std::string& name) {
      // Names arrive with backslashes, as the lists spell them. By the time of this fetch the
      // client already has a list naming core.dll, so the file vanishes between list and fetch.
      if (name == "lib\\core.dll") fs::remove(master_ / "lib" / "core.dll");
      return true;
    });
    std::vector<std::string> args = {"sync", desc, "-server", server.Text()};
    if (c.errorMode) args.insert(args.end(), {"-error", c.errorMode});
    ProcessResult r = Morvex(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.Output();
    // The Russian text says that the file was not found on the server, and gives its name with the
    // master's in front.
    EXPECT_NE(r.Output().find("Файл \"app\\lib\\core.dll\" не найден на сервере"),
              std::string::npos)
        << r.Output();
    // The target keeps its old copy; the list is not stored, so the next run
    // looks at the difference again.
    EXPECT_EQ(ReadFile(target_ / "lib" / "core.dll"), "core v1");
    // App.exe is in any full list of this master, so its absence shows that the new list was not
    // stored.
    EXPECT_EQ(ReadFile(target_ / "files.csv").find("App.exe"), std::string::npos);
  }
}

TEST_F(ServerE2ETest, FiftyClientsAtOnceFromOneMaster) {
  fs::remove_all(master_);
  // Enough files that each client holds its connection through many
  // requests while the others come and go; more would only add to the time.
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) {
    // Spreads the files over 40 directories, ten in each, with sizes from 100 to 499 bytes. For i
    // = 399 this gives d39/f399.txt with 499 letters 'j'.
    WriteFile(master_ / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".txt"),
              std::string(static_cast<size_t>(100 + i % 900), static_cast<char>('a' + i % 26)));
  }
  // Every client comes from 127.0.0.1 here.
  BuiltServer server(root_.string(), {"--max-per-peer", "0"});
  ASSERT_NE(server.Port(), 0) << server.Log();
  constexpr int kClients = 50;
  std::vector<std::thread> threads;
  // Sized before the first thread starts. Each thread then writes just its own element and the
  // vector does not reallocate, so no lock is needed.
  std::vector<ProcessResult> results(kClients);
  for (int i = 0; i < kClients; ++i) {
    const fs::path dir = fs::path(tmp_.Root()) / ("t" + std::to_string(i));
    WriteFile(dir / "App.ini", "[source]\r\nmaster=app\r\nlist=files.csv\r\n");
    // i is captured by value because the loop goes on changing it; the captured references stay
    // valid until the join below.
    threads.emplace_back([&, i, dir] {
      results[static_cast<size_t>(i)] = RunProgram(
          {MORVEX_BIN, "sync", "t" + std::to_string(i) + "/App.ini", "-server", server.Text()},
          {.cwd = tmp_.Root(), .limitSeconds = 120});
    });
  }
  // The results may be read only after this, when no thread writes to them any more.
  for (auto& t : threads) t.join();
  const auto master = SnapshotTree(master_);
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[static_cast<size_t>(i)].exitCode, 0)
        << results[static_cast<size_t>(i)].Output();
    EXPECT_EQ(TreeDiff(SnapshotTree(fs::path(tmp_.Root()) / ("t" + std::to_string(i)),
                                    {"App.ini", "files.csv"}),
                       master),
              "");
  }
  const long peak = server.PeakKiB();
  std::cout << "[ server peak memory for " << kClients << " clients x " << kFiles
            << " files: " << peak << " KiB ]" << std::endl;
  // The figure goes into the test report; no limit on it is asserted here.
  RecordProperty("server_peak_kib", static_cast<int>(peak));
  EXPECT_EQ(server.Terminate(), 0);
}

TEST_F(ServerE2ETest, AnEmptyMasterAndTooManyDeletionsAreRefusedBeforeAnyChange) {
  BuiltServer server(root_.string());
  ASSERT_NE(server.Port(), 0) << server.Log();
  const std::string desc = Descriptor("files.md5");
  const auto before = TargetFiles("files.md5");

  // stale.txt is the one deletion.
  ProcessResult r = Morvex({"sync", desc, "-server", server.Text(), "-maxdelete", "0"});
  EXPECT_EQ(r.exitCode, 1) << r.Output();
  EXPECT_NE(r.Output().find("maxdelete=0"), std::string::npos) << r.Output();
  EXPECT_EQ(TargetFiles("files.md5"), before);

  // Empties the master but keeps its directory, so the server still finds the master and the
  // client gets an empty list rather than a missing master.
  for (const auto& entry : fs::directory_iterator(master_)) fs::remove_all(entry.path());
  r = Morvex({"sync", desc, "-server", server.Text()});
  EXPECT_EQ(r.exitCode, 1) << r.Output();
  EXPECT_EQ(TargetFiles("files.md5"), before);

  // The same run with the option is let through, and removes all the target's files apart from the
  // descriptor and the list.
  r = Morvex({"sync", desc, "-server", server.Text(), "-allowempty"});
  EXPECT_EQ(r.exitCode, 0) << r.Output();
  EXPECT_TRUE(TargetFiles("files.md5").empty());
  // The permission holds for that one run and must not be written into the descriptor, where it
  // would apply to later ones.
  EXPECT_EQ(ReadFile(target_ / "App.ini").find("allowempty"), std::string::npos);
}

TEST_F(ServerE2ETest, SpellingsThatDifferOnlyInCaseArePairedExactly) {
  BuiltServer server(root_.string());
  ASSERT_NE(server.Port(), 0) << server.Log();
  WriteFile(master_ / "Readme.txt", "the master's readme");
  WriteFile(target_ / "Readme.txt", "an old readme");
  // Needs a file system that tells letter case apart. The master has just the spelling Readme.txt,
  // so this file must be neither overwritten by it nor deleted as extra.
  WriteFile(target_ / "README.TXT", "another file of the user");
  const std::string desc = Descriptor("files.md5");
  // The first run updates Readme.txt. The second must find nothing to do, yet still mention the
  // file it leaves alone.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ProcessResult r = Morvex({"sync", desc, "-server", server.Text()});
    EXPECT_EQ(r.exitCode, 0) << r.Output();
    EXPECT_EQ(ReadFile(target_ / "Readme.txt"), "the master's readme");
    EXPECT_EQ(ReadFile(target_ / "README.TXT"), "another file of the user");
    // The Russian words say that the file is not changed.
    EXPECT_NE(r.Output().find("README.TXT\" не изменяется"), std::string::npos) << r.Output();
    if (run == 2) {
      EXPECT_EQ(r.Output().find("Result:"), std::string::npos) << "nothing left to do\n"
                                                               << r.Output();
    }
  }
}

}  // namespace
}  // namespace morvex

namespace morvex {
namespace {

// Gives the permission bits with setuid, setgid and sticky, without the file type. When stat fails
// the test is marked as failed and the result is 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(ServerE2ETest, ReplacedFilesKeepTheirModeAndNewOnesFollowExecMask) {
  BuiltServer server(root_.string());
  ASSERT_NE(server.Port(), 0) << server.Log();
  // The mask can be read through umask only by setting it, so it is set to 0 and put back at once.
  const mode_t umaskNow = ::umask(0);
  ::umask(umaskNow);
  WriteFile(master_ / "bin" / "start.sh", "#!/bin/sh\necho v2\n");
  WriteFile(target_ / "App.exe", "the old program");
  // 0750 differs from what a new file would usually get, with or without the exec mask, so the
  // check below can tell a kept mode from a fresh one.
  ASSERT_EQ(::chmod((target_ / "App.exe").c_str(), 0750), 0);
  // Giving a file to another owner needs privilege, so this step requires the test to run as root.
  ASSERT_EQ(::chown((target_ / "App.exe").c_str(), 4321, 4322), 0);
  const std::string desc = Descriptor("");
  ProcessResult r = Morvex({"sync", desc, "-server", server.Text(), "-execmask", "*.sh;*.exe"});
  ASSERT_EQ(r.exitCode, 0) << r.Output();
  EXPECT_EQ(ReadFile(target_ / "App.exe"), std::string(5000, 'x'));
  EXPECT_EQ(ModeOf(target_ / "App.exe"), 0750u);  // replaced: its own mode, not the mask's
  struct stat st {};
  ASSERT_EQ(::stat((target_ / "App.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  // With a umask of 022, for example, a new file matching the mask gets 0755, and big.dat, which
  // does not match, gets 0644.
  EXPECT_EQ(ModeOf(target_ / "bin" / "start.sh"), 0777u & ~umaskNow);
  EXPECT_EQ(ModeOf(target_ / "big.dat"), 0666u & ~umaskNow);
  // The updated script can be started again.
  ProcessResult run = RunProgram({(target_ / "bin" / "start.sh").string()});
  EXPECT_EQ(run.exitCode, 0) << run.Output();
  EXPECT_NE(run.Output().find("v2"), std::string::npos) << run.Output();
}

TEST_F(ServerE2ETest, AFileThatDoesNotMatchTheMastersListIsNotAccepted) {
  BuiltServer server(root_.string());
  ASSERT_NE(server.Port(), 0) << server.Log();
  // The master's list file is fresh and served as it is; it claims another
  // content for core.dll than the server sends.
  const std::string desc = Descriptor("files.md5");
  std::string list;
  // The snapshot is taken before files.md5 is written, so the list does not name itself.
  for (const auto& [rel, content] : SnapshotTree(master_)) {
    // The false content is as long as the real one, so the mismatch has to be found by the hash.
    const std::string claimed = rel == "lib/core.dll" ? std::string("core v3") : content;
    std::string name = rel;
    std::replace(name.begin(), name.end(), '/', '\\');
    list += MD5OfString(claimed) + " *" + name + "\r\n";
  }
  // Written last, while SetUp put the times of the master's files far in the past, so the list is
  // newer than what it describes.
  WriteFile(master_ / "files.md5", list);
  ProcessResult r = Morvex({"sync", desc, "-server", server.Text()});
  EXPECT_EQ(r.exitCode, 1) << r.Output();
  EXPECT_NE(r.Output().find("does not match the master's list"), std::string::npos) << r.Output();
  EXPECT_EQ(ReadFile(target_ / "lib" / "core.dll"), "core v1");
  // The error names the hash of what actually arrived, "core v2", so a user can compare it with
  // the list's.
  EXPECT_NE(r.Output().find("MD5 " + MD5OfString("core v2")), std::string::npos) << r.Output();
  EXPECT_EQ(ReadFile(target_ / "App.exe"), std::string(5000, 'x'));  // before it in the list
  // The list must not be stored after a refused file, or the target would hold a record of content
  // it does not have.
  EXPECT_FALSE(fs::exists(target_ / "files.md5"));
}

TEST_F(ServerE2ETest, NamesFromTheServerReachTheTerminalWithoutControlCharacters) {
  BuiltServer server(root_.string());
  ASSERT_NE(server.Port(), 0) << server.Log();
  // The name holds three control characters: ESC and BEL around a sequence that would set the
  // window title, then ESC before one that would clear the screen.
  WriteFile(master_ / "evil\x1b]0;owned\x07\x1b[2J.txt", "x");
  ProcessResult r = Morvex({"sync", Descriptor(""), "-server", server.Text()});
  EXPECT_EQ(r.exitCode, 0) << r.Output();
  EXPECT_EQ(r.Output().find('\x1b'), std::string::npos) << r.Output();
  // Each control character becomes one question mark, and the printable rest stays: one before
  // "]0;owned" and two before "[2J".
  EXPECT_NE(r.Output().find("evil?]0;owned??[2J.txt"), std::string::npos) << r.Output();
  EXPECT_EQ(ReadFile(target_ / "evil\x1b]0;owned\x07\x1b[2J.txt"), "x");  // the file keeps its name
}

}  // namespace
}  // namespace morvex
