// The command line as administrators and scripts use it, with the real
// binaries: the dry run, option names, overrides, the output switches and
// the log file.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace morvex::e2e {
namespace {

// Every entry below root (directories and links too) with its kind, mode,
// modification time and, for files, content: equal snapshots mean nothing
// was written, renamed, created or deleted.
std::map<std::string, std::string> DiskState(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) != 0) continue;
    std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) text += " " + ReadFile(entry.path());
    if (S_ISLNK(st.st_mode)) text += " -> " + fs::read_symlink(entry.path()).string();
    state[fs::relative(entry.path(), root).generic_string()] = text;
  }
  return state;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// morvex-server on a free port of 127.0.0.1, serving `root`.
class Server {
 public:
  Server(const fs::path& root, const fs::path& work, std::vector<std::string> extra = {}) {
    const fs::path portFile = work / "server.port";
    std::vector<std::string> argv{MORVEX_SERVER_BIN, "--root",         root.string(), "--port", "0",
                                  "--port-file",     portFile.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    fs::create_directories(work);
    pid_ = StartProgram(argv, work, {});
    if (WaitForFile(portFile)) port_ = std::stoi(ReadFile(portFile));
  }
  ~Server() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  [[nodiscard]] std::string Text() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class CommandLineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(master_ / "readme.txt", "read me\n");
    WriteFile(master_ / "bin/app.bin", std::string(70000, 'x'));
    WriteFile(master_ / "data/deep/table.csv", "a;b;c\n1;2;3\n");
    WriteFile(target_ / "readme.txt", "an older text\n");
    WriteFile(target_ / "stale.tmp", "left over\n");
    WriteDescriptor(Desc(), {"master=" + master_.string(), "list=FileList.md5"});
  }

  [[nodiscard]] fs::path Desc() const { return target_ / "App.ini"; }
  RunResult Run(const std::vector<std::string>& args) { return Morvex(args, out_); }

  ScratchDir scratch_;
  fs::path master_ = scratch_ / "master";
  fs::path target_ = scratch_ / "target";
  // Outside both trees, so that capturing the output changes neither.
  ScratchDir outDir_;
  fs::path out_ = outDir_.Path();
};

TEST_F(CommandLineE2E, DryRunShowsWhatSyncWouldDoAndWritesNothing) {
  // What a sync would write: the adopted settings of a master descriptor of
  // higher priority, a pending deletion, a scanned target list, a changed
  // descriptor (the option differs from it), the changes themselves.
  WriteDescriptor(master_ / "App.ini", {"priority=5", "exdir=data"});
  WriteDescriptor(Desc(), {"master=" + master_.string(), "list=FileList.md5", "del=old.bak"});
  WriteFile(target_ / "old.bak", "set aside by an earlier run\n");
  const auto before = DiskState(scratch_.Path());

  for (const char* spelling : {"-dryrun", "-n", "--dry-run"}) {
    SCOPED_TRACE(spelling);
    RunResult dry = Run({"sync", Desc().string(), spelling, "-inmask", "*"});
    EXPECT_EQ(dry.code, 2) << dry.err;
    EXPECT_EQ(DiskState(scratch_.Path()), before) << "a dry run writes nothing";
    EXPECT_TRUE(Has(dry.out, "+bin\\app.bin\n")) << dry.out;
    EXPECT_TRUE(Has(dry.out, "*readme.txt\n")) << dry.out;
    EXPECT_TRUE(Has(dry.out, "-stale.tmp\n")) << dry.out;
    // The pending deletion a sync makes when it loads the descriptor.
    EXPECT_TRUE(Has(dry.out, "-old.bak\n")) << dry.out;
    EXPECT_FALSE(Has(dry.out, "table.csv")) << "the master's exdir is adopted\n" << dry.out;
    EXPECT_TRUE(Has(dry.out, "Неизменно: 0; Добавлено: 1; Удалено: 2; Изменено: 1")) << dry.out;
    EXPECT_TRUE(Has(dry.err, "Сервер обновил параметры синхронизации")) << dry.err;
  }

  // The real run does what the dry run showed; afterwards nothing is left.
  RunResult sync = Run({"sync", Desc().string()});
  ASSERT_EQ(sync.code, 0) << sync.err;
  EXPECT_TRUE(fs::exists(target_ / "bin/app.bin"));
  EXPECT_FALSE(fs::exists(target_ / "stale.tmp"));
  EXPECT_FALSE(fs::exists(target_ / "data"));
  EXPECT_FALSE(fs::exists(target_ / "old.bak"));
  const auto synced = DiskState(scratch_.Path());
  RunResult again = Run({"sync", Desc().string(), "-dryrun"});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_TRUE(Has(again.err, "Изменений не обнаружено")) << again.err;
  EXPECT_EQ(DiskState(scratch_.Path()), synced);
}

TEST_F(CommandLineE2E, DryRunWithTheServerEngineWritesNothing) {
  const fs::path root = scratch_ / "root";
  fs::create_directories(root);
  fs::rename(master_, root / "app");
  WriteDescriptor(root / "app" / "App.ini", {"priority=5", "exdir=data"});
  Server server(root, outDir_ / "server", {"--descriptor", "App.ini"});
  ASSERT_NE(server.Port(), 0);
  WriteDescriptor(Desc(), {"master=app", "server=" + server.Text(), "list=FileList.csv"});
  const auto before = DiskState(scratch_.Path());

  RunResult dry = Run({"sync", Desc().string(), "-dryrun"});
  EXPECT_EQ(dry.code, 2) << dry.err;
  EXPECT_EQ(DiskState(scratch_.Path()), before);
  EXPECT_TRUE(Has(dry.out, "+bin\\app.bin\n")) << dry.out;
  EXPECT_TRUE(Has(dry.out, "*readme.txt\n")) << dry.out;
  EXPECT_TRUE(Has(dry.out, "-stale.tmp\n")) << dry.out;
  EXPECT_FALSE(Has(dry.out, "table.csv")) << "the server's settings are adopted\n" << dry.out;

  ASSERT_EQ(Run({"sync", Desc().string()}).code, 0);
  EXPECT_EQ(ReadFile(target_ / "bin/app.bin"), std::string(70000, 'x'));
  const auto synced = DiskState(scratch_.Path());
  RunResult again = Run({"sync", Desc().string(), "--dry-run"});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(DiskState(scratch_.Path()), synced);
}

TEST_F(CommandLineE2E, UnknownOptionsAreRefusedAndNeverStored) {
  const std::string descriptor = ReadFile(Desc());
  const auto before = DiskState(scratch_.Path());
  struct Case {
    std::vector<std::string> args;
    const char* offender;
  };
  const std::vector<Case> cases{
      {{"sync", Desc().string(), "--dryrunn"}, "--dryrunn"},
      {{"sync", Desc().string(), "-exmsk", "*.tmp"}, "-exmsk"},
      {{"sync", Desc().string(), "--delete"}, "--delete"},
      {{"sync", Desc().string(), "--"}, "--"},
      {{"sync", Desc().string(), "-", "x"}, "-"},
      // Options of other commands are not this command's.
      {{"sync", Desc().string(), "-diff", "x.diff"}, "-diff"},
      {{"check", Desc().string(), "-dryrun"}, "-dryrun"},
      {{"build", Desc().string(), "-json"}, "-json"},
      // A switch of the program takes no value: the word is an error.
      {{"sync", Desc().string(), "-dryrun", "yes"}, "yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offender);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(Has(r.err, std::string("Не верный параметр \"") + c.offender + "\"")) << r.err;
    EXPECT_EQ(DiskState(scratch_.Path()), before);
  }
  EXPECT_EQ(ReadFile(Desc()), descriptor);
}

TEST_F(CommandLineE2E, DoubleDashesAndAnyCaseNameTheSameOption) {
  RunResult r = Run({"sync", Desc().string(), "--EXMASK", "*.bin", "--Dry-Run"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_FALSE(Has(r.out, "app.bin")) << r.out;
  EXPECT_TRUE(Has(r.out, "*readme.txt")) << r.out;
}

// Each override is seen by a dry run: the changes it shows follow it.
TEST_F(CommandLineE2E, EveryFilterAndDirectoryOverrideTakesEffectInItsRun) {
  const fs::path otherMaster = scratch_ / "other";
  WriteFile(otherMaster / "only-here.txt", "x\n");
  const fs::path otherTarget = scratch_ / "elsewhere";
  fs::create_directories(otherTarget);
  WriteDescriptor(master_ / "App.ini", {"priority=5", "exdir=bin"});
  struct Case {
    const char* label;
    std::vector<std::string> options;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  const std::vector<Case> cases{
      {"inmask",
       {"-inmask", "*.txt", "-priority", "9"},
       {"*readme.txt"},
       {"table.csv", "stale.tmp"}},
      {"exmask",
       {"-exmask", "*.csv;*.tmp", "-priority", "9"},
       {"+bin\\app.bin"},
       {"table.csv", "stale.tmp"}},
      {"exdir", {"-exdir", "deep", "-priority", "9"}, {"+bin\\app.bin"}, {"table.csv"}},
      {"expath", {"-expath", "bin\\app.bin", "-priority", "9"}, {"table.csv"}, {"app.bin"}},
      {"recurse", {"-recurse", "0", "-priority", "9"}, {"*readme.txt"}, {"app.bin", "table.csv"}},
      {"priority keeps the own settings", {"-priority", "9"}, {"+bin\\app.bin"}, {}},
      {"without it the master's settings win", {}, {"table.csv"}, {"app.bin"}},
      {"dir", {"-dir", otherTarget.string()}, {"+readme.txt"}, {"stale.tmp", "*readme.txt"}},
      {"master", {"-master", otherMaster.string()}, {"+only-here.txt", "-readme.txt"}, {"app.bin"}},
  };
  const auto before = DiskState(scratch_.Path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args{"sync", Desc().string(), "-dryrun"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 2) << r.err;
    for (const std::string& part : c.shown) EXPECT_TRUE(Has(r.out, part)) << part << "\n" << r.out;
    for (const std::string& part : c.hidden)
      EXPECT_FALSE(Has(r.out, part)) << part << "\n" << r.out;
  }
  EXPECT_EQ(DiskState(scratch_.Path()), before);
}

TEST_F(CommandLineE2E, ListErrorForceCopyListliveAndDelOverridesTakeEffectInTheirRun) {
  // list: the run writes the list it is told to, of that kind.
  RunResult list = Run({"sync", Desc().string(), "-list", "Files.csv"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_TRUE(fs::exists(target_ / "Files.csv"));
  EXPECT_FALSE(fs::exists(target_ / "FileList.md5"));

  // listlive 0: no list is kept.
  fs::remove(target_ / "Files.csv");
  WriteDescriptor(Desc(), {"master=" + master_.string(), "list=FileList.md5"});
  WriteFile(master_ / "new.txt", "new\n");
  ASSERT_EQ(Run({"sync", Desc().string(), "-listlive", "0"}).code, 0);
  EXPECT_TRUE(fs::exists(target_ / "new.txt"));
  EXPECT_FALSE(fs::exists(target_ / "FileList.md5"));

  // del: the pending deletion given now is made now.
  WriteFile(target_ / "left.bak", "x");
  ASSERT_EQ(Run({"sync", Desc().string(), "-del", "left.bak"}).code, 0);
  EXPECT_FALSE(fs::exists(target_ / "left.bak"));

  // ForceCopy 0 with error 0: a read-only target is not replaced, and the
  // failure does not stop the run; by default it is replaced.
  WriteFile(master_ / "readme.txt", "version 2\n");
  WriteFile(master_ / "other.txt", "other\n");
  fs::permissions(target_ / "readme.txt", fs::perms::owner_write, fs::perm_options::remove);
  RunResult kept = Run({"sync", Desc().string(), "-ForceCopy", "0", "-error", "0"});
  EXPECT_EQ(kept.code, 0) << kept.err;
  EXPECT_EQ(ReadFile(target_ / "readme.txt"), "read me\n");
  EXPECT_EQ(ReadFile(target_ / "other.txt"), "other\n") << "error 0 goes on after a failure";
  // error 1: the same failure stops the run.
  RunResult stopped = Run({"sync", Desc().string(), "-ForceCopy", "0", "-error", "1"});
  EXPECT_EQ(stopped.code, 1) << stopped.err;
  EXPECT_EQ(ReadFile(target_ / "readme.txt"), "read me\n");
  // The options were saved with the descriptor; given again they win.
  RunResult forced = Run({"sync", Desc().string(), "-ForceCopy", "1", "-error", "2"});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(ReadFile(target_ / "readme.txt"), "version 2\n");
}

TEST_F(CommandLineE2E, DescriptorKeysGivenAreSavedAndTheProgramsOwnOptionsNever) {
  const fs::path log = outDir_ / "run.log";
  RunResult r = Run({"sync", Desc().string(), "-exmask", "*.tmp", "-quiet", "-log", log.string(),
                     "-wait", "0", "-run", "true"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string saved = ReadFile(Desc());
  EXPECT_TRUE(Has(saved, "exmask=*.tmp\r\n")) << saved;
  for (const char* own : {"quiet", "log", "wait", "run", "dryrun", "json"}) {
    EXPECT_FALSE(Has(saved, std::string(own) + "=")) << own << "\n" << saved;
  }
}

}  // namespace
}  // namespace morvex::e2e
