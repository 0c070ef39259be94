// What the end-to-end tests share: the real morvex binary (MORVEX_BIN, set by
// the test target, as is MORVEX_SERVER_BIN for BuiltServer) run with the console front, and the
// support names they use. Include it inside no namespace; it opens morvex::testing itself.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/built_server.h"
#include "tests/support/descriptor_file.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/tree.h"

namespace morvex::testing {

namespace fs = std::filesystem;
using morvex::testing::BuiltServer;
using morvex::testing::ChildProcess;
using morvex::testing::ProcessResult;
using morvex::testing::ReadFile;
using morvex::testing::RunProgram;
using morvex::testing::Sandbox;
using morvex::testing::SnapshotTree;
using morvex::testing::WaitForFile;
using morvex::testing::WriteDescriptor;
using morvex::testing::WriteFile;

// The real program with the console front, waited for.
inline ProcessResult Morvex(std::vector<std::string> args) {
  args.insert(args.begin(), MORVEX_BIN);
  return RunProgram(args);
}

// A small master (a text, a binary, a table two levels down) and an older
// target below the same sandbox, with a stale file and a descriptor naming
// the master and an MD5 list; the fixture names where the target lies.
class SmallTreeE2E : public ::testing::Test {
 protected:
  explicit SmallTreeE2E(const std::string& targetRel) : target_(scratch_.Path(targetRel)) {}
  void SetUp() override {
    WriteFile(master_ / "readme.txt", "read me\n");
    WriteFile(master_ / "bin/app.bin", std::string(70000, 'x'));
    WriteFile(master_ / "data/deep/table.csv", "a;b;c\n1;2;3\n");
    WriteFile(target_ / "readme.txt", "an older text\n");
    WriteFile(target_ / "stale.tmp", "left over\n");
    WriteDescriptor(Desc(), {"master=" + master_.string(), "list=FileList.md5"});
  }

  [[nodiscard]] fs::path Desc() const { return target_ / "App.ini"; }
  ProcessResult Run(const std::vector<std::string>& args) { return Morvex(args); }

  Sandbox scratch_;
  fs::path master_ = scratch_.Path("master");
  fs::path target_;
};

}  // namespace morvex::testing
