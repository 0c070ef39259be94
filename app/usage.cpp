/*
 * Supplies the two fixed texts of the program's command line, the help page and the version line,
 * as strings for the caller to print; nothing is printed here. Both come from constants set at
 * compile time, so the functions share no changing state and can be called in whatever order is
 * convenient. Each call builds a new string that belongs to the caller. Both texts end in a line
 * break, so a caller that prints them need not add one.
 */
#include "app/usage.h"

namespace morvex {

namespace {

#ifndef MORVEX_VERSION
// Used when the build passes no definition of its own. A definition from the build must expand to
// a quoted string literal, quotes included, because it initialises a character pointer below. The
// test is only whether the macro exists, so one defined as empty does not fall back to this value.
#define MORVEX_VERSION "unknown"
#endif
constexpr const char* kVersion = MORVEX_VERSION;

// A raw literal: line breaks, indentation and backslashes reach the terminal exactly as typed, and
// the text starts right after the opening parenthesis so that no blank line precedes "Usage:". A
// closing parenthesis directly followed by a double quote would end the literal early; wording
// that needs that pair requires a delimiter on the literal. The text is plain data, so a changed
// option, default or exit code must be edited here by hand as well; the codes 0 to 3 mirror the
// contract of OperationDriver::RunCommand.
constexpr const char* kUsage = R"(Usage:
  morvex                          open the window
  morvex COMMAND [DESCRIPTOR] [-OPTION [VALUE]]...

Morvex keeps a target directory identical to a master directory by hash lists.
A descriptor (.ini with a [source] section, or an .sfv list with "; $" lines)
names the target directory, the filter, the list file and the master.

Commands:
  sync DESC [-dryrun] [--no-flush]
                     synchronise the target with the master in one pass;
                     with -dryrun (also -n, --dry-run) compute the changes
                     as sync would (engine, the master's settings included),
                     print one line per change (+ add, - delete, * replace)
                     and the summary, and write nothing at all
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

Options start with "-" or "--" (--dry-run = -dry-run) and are matched in any
case. An option without a value, or written NAME+ / NAME-, is a switch with
the value 1 / 0; a value beginning with "-" is read as the next option. A
name that is neither one of the program's options for the command nor a
descriptor key is refused (exit code 1).

The program's own options, never written into the descriptor:
  -wait PID[,SECONDS]  first wait for process PID to end (default 300 s)
  -run CMDLINE         sync, resume: afterwards start CMDLINE (split like a
                       shell line without a shell: blanks separate, double
                       quotes group); not after a failure or a dry run
  -diff FILE           resume, prepare: the change file
  -new                 check: also look for files that are not in the list
  -dryrun, -n          sync: show the changes, change nothing
  --no-flush, -noflush sync, resume: do not flush the target's file system
                       before the list is stored (faster; a power cut soon
                       after can leave copies empty behind a list that says
                       they are current)
  -quiet               print errors only
  -json                sync, resume, check: one JSON object per change and a
                       summary on standard output (docs/json.md)
  -log FILE            append the report lines, time-stamped, to FILE

Descriptor keys as options override the descriptor for this run, all of
them (the filter, dir, list, error, ForceCopy and listlive too), and are
written into the descriptor when the run saves it (a run saves a descriptor
whose settings changed; resume and a dry run never save for options alone):
  -master DIR  -server HOST[:PORT]  -dir DIR  -list FILE
  -inmask MASKS  -exmask MASKS  -exdir NAMES  -expath PATHS  -recurse 0|1
  -error 0|1|2  -ForceCopy 0|1  -listlive DAYS  -priority N  -del NAMES
  -execmask MASKS (new files from a server that get the executable mode)
  -codepage utf-8|N (code page of list files, change files and descriptors)
Safety keys, as options for this run only (never written into the descriptor):
  -allowempty          let a master with no files empty the target
  -maxdelete N         refuse a run that would delete more than N files
  -lockwait SECONDS    wait for another run on the target (default 60)
  -verbose             ask before changing files and show result messages

Exit codes:
  0  success (check: no differences; dry run: nothing would change)
  1  error: bad command line or unknown option, wait timed out, a failed or
     cancelled command, a program that could not be started
  2  check found differences; dry run: a sync would add, replace or delete
  3  a confirmation was refused: nothing changed, the -run program not started

Without a display (or with MORVEX_FRONT=console, -dryrun, -json or -quiet)
commands report on standard error, with a progress line on a terminal, and
print results on standard output.
)";

}  // namespace

std::string UsageText() {
  // The conversion to std::string copies up to the first zero byte, so an embedded one would cut
  // the help short.
  return kUsage;
}

std::string VersionText() {
  // The explicit std::string makes the first + a string concatenation; "morvex " + kVersion alone
  // would add two pointers and not compile. With the fallback version the result is "morvex
  // unknown" and a line break.
  return std::string("morvex ") + kVersion + "\n";
}

}  // namespace morvex
