// A temporary directory per test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace morvex::testing {

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvex-pl-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so pattern has to be a writable string
    // and is copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw when something cannot be removed.
    std::filesystem::remove_all(dir_, ignored);
  }
  [[nodiscard]] std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void WriteFile(const std::string& name, const std::string& content = {}) const {
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the test goes on.
    std::ofstream(Path(name), std::ios::binary) << content;
  }

  std::string dir_;  // no trailing "/"
};

}  // namespace morvex::testing
