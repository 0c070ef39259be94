// Whether the standard streams are a terminal (and how wide it is) or the
// journal. The console front uses this to choose between an updating
// progress line and plain lines, the server whether to stamp its log lines.
// Any thread.
#pragma once

namespace morvex {

[[nodiscard]] bool StdErrIsTerminal();
[[nodiscard]] bool StdInIsTerminal();
// Columns of the terminal on standard error; 80 when unknown.
[[nodiscard]] int TerminalColumns();
// Whether standard error is the journal's stream: JOURNAL_STREAM, which the
// service manager sets to "DEVICE:INODE" of the stream it connects, names
// standard error. A JOURNAL_STREAM inherited by a process whose standard
// error was redirected elsewhere does not count. The journal stamps each
// line itself.
[[nodiscard]] bool StdErrIsJournal();

}  // namespace morvex
