// The cases of the file operations that need POSIX means: symbolic links,
// owners and mounts. The portable ones are in file_ops_test.cpp.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "tests/support/sandbox.h"

namespace morvex {
namespace {

// The same fixture as the portable cases of file_ops_test.cpp.
using ReplaceFileContentTest = testing::SandboxTest;

TEST_F(ReplaceFileContentTest, WritesThroughALinkAndKeepsModeAndOwner) {
  Write("real/App.ini", "old");
  ASSERT_EQ(::chmod(Path("real/App.ini").c_str(), 0640), 0);
  ASSERT_EQ(::chown(Path("real/App.ini").c_str(), 4321, 4322), 0);
  ASSERT_EQ(::symlink("real/App.ini", Path("App.ini").c_str()),
            0);  // relative, as people make them
  ASSERT_EQ(ReplaceFileContent(Path("App.ini"), "new settings"), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(Path("App.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Read("real/App.ini"), "new settings");
  ASSERT_EQ(::stat(Path("real/App.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(Path("real")))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"App.ini"});  // no temporary left

  // A dangling link makes the file where it points.
  ASSERT_EQ(::symlink(Path("real/new.lst").c_str(), Path("new.lst").c_str()), 0);
  ASSERT_EQ(ReplaceFileContent(Path("new.lst"), "list"), 0);
  EXPECT_EQ(Read("real/new.lst"), "list");
}

TEST_F(ReplaceFileContentTest, WritesInPlaceWhenNoTemporaryCanBeMadeBesideTheFile) {
  // A read-only directory holding a file that is writable: the file is a
  // writable mount of its own inside a read-only mount of the directory.
  Write("ro/App.ini", "placeholder");
  Write("rw/App.ini", "old settings, longer than the new");
  const std::string dir = Path("ro");
  const std::string file = Path("ro/App.ini");
  if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "mounting is not allowed here";
  struct Unmount {
    std::string dir, file;
    ~Unmount() {
      ::umount2(file.c_str(), MNT_DETACH);
      ::umount2(dir.c_str(), MNT_DETACH);
    }
  } unmount{dir, file};
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  ASSERT_EQ(::mount(Path("rw/App.ini").c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0);

  ASSERT_EQ(ReplaceFileContent(file, "new settings"), 0);
  EXPECT_EQ(Read("ro/App.ini"), "new settings");
  EXPECT_EQ(Read("rw/App.ini"), "new settings");
  // A new file cannot be made there at all.
  EXPECT_EQ(ReplaceFileContent(Path("ro/other.ini"), "x"), EROFS);
}

}  // namespace
}  // namespace morvex
