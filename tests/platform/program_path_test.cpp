#include "platform/program_path.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/file_io.h"

namespace morvex {
namespace {

TEST(ProgramPathTest, IsThisTestBinary) {
  const std::string& path = ProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_TRUE(path.ends_with("/platform_tests")) << path;
  EXPECT_EQ(ProgramDir(), path.substr(0, path.rfind('/') + 1));
  EXPECT_TRUE(DirectoryExists(ProgramDir()));
}

}  // namespace
}  // namespace morvex
