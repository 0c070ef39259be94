// The command line as administrators and scripts use it, with the real
// binaries: the dry run, option names, overrides, the output switches and
// the log file.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "tests/e2e/e2e.h"

namespace morvex::testing {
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

// morvex-server on a free port of 127.0.0.1, serving `root`; its port file
// in `work`.
class Server : public BuiltServer {
 public:
  Server(const fs::path& root, const fs::path& work, const std::vector<std::string>& extra = {})
      : BuiltServer(root, extra, PortFileIn(work)) {}

 private:
  static std::string PortFileIn(const fs::path& work) {
    fs::create_directories(work);
    return (work / "server.port").string();
  }
};

class CommandLineE2E : public SmallTreeE2E {
 protected:
  CommandLineE2E() : SmallTreeE2E("target") {}

  // Outside both trees, so that capturing the output changes neither.
  Sandbox outDir_;
};

TEST_F(CommandLineE2E, DryRunShowsWhatSyncWouldDoAndWritesNothing) {
  // What a sync would write: the adopted settings of a master descriptor of
  // higher priority, a pending deletion, a scanned target list, a changed
  // descriptor (the option differs from it), the changes themselves.
  WriteDescriptor(master_ / "App.ini", {"priority=5", "exdir=data"});
  WriteDescriptor(Desc(), {"master=" + master_.string(), "list=FileList.md5", "del=old.bak"});
  WriteFile(target_ / "old.bak", "set aside by an earlier run\n");
  const auto before = DiskState(scratch_.Root());

  for (const char* spelling : {"-dryrun", "-n", "--dry-run"}) {
    SCOPED_TRACE(spelling);
    ProcessResult dry = Run({"sync", Desc().string(), spelling, "-inmask", "*"});
    EXPECT_EQ(dry.exitCode, 2) << dry.err;
    EXPECT_EQ(DiskState(scratch_.Root()), before) << "a dry run writes nothing";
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
  ProcessResult sync = Run({"sync", Desc().string()});
  ASSERT_EQ(sync.exitCode, 0) << sync.err;
  EXPECT_TRUE(fs::exists(target_ / "bin/app.bin"));
  EXPECT_FALSE(fs::exists(target_ / "stale.tmp"));
  EXPECT_FALSE(fs::exists(target_ / "data"));
  EXPECT_FALSE(fs::exists(target_ / "old.bak"));
  const auto synced = DiskState(scratch_.Root());
  ProcessResult again = Run({"sync", Desc().string(), "-dryrun"});
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_TRUE(Has(again.err, "Изменений не обнаружено")) << again.err;
  EXPECT_EQ(DiskState(scratch_.Root()), synced);
}

TEST_F(CommandLineE2E, DryRunWithTheServerEngineWritesNothing) {
  const fs::path root = scratch_.Path("root");
  fs::create_directories(root);
  fs::rename(master_, root / "app");
  WriteDescriptor(root / "app" / "App.ini", {"priority=5", "exdir=data"});
  Server server(root, outDir_.Path("server"), {"--descriptor", "App.ini"});
  ASSERT_NE(server.Port(), 0);
  WriteDescriptor(Desc(), {"master=app", "server=" + server.Text(), "list=FileList.csv"});
  const auto before = DiskState(scratch_.Root());

  ProcessResult dry = Run({"sync", Desc().string(), "-dryrun"});
  EXPECT_EQ(dry.exitCode, 2) << dry.err;
  EXPECT_EQ(DiskState(scratch_.Root()), before);
  EXPECT_TRUE(Has(dry.out, "+bin\\app.bin\n")) << dry.out;
  EXPECT_TRUE(Has(dry.out, "*readme.txt\n")) << dry.out;
  EXPECT_TRUE(Has(dry.out, "-stale.tmp\n")) << dry.out;
  EXPECT_FALSE(Has(dry.out, "table.csv")) << "the server's settings are adopted\n" << dry.out;

  ASSERT_EQ(Run({"sync", Desc().string()}).exitCode, 0);
  EXPECT_EQ(ReadFile(target_ / "bin/app.bin"), std::string(70000, 'x'));
  const auto synced = DiskState(scratch_.Root());
  ProcessResult again = Run({"sync", Desc().string(), "--dry-run"});
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_EQ(DiskState(scratch_.Root()), synced);
}

TEST_F(CommandLineE2E, ServerAndClientIn1251PrepareAndResumeCyrillicNames) {
  const fs::path root = scratch_.Path("root");
  WriteFile(root / "app" / "Отчёт.txt", "report\n");
  WriteFile(root / "app" / "Папка" / "Данные.bin", "data\n");
  Server server(root, outDir_.Path("server"), {"--codepage", "1251"});
  ASSERT_NE(server.Port(), 0);
  WriteDescriptor(Desc(), {"master=app", "server=" + server.Text(), "list=FileList.md5"});
  const fs::path diff = scratch_.Path("pending.diff");
  const fs::path list = scratch_.Path("pending.list");

  // The option is the client's only code page setting here.
  ProcessResult prepare =
      Run({"prepare", Desc().string(), "-diff", diff.string(), "-codepage", "1251"});
  ASSERT_EQ(prepare.exitCode, 0) << prepare.err;
  // The change file and its list are in 1251: "Отчёт" and "Папка\Данные".
  EXPECT_TRUE(Has(ReadFile(diff), "+\xCE\xF2\xF7\xB8\xF2.txt\r\n")) << ReadFile(diff);
  EXPECT_TRUE(Has(ReadFile(list), "\xCF\xE0\xEF\xEA\xE0\\\xC4\xE0\xED\xED\xFB\xE5.bin"))
      << ReadFile(list);

  ProcessResult resume =
      Run({"resume", Desc().string(), "-diff", diff.string(), "-codepage", "1251"});
  ASSERT_EQ(resume.exitCode, 0) << resume.err;
  EXPECT_EQ(ReadFile(target_ / "Отчёт.txt"), "report\n");
  EXPECT_EQ(ReadFile(target_ / "Папка" / "Данные.bin"), "data\n");
  EXPECT_FALSE(fs::exists(target_ / "stale.tmp"));

  // The option went into the descriptor with the run's other settings, so
  // the next run reads the 1251 list without it.
  ProcessResult again = Run({"sync", Desc().string(), "-dryrun", "-listlive", "0"});
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  // A code page the C library lacks is refused.
  ProcessResult bad = Run({"sync", Desc().string(), "-codepage", "cp1251"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_TRUE(Has(bad.err, "cp1251")) << bad.err;
}

TEST_F(CommandLineE2E, UnknownOptionsAreRefusedAndNeverStored) {
  const std::string descriptor = ReadFile(Desc());
  const auto before = DiskState(scratch_.Root());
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
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, std::string("Не верный параметр \"") + c.offender + "\"")) << r.err;
    EXPECT_EQ(DiskState(scratch_.Root()), before);
  }
  EXPECT_EQ(ReadFile(Desc()), descriptor);
}

TEST_F(CommandLineE2E, DoubleDashesAndAnyCaseNameTheSameOption) {
  ProcessResult r = Run({"sync", Desc().string(), "--EXMASK", "*.bin", "--Dry-Run"});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_FALSE(Has(r.out, "app.bin")) << r.out;
  EXPECT_TRUE(Has(r.out, "*readme.txt")) << r.out;
}

// Each override is seen by a dry run: the changes it shows follow it.
TEST_F(CommandLineE2E, EveryFilterAndDirectoryOverrideTakesEffectInItsRun) {
  const fs::path otherMaster = scratch_.Path("other");
  WriteFile(otherMaster / "only-here.txt", "x\n");
  const fs::path otherTarget = scratch_.Path("elsewhere");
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
  const auto before = DiskState(scratch_.Root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args{"sync", Desc().string(), "-dryrun"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ProcessResult r = Run(args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    for (const std::string& part : c.shown) EXPECT_TRUE(Has(r.out, part)) << part << "\n" << r.out;
    for (const std::string& part : c.hidden)
      EXPECT_FALSE(Has(r.out, part)) << part << "\n" << r.out;
  }
  EXPECT_EQ(DiskState(scratch_.Root()), before);
}

TEST_F(CommandLineE2E, ListErrorForceCopyListliveAndDelOverridesTakeEffectInTheirRun) {
  // list: the run writes the list it is told to, of that kind.
  ProcessResult list = Run({"sync", Desc().string(), "-list", "Files.csv"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_TRUE(fs::exists(target_ / "Files.csv"));
  EXPECT_FALSE(fs::exists(target_ / "FileList.md5"));

  // listlive 0: no list is kept.
  fs::remove(target_ / "Files.csv");
  WriteDescriptor(Desc(), {"master=" + master_.string(), "list=FileList.md5"});
  WriteFile(master_ / "new.txt", "new\n");
  ASSERT_EQ(Run({"sync", Desc().string(), "-listlive", "0"}).exitCode, 0);
  EXPECT_TRUE(fs::exists(target_ / "new.txt"));
  EXPECT_FALSE(fs::exists(target_ / "FileList.md5"));

  // del: the pending deletion given now is made now.
  WriteFile(target_ / "left.bak", "x");
  ASSERT_EQ(Run({"sync", Desc().string(), "-del", "left.bak"}).exitCode, 0);
  EXPECT_FALSE(fs::exists(target_ / "left.bak"));

  // ForceCopy 0 with error 0: a read-only target is not replaced, and the
  // failure does not stop the run; by default it is replaced.
  WriteFile(master_ / "readme.txt", "version 2\n");
  WriteFile(master_ / "other.txt", "other\n");
  fs::permissions(target_ / "readme.txt", fs::perms::owner_write, fs::perm_options::remove);
  ProcessResult kept = Run({"sync", Desc().string(), "-ForceCopy", "0", "-error", "0"});
  EXPECT_EQ(kept.exitCode, 0) << kept.err;
  EXPECT_EQ(ReadFile(target_ / "readme.txt"), "read me\n");
  EXPECT_EQ(ReadFile(target_ / "other.txt"), "other\n") << "error 0 goes on after a failure";
  // error 1: the same failure stops the run.
  ProcessResult stopped = Run({"sync", Desc().string(), "-ForceCopy", "0", "-error", "1"});
  EXPECT_EQ(stopped.exitCode, 1) << stopped.err;
  EXPECT_EQ(ReadFile(target_ / "readme.txt"), "read me\n");
  // The options were saved with the descriptor; given again they win.
  ProcessResult forced = Run({"sync", Desc().string(), "-ForceCopy", "1", "-error", "2"});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(ReadFile(target_ / "readme.txt"), "version 2\n");
}

TEST_F(CommandLineE2E, DescriptorKeysGivenAreSavedAndTheProgramsOwnOptionsNever) {
  const fs::path log = outDir_.Path("run.log");
  ProcessResult r = Run({"sync", Desc().string(), "-exmask", "*.tmp", "-quiet", "-log",
                         log.string(), "-wait", "0", "-run", "true", "--no-flush"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string saved = ReadFile(Desc());
  EXPECT_TRUE(Has(saved, "exmask=*.tmp\r\n")) << saved;
  for (const char* own : {"quiet", "log", "wait", "run", "dryrun", "json", "noflush", "no-flush"}) {
    EXPECT_FALSE(Has(saved, std::string(own) + "=")) << own << "\n" << saved;
  }
}

// Every line of standard output is a JSON object; the last is the summary.
std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// name -> "op result size" of the change lines; checks the summary is last.
std::map<std::string, std::string> JsonChanges(const std::vector<nlohmann::json>& lines) {
  std::map<std::string, std::string> changes;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    EXPECT_EQ(line["type"], i + 1 == lines.size() ? "summary" : "change") << line;
    if (line["type"] != "change") continue;
    EXPECT_TRUE(line["error"].is_null()) << line;
    changes[line["name"].get<std::string>()] =
        line["op"].get<std::string>() + " " + line["result"].get<std::string>() + " " +
        (line["size"].is_null() ? "?" : std::to_string(line["size"].get<int64_t>()));
  }
  return changes;
}

TEST_F(CommandLineE2E, JsonLinesForDryRunSyncCheckAndResume) {
  ProcessResult dry = Run({"sync", Desc().string(), "-dryrun", "--json"});
  ASSERT_EQ(dry.exitCode, 2) << dry.err;
  auto lines = JsonLines(dry.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(JsonChanges(lines),
            (std::map<std::string, std::string>{{"bin/app.bin", "add planned 70000"},
                                                {"data/deep/table.csv", "add planned 12"},
                                                {"readme.txt", "replace planned 8"},
                                                {"stale.tmp", "delete planned 10"}}));
  EXPECT_EQ(lines.back()["dry_run"], true);
  EXPECT_EQ(lines.back()["result"], "differences");
  EXPECT_EQ(lines.back()["exit_code"], 2);
  EXPECT_EQ(lines.back()["added"], 2);

  ProcessResult sync = Run({"sync", Desc().string(), "-json"});
  ASSERT_EQ(sync.exitCode, 0) << sync.err;
  lines = JsonLines(sync.out);
  EXPECT_EQ(JsonChanges(lines),
            (std::map<std::string, std::string>{{"bin/app.bin", "add done 70000"},
                                                {"data/deep/table.csv", "add done 12"},
                                                {"readme.txt", "replace done 8"},
                                                {"stale.tmp", "delete done 10"}}));
  EXPECT_EQ(lines.back()["result"], "ok");
  EXPECT_EQ(lines.back()["bytes"], 70000 + 12 + 8 + 10);

  WriteFile(target_ / "readme.txt", "edited\n");
  ProcessResult check = Run({"check", Desc().string(), "-json"});
  EXPECT_EQ(check.exitCode, 2) << check.err;
  lines = JsonLines(check.out);
  EXPECT_EQ(JsonChanges(lines),
            (std::map<std::string, std::string>{{"readme.txt", "replace found 7"}}));

  // Without the own list the edit is seen (the list stands for the tree).
  fs::remove(target_ / "FileList.md5");
  const fs::path diff = outDir_.Path("pending.diff");
  ASSERT_EQ(Run({"prepare", Desc().string(), "-diff", diff.string()}).exitCode, 0);
  ProcessResult resume = Run({"resume", Desc().string(), "-diff", diff.string(), "-json"});
  EXPECT_EQ(resume.exitCode, 0) << resume.err;
  lines = JsonLines(resume.out);
  EXPECT_EQ(JsonChanges(lines),
            (std::map<std::string, std::string>{{"readme.txt", "replace done 8"}}));
  EXPECT_EQ(lines.back()["command"], "resume");
}

TEST_F(CommandLineE2E, JsonReportsFailuresInTheRecordAndTheSummary) {
  // A directory where the master has a file: the add fails; error 0 goes on.
  WriteFile(master_ / "blocked", "file\n");
  WriteFile(target_ / "blocked/inside.txt", "x\n");
  ProcessResult r = Run({"sync", Desc().string(), "-json", "-error", "0", "-exmask", "inside.txt"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto lines = JsonLines(r.out);
  bool seen = false;
  for (const auto& line : lines) {
    if (line["type"] != "change" || line["name"] != "blocked") continue;
    seen = true;
    EXPECT_EQ(line["result"], "failed");
    EXPECT_TRUE(Has(line["error"].get<std::string>(), "blocked")) << line;
  }
  EXPECT_TRUE(seen) << r.out;
  EXPECT_EQ(lines.back()["failed"], 1);

  // An error that ends the run, before and after the command line is read.
  const std::vector<std::vector<std::string>> failing{
      {"sync", Desc().string(), "-json", "-master", scratch_.Path("missing")},
      {"sync", Desc().string(), "-json", "-wait", std::to_string(getpid()) + ",0"}};
  for (const auto& args : failing) {
    ProcessResult failed = Run(args);
    EXPECT_EQ(failed.exitCode, 1);
    const auto summary = JsonLines(failed.out);
    ASSERT_EQ(summary.size(), 1u) << failed.out;
    EXPECT_EQ(summary[0]["result"], "error");
    EXPECT_FALSE(summary[0]["error"].get<std::string>().empty());
  }
}

TEST_F(CommandLineE2E, QuietPrintsErrorsOnly) {
  ProcessResult ok = Run({"sync", Desc().string(), "-quiet"});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ReadFile(target_ / "readme.txt"), "read me\n");
  ProcessResult dry = Run({"sync", Desc().string(), "-quiet", "-n", "-master", master_.string()});
  EXPECT_EQ(dry.exitCode, 0);
  EXPECT_EQ(dry.out + dry.err, "");
  ProcessResult failed = Run({"sync", Desc().string(), "-quiet", "-master", "/no/such/master"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(Has(failed.err, "ERROR: Исходный каталог \"/no/such/master/\" не существует"))
      << failed.err;
}

TEST_F(CommandLineE2E, LogFileGetsTheReportLinesOfEveryRun) {
  const fs::path log = outDir_.Path("logs/morvex.log");
  fs::create_directories(log.parent_path());
  ASSERT_EQ(Run({"sync", Desc().string(), "-log", log.string(), "-quiet"}).exitCode, 0);
  ASSERT_EQ(Run({"sync", Desc().string(), "--log", log.string()}).exitCode, 0);
  const std::string text = ReadFile(log);
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  int commandLines = 0;
  for (const std::string& line : lines) {
    // "YYYY-MM-DD HH:MM:SS " before every line.
    ASSERT_GE(line.size(), 20u) << line;
    EXPECT_EQ(line[4], '-') << line;
    EXPECT_EQ(line[13], ':') << line;
    commandLines += line.find("Command line: ") == 20;
  }
  EXPECT_EQ(commandLines, 2) << text;
  EXPECT_TRUE(Has(text, "+File: \"" + (master_ / "bin/app.bin").string())) << text;
  EXPECT_TRUE(Has(text, "Изменений не обнаружено")) << "the second run" << text;

  // A log that cannot be opened stops the run before anything is done.
  const auto before = DiskState(scratch_.Root());
  ProcessResult bad = Run({"sync", Desc().string(), "-log", log.parent_path().string(), "-n"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_TRUE(Has(bad.err, log.parent_path().string())) << bad.err;
  EXPECT_EQ(DiskState(scratch_.Root()), before);
}

TEST_F(CommandLineE2E, ServerStampsItsLinesUnlessTheJournalDoes) {
  ProcessResult version = RunProgram({MORVEX_SERVER_BIN, "--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_TRUE(version.out.starts_with("morvex-server ")) << version.out;
  // A root that is missing gives one log line and the end.
  const std::string log = outDir_.Path("server.err");
  const std::string server = std::string(MORVEX_SERVER_BIN) + " --root /no/such/root --port 0";
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal);
    const std::string stream = journal ? "$(stat -Lc %d:%i \"$F\")" : "1:1";
    std::string script = "exec 2>\"$F\"; JOURNAL_STREAM=";
    script += stream;
    script += " exec ";
    script += server;
    ProcessResult r = RunProgram({"sh", "-c", script}, {.env = {"F=" + log}});
    EXPECT_EQ(r.exitCode, 1);
    const std::string text = ReadFile(log);
    EXPECT_EQ(text.starts_with("morvex-server: "), journal) << text;
    EXPECT_TRUE(Has(text, "/no/such/root")) << text;
  }
}

// The script of the README's self-update recipe, as it stands there.
std::string SelfUpdateRecipe() {
  const std::string readme = ReadFile(std::string(MORVEX_SOURCE_DIR) + "/README.md");
  const size_t marker = readme.find("<!-- self-update recipe:");
  if (marker == std::string::npos) return {};
  const size_t start = readme.find("```sh\n", marker);
  const size_t end = readme.find("```\n", start + 6);
  if (start == std::string::npos || end == std::string::npos) return {};
  return readme.substr(start + 6, end - start - 6);
}

TEST_F(CommandLineE2E, TheReadmesSelfUpdateRecipeRestartsTheUpdatedApplication) {
  const std::string recipe = SelfUpdateRecipe();
  ASSERT_NE(recipe.find("VERSION=1\n"), std::string::npos) << recipe;
  // Installed: version 1 with its descriptor as the README shows it. The
  // master: version 2.
  WriteDescriptor(Desc(), {"master=" + master_.string(), "list=FileList.md5", "expath=update.log"});
  const fs::path app = target_ / "bin" / "app";
  WriteFile(app, recipe);
  std::string version2 = recipe;
  version2.replace(version2.find("VERSION=1"), 9, "VERSION=2");
  WriteFile(master_ / "bin" / "app", version2);
  for (const fs::path& script : {app, master_ / "bin" / "app"}) {
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  const std::string path = fs::path(MORVEX_BIN).parent_path().string() + ":" +
                           (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");

  ProcessResult started = RunProgram({app.string(), "--update"}, {.env = {"PATH=" + path}});
  ASSERT_EQ(started.exitCode, 0) << started.Output();

  // The application has exited; morvex updates it and starts the new one,
  // which says so in the log.
  const fs::path log = target_ / "update.log";
  std::string text;
  for (int i = 0; i < 600 && !Has(text, "started after an update"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = ReadFile(log);
  }
  EXPECT_TRUE(Has(text, "version 2 started after an update")) << text;
  EXPECT_FALSE(Has(text, "version 1 started")) << text;
  EXPECT_TRUE(Has(text, "Запуск процесса: ")) << text;
  EXPECT_EQ(ReadFile(app), version2);
  EXPECT_EQ(ReadFile(target_ / "readme.txt"), "read me\n");
  EXPECT_EQ(ReadFile(target_ / "bin" / "app.bin"), std::string(70000, 'x'));
  EXPECT_FALSE(fs::exists(target_ / "stale.tmp"));
}

}  // namespace
}  // namespace morvex::testing
