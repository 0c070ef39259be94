#include "app/usage.h"

namespace morvex {

namespace {

#ifndef MORVEX_VERSION
#define MORVEX_VERSION "unknown"
#endif
constexpr const char* kVersion = MORVEX_VERSION;

constexpr const char* kUsage = R"(Usage:
  morvex                          open the window
  morvex COMMAND [DESCRIPTOR] [-OPTION [VALUE]]...

Morvex keeps a target directory identical to a master directory by hash lists.
A descriptor (.ini with a [source] section, or an .sfv list with "; $" lines)
names the target directory, the filter, the list file and the master.

Commands:
  sync DESC          synchronise the target with the master in one pass
  resume DESC -diff FILE.diff
                     apply a prepared change file (and FILE.list beside it);
                     both files are deleted afterwards, also after a failure
  prepare DESC -diff FILE.diff
                     compute the changes and write FILE.diff and FILE.list
                     without changing the target ("x.diff" gives x.diff and
                     x.list, any other name N gives N.diff and N.list); when
                     nothing changed FILE.diff is empty
  build DESC         rebuild and save the directory's hash list
  check DESC [-new]  check the directory against its hash list and print the
                     differences; -new also looks for files not in the list
  run CMDLINE        start a program (after -wait)
  help, --help, -h   this text
  --version          the program's version

Options (an option without a value, or written NAME+ / NAME-, is a switch
with the value 1 / 0; options start with "-"; a value beginning with "-"
is read as the next option):
  -wait PID[,SECONDS]  first wait for process PID to end (default 300 s)
  -run CMDLINE         after a successful sync or resume, start CMDLINE
                       (split like a shell line without a shell: blanks
                       separate, double quotes group)
  -diff FILE           the change file of resume and prepare
  -verbose             ask before changing files and show result messages
  -KEY VALUE           any descriptor key overrides the descriptor's value:
                       master, server, dir, list, inmask, exmask, exdir,
                       expath, recurse, error, ForceCopy, listlive, priority

Exit codes:
  0  success (check: no differences)
  1  error: bad command line, wait timed out, a failed or cancelled command,
     a program that could not be started
  2  check found differences

Without a display (or with MORVEX_FRONT=console) commands report on standard
error and print results on standard output.
)";

}  // namespace

std::string UsageText() {
  return kUsage;
}

std::string VersionText() {
  return std::string("morvex ") + kVersion + "\n";
}

}  // namespace morvex
