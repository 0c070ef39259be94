#include "platform/program_path.h"

#include <unistd.h>

#include <climits>

#include "base/path_utils.h"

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
    l.dir = ExtractFilePath(l.path);
    if (l.dir.empty()) l.dir = "./";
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
