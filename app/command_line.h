// The command-line grammar and the options the driver reads itself. The
// arguments after the program name become the command word, the descriptor
// argument and the options (name=value lines of a settings list). Pure
// functions over strings except HandleWaitOption, which blocks on another
// process. Main thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvex {

class StringList;

// Fills command, descriptorArg and params from `args` (argv[1..]). Raises
// morvex::Exception "Не верный параметр "%s"" for an argument at an option
// position that does not begin with "-". Options are stored by assignment,
// so a later one of the same name wins. A leading "/" is not an option mark:
// it begins absolute paths, which must pass as descriptor and option values.
// "--name" is read as "-name".
//
// With `knownOnly` (command mode) a name must be one the command reads: a
// descriptor key or one of the program's own options for that command (see
// KnownOptionName); any other raises the same error naming the argument, so
// that a typo is never stored in a descriptor. Names are then stored in
// their canonical spelling, and the program's own switches (dryrun, quiet,
// json, new) never take the next argument as their value.
void ParseCommandLine(const std::vector<std::string>& args, std::string& command,
                      std::string& descriptorArg, StringList& params, bool knownOnly = false);

// The canonical spelling of an option name that `command` reads
// (case-insensitively: "forcecopy" gives "ForceCopy", "n" and "dry-run"
// give "dryrun"), or empty when it reads none of that name. A command word
// that is not a command accepts every name, so that its error is the
// unknown command.
[[nodiscard]] std::string KnownOptionName(std::string_view command, std::string_view name);

// Whether `name` (canonical) is a descriptor key, written into the
// descriptor when it is saved; the program's own options never are.
[[nodiscard]] bool IsDescriptorKey(std::string_view name);

// The value of the first option named `name` (case-insensitively), which is
// removed from the list; empty when there is none.
[[nodiscard]] std::string TakeParam(StringList& params, const std::string& name);

// Takes `wait` out of the options and waits for that process: "PID" or
// "PID,SECONDS" (default 300 s; unreadable parts count as 0 and 300; text
// after a further "," is ignored). A process that cannot be opened has
// ended. Process 1, which is also what a bare "-wait" names, is refused with
// "Не верный параметр "%s"" before any wait. Raises the Russian time-out error
// followed by CR LF and the raw command line when the wait timed out.
void HandleWaitOption(StringList& params);

}  // namespace morvex
