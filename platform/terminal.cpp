#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace morvex {

bool StdErrIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

bool StdInIsTerminal() {
  return isatty(STDIN_FILENO) == 1;
}

int TerminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace morvex
