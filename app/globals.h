// Process-wide state of one Morvex run. The entry fills Command, DescriptorArg
// and Params from the command line before any window exists; RunCommand and
// the operation driver read them; SilentMode is set by the entry when a
// command runs and cleared again by a descriptor that asks to be verbose. The
// GUI front reads SilentMode to decide whether to show message boxes and to ask
// questions. Main thread only; nothing is locked.
#pragma once

#include <string>

namespace morvex {

class StringList;

// The first argument, unchanged; empty when started without arguments.
extern std::string Command;
// The second argument unless it is already an option; the descriptor for
// sync/resume/build/check/prepare, the command line to start for run.
extern std::string DescriptorArg;
// The options as name=value lines (settings-list rules: case-insensitive
// names, first match wins, an empty value deletes). Options read by the
// driver itself (wait, run, diff) are taken out before the rest is merged
// into the sync settings.
StringList& Params();
// True while a command runs without asking: confirmations are answered yes
// and result messages are not shown in message boxes.
extern bool SilentMode;
// Set by the entry for `sync -dryrun`: the run computes the changes and
// writes nothing at all (not even the program's own leftover ".bak" is
// removed).
extern bool DryRun;
// `-quiet`: the terminal gets errors only. `-json`: standard output gets one
// JSON object per change and a summary, and nothing else. `-log FILE`: the
// report lines are appended to FILE. Set by the entry before any front
// exists.
extern bool QuietMode;
extern bool JsonOutput;
extern std::string LogFile;

}  // namespace morvex
