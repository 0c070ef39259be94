// Whether the standard streams are a terminal, and how wide it is. The
// console front uses this to choose between an updating progress line and
// plain lines. Any thread.
#pragma once

namespace morvex {

[[nodiscard]] bool StdErrIsTerminal();
[[nodiscard]] bool StdInIsTerminal();
// Columns of the terminal on standard error; 80 when unknown.
[[nodiscard]] int TerminalColumns();

}  // namespace morvex
