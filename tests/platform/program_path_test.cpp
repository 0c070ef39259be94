/*
 * Checks that the program's path is absolute, has forward slashes on Windows too and ends in the
 * test binary's name.
 */
#include "platform/program_path.h"

#include <gtest/gtest.h>

#include <string>

#include "base/path_utils.h"
#include "platform/file_io.h"

namespace morvex {
namespace {

TEST(ProgramPathTest, IsThisTestBinary) {
  const std::string& path = ProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(IsAbsolutePath(path)) << path;
#if defined(_WIN32)
  EXPECT_TRUE(path.ends_with("/platform_tests.exe")) << path;
#else
  EXPECT_TRUE(path.ends_with("/platform_tests")) << path;
#endif
  // The directory keeps its trailing slash: /a/platform_tests gives /a/.
  EXPECT_EQ(ProgramDir(), path.substr(0, path.rfind('/') + 1));
  EXPECT_TRUE(DirectoryExists(ProgramDir()));
}

}  // namespace
}  // namespace morvex
