/*
 * Checks how a list of arguments becomes a command word, a descriptor path and name=value lines,
 * and how single entries are taken out of those lines again. The parsing tests are tables: each
 * row goes through ParseCommandLine, and either its outputs or the text of the exception are
 * compared. The wait tests put a "wait" line into a StringList themselves and expect
 * HandleWaitOption to consume it. They start real sleep processes and read /proc, so they need
 * Linux and a sleep program on the path.
 */
#include "app/command_line.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/string_list.h"

// POSIX leaves this declaration to the program. StartSleep passes it on so that the child gets
// this process's environment.
extern char** environ;

namespace morvex {
namespace {

// One accepted command line and the outputs it must give. The arguments come without the program
// name, so args[0] is the command word.
struct GrammarCase {
  const char* label;
  std::vector<std::string> args;
  std::string command;
  std::string descriptor;
  std::vector<std::string> params;  // name=value lines in order
};

// Runs with the last parameter left at its default, where made-up names such as x or ключ are
// accepted. An option takes the next argument as its value unless that begins with "-", so
// "-priority -1" gives priority=1 and a second option named 1.
TEST(ParseCommandLine, Grammar) {
  // A repeated option keeps its first position and takes the last value: -recurse- and -force+
  // store 0 and 1, then "-recurse 7" and "-force 0" overwrite them, leaving recurse=7, force=0.
  // When spellings differ only in case, the last one stays, as in MASTER=b.
  const std::vector<GrammarCase> cases{
      {"no arguments", {}, "", "", {}},
      {"descriptor and two valued options",
       {"sync", R"(C:\App\App.sfv)", "-wait", "1520,60", "-run", R"(C:\App\App.exe /updated)"},
       "sync",
       R"(C:\App\App.sfv)",
       {"wait=1520,60", R"(run=C:\App\App.exe /updated)"}},
      {"trailing switch",
       {"resume", R"(C:\App\App.ini)", "-diff", R"(D:\Upd\changes.diff)", "-verbose"},
       "resume",
       R"(C:\App\App.ini)",
       {R"(diff=D:\Upd\changes.diff)", "verbose=1"}},
      {"options start at argument 2",
       {"sync", "-master", R"(D:\Master\App)", "-verbose-"},
       "sync",
       "",
       {R"(master=D:\Master\App)", "verbose=0"}},
      {"run with a wait",
       {"run", R"(C:\App\App.exe)", "-wait", "1520"},
       "run",
       R"(C:\App\App.exe)",
       {"wait=1520"}},
      {"command word alone", {"sync"}, "sync", "", {}},
      {"absolute paths are values, not options",
       {"sync", "/srv/app/App.ini", "-master", "/srv/master", "-run", "/opt/app/run /updated"},
       "sync",
       "/srv/app/App.ini",
       {"master=/srv/master", "run=/opt/app/run /updated"}},
      {"value beginning with - is an option of its own",
       {"sync", "d.ini", "-priority", "-1"},
       "sync",
       "d.ini",
       {"priority=1", "1=1"}},
      {"option at the end is a switch", {"sync", "d.ini", "-a"}, "sync", "d.ini", {"a=1"}},
      {"plus and minus marks, later value replaces",
       {"sync", "d.ini", "-recurse-", "-force+", "-recurse", "7", "-force", "0"},
       "sync",
       "d.ini",
       {"recurse=7", "force=0"}},
      {"a marked name does not take the next argument",
       {"sync", "d.ini", "-x+", "-y"},
       "sync",
       "d.ini",
       {"x=1", "y=1"}},
      {"names match case-insensitively",
       {"sync", "-Master", "a", "-MASTER", "b"},
       "sync",
       "",
       {"MASTER=b"}},
      {"empty name takes a value", {"sync", "d.ini", "-", "v"}, "sync", "d.ini", {"=v"}},
      {"empty descriptor argument", {"sync", "", "-a", "b"}, "sync", "", {"a=b"}},
      {"Cyrillic option name", {"sync", "-ключ", "значение"}, "sync", "", {"ключ=значение"}},
      {"two dashes read as one",
       {"sync", "d.ini", "--master", "m", "--verbose-"},
       "sync",
       "d.ini",
       {"master=m", "verbose=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The outputs start non-empty to prove that the parser clears them: rows that expect an empty
    // command or descriptor would otherwise still read "stale".
    std::string command = "stale", descriptor = "stale";
    StringList params;
    ParseCommandLine(c.args, command, descriptor, params);
    EXPECT_EQ(command, c.command);
    EXPECT_EQ(descriptor, c.descriptor);
    EXPECT_EQ(params.Lines(), c.params);
  }
}

// One refused command line. The offender is the argument exactly as typed, dashes and blanks
// included, and may be empty.
struct BadCase {
  const char* label;
  std::vector<std::string> args;
  std::string offender;
};

// A descriptor is taken only as the second argument, so in "sync -master m x" the x is stray. An
// argument that is empty or begins with a blank is not taken as a value either; it is refused
// itself, which is why one expected message quotes an empty string.
TEST(ParseCommandLine, MalformedArgumentsNameTheOffender) {
  const std::vector<BadCase> cases{
      {"stray argument after the descriptor", {"sync", "App.ini", "extra"}, "extra"},
      {"value then a stray argument", {"sync", "-master", "m", "x"}, "x"},
      {"value beginning with a blank", {"sync", "d.ini", "-a", " x"}, " x"},
      {"empty argument at an option position", {"sync", "d.ini", "-a", "", "-b"}, ""},
      {"second descriptor", {"run", "a", "b"}, "b"},
      {"a slash does not start an option", {"sync", "d.ini", "/verbose"}, "/verbose"},
      // Stored as written, "-master=m" would become the line "master=m=1" and
      // read back as master "m=1".
      {"name and value joined by =", {"sync", "d.ini", "-master=m"}, "-master=m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string command, descriptor;
    StringList params;
    try {
      ParseCommandLine(c.args, command, descriptor, params);
      // Reached only when the parser accepted the row. ADD_FAILURE records that without leaving
      // the test, so the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Не верный параметр \"" + c.offender + "\"");
    }
  }
}

// Command mode: only names the command reads, stored as the program spells
// them; the program's own switches never take a value.
TEST(ParseCommandLine, KnownNamesOnly) {
  // Several spellings can end in one stored name: -n, --dry-run- and -DryRun+ all write dryrun,
  // the last one decides, and a single line dryrun=1 remains.
  const std::vector<GrammarCase> accepted{
      {"keys in any case and dashes",
       {"sync", "d.ini", "--FORCECOPY", "0", "-Exmask", "*.tmp", "-listlive", "1"},
       "sync",
       "d.ini",
       {"ForceCopy=0", "exmask=*.tmp", "listlive=1"}},
      {"dry run spellings",
       {"sync", "d.ini", "-n", "--dry-run-", "-DryRun+"},
       "sync",
       "d.ini",
       {"dryrun=1"}},
      {"own options of the command",
       {"resume", "d.ini", "-diff", "x.diff", "--json", "-quiet", "-log", "f", "-wait", "1",
        "--no-flush"},
       "resume",
       "d.ini",
       {"diff=x.diff", "json=1", "quiet=1", "log=f", "wait=1", "noflush=1"}},
      {"no-flush spellings",
       {"sync", "d.ini", "--NoFlush", "-no-flush+"},
       "sync",
       "d.ini",
       {"noflush=1"}},
      {"an unknown command word takes every known name",
       {"frob", "d.ini", "-new", "-diff", "x"},
       "frob",
       "d.ini",
       {"new=1", "diff=x"}},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.label);
    std::string command, descriptor;
    StringList params;
    // The final true switches on the known-names mode. Only the option lines are compared
    // afterwards; the command and descriptor columns of this table are not checked.
    ParseCommandLine(c.args, command, descriptor, params, true);
    EXPECT_EQ(params.Lines(), c.params);
  }
  // Which names are known depends on the command word: -diff passes for resume above and is
  // refused for sync here. Where a switch is followed by a value, the switch is accepted and the
  // value becomes the offender.
  const std::vector<BadCase> refused{
      {"misspelt key", {"sync", "d.ini", "-exmsk", "*.tmp"}, "-exmsk"},
      {"foreign spelling", {"sync", "d.ini", "--delete"}, "--delete"},
      {"empty names", {"sync", "d.ini", "--"}, "--"},
      {"another command's option", {"sync", "d.ini", "-diff", "x"}, "-diff"},
      {"dry run of check", {"check", "d.ini", "--dry-run"}, "--dry-run"},
      {"no flush for a build", {"build", "d.ini", "--no-flush"}, "--no-flush"},
      {"no flush with a value", {"sync", "d.ini", "--no-flush", "1"}, "1"},
      {"a switch with a value", {"check", "d.ini", "-new", "1"}, "1"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    std::string command, descriptor;
    StringList params;
    try {
      ParseCommandLine(c.args, command, descriptor, params, true);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Не верный параметр \"" + c.offender + "\"");
    }
  }
}

TEST(ParseCommandLine, LongOptionNamesAreCutTo255Characters) {
  std::string command, descriptor;
  StringList params;
  // The name is 45 characters over the limit. It is shortened, not refused, and still takes v as
  // its value.
  ParseCommandLine({"sync", "-" + std::string(300, 'n'), "v"}, command, descriptor, params);
  ASSERT_EQ(params.Count(), 1);
  EXPECT_EQ(params.Name(0), std::string(255, 'n'));
  EXPECT_EQ(params.ValueFromIndex(0), "v");
  // Cutting never splits a two-byte character.
  StringList cyrillic;
  // 254 one-byte letters and the two-byte я make 256 bytes, one too many. A plain cut at 255 would
  // keep half of я, so the whole letter is dropped and 254 bytes remain.
  ParseCommandLine({"sync", "-" + std::string(254, 'n') + "я", "v"}, command, descriptor, cyrillic);
  EXPECT_EQ(cyrillic.Name(0), std::string(254, 'n'));
}

// Names match in any case, and the lines that stay keep their order.
TEST(TakeParam, ReturnsTheFirstMatchAndRemovesIt) {
  StringList params{"run=a b", "Wait=1", "x=y"};
  EXPECT_EQ(TakeParam(params, "WAIT"), "1");
  EXPECT_EQ(params.Lines(), (std::vector<std::string>{"run=a b", "x=y"}));
  // The entry is already gone, so a second request gives an empty string and raises no error.
  EXPECT_EQ(TakeParam(params, "wait"), "");
  EXPECT_EQ(TakeParam(params, "run"), "a b");
  EXPECT_EQ(params.Lines(), std::vector<std::string>{"x=y"});
}

// Starts a sleep process and returns its id without waiting. The caller has to reap it with
// waitpid, or it remains as a zombie until the test program ends.
pid_t StartSleep(const char* seconds) {
  pid_t pid = -1;
  // posix_spawnp wants pointers to non-const char, so both arguments live in writable buffers that
  // last until the call returns.
  char sleep[] = "sleep";
  std::string arg = seconds;
  char* argv[] = {sleep, arg.data(), nullptr};
  EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  return pid;
}

// A process id that no process can have: the kernel hands out ids below
// pid_max only, so waiting for this one never depends on what is running.
std::string FreeProcessId() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  long pidMax = 0;
  in >> pidMax;
  // If the file cannot be opened, pidMax stays 0. The wait tests would then name process 0, which
  // never waits, and pass for the wrong reason.
  EXPECT_GT(pidMax, 1) << "pid_max unreadable";
  return std::to_string(pidMax);
}

TEST(HandleWaitOption, ValuesThatDoNotWait) {
  // Process 0 and unreadable ids never wait. The token routine passes over a
  // leading ",", so ",N" names process N: here one that cannot exist.
  const std::string free = FreeProcessId();
  for (const std::string& value :
       {std::string("0"), "," + free, free + ",5", std::string("abc,5"), std::string("0,1")}) {
    SCOPED_TRACE(value);
    StringList params{"wait=" + value, "master=m"};
    EXPECT_NO_THROW(HandleWaitOption(params));
    // The wait entry is taken out even when nothing was waited for, and the other options stay.
    EXPECT_EQ(params.Lines(), std::vector<std::string>{"master=m"});
  }
  StringList none{"master=m"};
  EXPECT_NO_THROW(HandleWaitOption(none));
  EXPECT_EQ(none.Count(), 1);
}

TEST(HandleWaitOption, WaitsForAProcessThatEnds) {
  // The child ends long before the limit of 20 runs out, so an exception here means that its end
  // was not noticed.
  pid_t child = StartSleep("0.3");
  StringList params{"wait=" + std::to_string(child) + ",20"};
  EXPECT_NO_THROW(HandleWaitOption(params));
  int status = 0;
  // With WNOHANG, waitpid returns 0 for a running child and its id for one that has ended. Getting
  // the id also shows that the child was still unreaped, so HandleWaitOption must count a zombie
  // as finished.
  EXPECT_EQ(waitpid(child, &status, WNOHANG), child) << "returned before the process ended";
}

TEST(HandleWaitOption, TimeOutRaisesTheMessageWithTheCommandLine) {
  // The child sleeps far longer than the limit of 1, so the wait has to give up first.
  pid_t child = StartSleep("30");
  StringList params{"wait=" + std::to_string(child) + ",1"};
  try {
    HandleWaitOption(params);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    const std::string text = e.what();
    const std::string head =
        "Программа синхронизации не смогла дождаться завершения процесса в соответствии с "
        "параметрами: \r\n";
    EXPECT_TRUE(text.starts_with(head)) << text;
    // The command line in the message is that of the test program, so this check depends on the
    // program being called app_test.
    EXPECT_NE(text.find("app_test"), std::string::npos) << "the raw command line: " << text;
  }
  // The child is still asleep after the time-out. Killing it first keeps the blocking waitpid
  // short.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace morvex
