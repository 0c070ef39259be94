// The command-line grammar and the options the driver reads itself. The
// arguments after the program name become the command word, the descriptor
// argument and the options (name=value lines of a settings list). Pure
// functions over strings except HandleWaitOption, which blocks on another
// process. Main thread only.
#pragma once

#include <string>
#include <vector>

namespace morvex {

class TStringList;

// Fills command, descriptorArg and params from `args` (argv[1..]). Raises
// morvex::Exception "Не верный параметр "%s"" for an argument at an option
// position that does not begin with "-". Options are stored by assignment,
// so a later one of the same name wins. A leading "/" is not an option mark:
// it begins absolute paths, which must pass as descriptor and option values.
void ParseCommandLine(const std::vector<std::string>& args, std::string& command,
                      std::string& descriptorArg, TStringList& params);

// The value of the first option named `name` (case-insensitively), which is
// removed from the list; empty when there is none.
[[nodiscard]] std::string TakeParam(TStringList& params, const std::string& name);

// Takes `wait` out of the options and waits for that process: "PID" or
// "PID,SECONDS" (default 300 s; unreadable parts count as 0 and 300). A
// process that cannot be opened has ended. Raises the Russian time-out error
// followed by CR LF and the raw command line when the wait timed out.
void HandleWaitOption(TStringList& params);

}  // namespace morvex
