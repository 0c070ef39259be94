/*
 * Reads the /proc/self/exe link; readlink adds no terminator, so the returned length bounds the
 * string.
 */
#include <unistd.h>

#include <climits>

#include "platform/program_path.h"

namespace morvex {

std::string LookUpProgramPath() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace morvex
