// A temporary directory per test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace morvex::testing {

// Fixture whose tests each get their own directory, so files written by one cannot be seen by
// another.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs a writable buffer ending in six X characters and puts the final name into it.
    std::string tmpl = (std::filesystem::temp_directory_path() / "morvex-hl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl + "/";
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // dir_ + rel, creating the parent directories.
  std::string Write(const std::string& rel, std::string_view content) {
    const std::string path = dir_ + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Binary mode keeps line endings byte for byte.
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
  }
  // A missing file reads as an empty string.
  std::string Read(const std::string& rel) {
    std::ifstream in(dir_ + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;  // ends with "/"
};

}  // namespace morvex::testing
