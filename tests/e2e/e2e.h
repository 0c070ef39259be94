// What the end-to-end tests share: the real morvex binary (MORVEX_BIN, set by
// the test target) run with the console front, and the support names they
// use. Include it inside no namespace; it opens morvex::testing itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/descriptor_file.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/tree.h"

namespace morvex::testing {

namespace fs = std::filesystem;
using morvex::testing::ChildProcess;
using morvex::testing::ProcessResult;
using morvex::testing::ReadFile;
using morvex::testing::RunProgram;
using morvex::testing::Sandbox;
using morvex::testing::ServerProcess;
using morvex::testing::SnapshotTree;
using morvex::testing::WaitForFile;
using morvex::testing::WriteDescriptor;
using morvex::testing::WriteFile;

// The real program with the console front, waited for.
inline ProcessResult Morvex(std::vector<std::string> args) {
  args.insert(args.begin(), MORVEX_BIN);
  return RunProgram(args);
}

}  // namespace morvex::testing
