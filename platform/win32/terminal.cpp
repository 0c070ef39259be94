#include "platform/terminal.h"

#include <io.h>
#include <windows.h>

#include <cstdio>

namespace morvex {

bool StdErrIsTerminal() {
  return _isatty(_fileno(stderr)) != 0;
}

bool StdInIsTerminal() {
  return _isatty(_fileno(stdin)) != 0;
}

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
  return 80;
}

// Windows has no journal stream: the server stamps its own lines there.
bool StdErrIsJournal() {
  return false;
}

}  // namespace morvex
