// Writing a sync descriptor for a test: an ".ini" file with a source section
// of the given lines, CR LF after each, as the program writes them.
//
//   WriteDescriptor(sandbox.Path("t/App.ini"), {"master=" + master, "list=FileList.md5"});
#pragma once

#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace morvex::testing {

inline void WriteDescriptor(const std::string& path, const std::vector<std::string>& lines) {
  std::string text = "[source]\r\n";
  for (const auto& line : lines) text += line + "\r\n";
  WriteFile(path, text);
}

}  // namespace morvex::testing
