/*
 * Looks up the executable's path on first use, derives its directory, and returns references to
 * the cached strings.
 */
#include "platform/program_path.h"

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
    l.path = LookUpProgramPath();
    l.dir = ExtractFilePath(l.path);
    // Keeps ProgramDir() + name usable as a relative path.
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
