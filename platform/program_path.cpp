#include "platform/program_path.h"

#include <unistd.h>

#include <climits>

namespace morvex {

namespace {

struct Location {
  std::string path;
  std::string dir;
};

const Location& Self() {
  static const Location location = [] {
    Location l;
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n > 0) l.path.assign(buffer, static_cast<size_t>(n));
    const size_t slash = l.path.rfind('/');
    l.dir = slash == std::string::npos ? std::string("./") : l.path.substr(0, slash + 1);
    return l;
  }();
  return location;
}

}  // namespace

const std::string& ProgramPath() {
  return Self().path;
}
const std::string& ProgramDir() {
  return Self().dir;
}

}  // namespace morvex
