// The cases of the file operations that need POSIX means: symbolic links,
// owners and mounts. The portable ones are in file_ops_test.cpp.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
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

std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ReplaceFileContentTest, AStreamReplacesTheFileThroughItsLinkOnlyOnceFinished) {
  Write("real/List.md5", "old");
  ASSERT_EQ(::chmod(Path("real/List.md5").c_str(), 0640), 0);
  ASSERT_EQ(::chown(Path("real/List.md5").c_str(), 4321, 4322), 0);
  ASSERT_EQ(::symlink("real/List.md5", Path("List.md5").c_str()), 0);
  ReplacementStream stream;
  if (!stream.Begin(Path("List.md5"))) GTEST_SKIP() << "no unnamed temporaries here";
  EXPECT_TRUE(stream.Active());
  // Several pieces' worth, so that some are written out before the end.
  std::string expected;
  for (int i = 0; i < 100000; ++i) {
    const std::string line = std::to_string(i * 7919) + " *dir\\file" + std::to_string(i) + "\r\n";
    stream.Append(line);
    expected += line;
    if (i == 70000) {
      EXPECT_EQ(Read("real/List.md5"), "old");
      EXPECT_EQ(NamesIn(Path("real")), std::vector<std::string>{"List.md5"});
    }
  }
  ASSERT_GT(expected.size(), size_t{2} << 20);
  ASSERT_EQ(stream.Finish(), 0);
  EXPECT_FALSE(stream.Active());
  EXPECT_EQ(Read("real/List.md5"), expected);
  struct stat st {};
  ASSERT_EQ(::lstat(Path("List.md5").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(Path("real/List.md5").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(NamesIn(Path("real")), std::vector<std::string>{"List.md5"});
  EXPECT_EQ(stream.Finish(), EINVAL);  // once only
}

TEST_F(ReplaceFileContentTest, AStreamDroppedOrRefusedAtTheEndLeavesTheDirectoryAsItWas) {
  struct Case {
    const char* what;
    std::function<void()> before;  // after Begin and the content, before the end
    bool finish;                   // false: the stream is dropped
    int error;
  };
  const std::vector<Case> cases = {
      {"dropped unfinished", [] {}, false, 0},
      {"the file became a directory",
       [this] {
         ASSERT_EQ(::unlink(Path("dir/List.csv").c_str()), 0);
         MakeDir("dir/List.csv/inner");
       },
       true, EISDIR},
      {"the directory went away", [this] { std::filesystem::remove_all(Path("dir")); }, true,
       ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Path("dir"));
    Write("dir/List.csv", "old");
    std::vector<std::string> names;
    {
      ReplacementStream stream;
      if (!stream.Begin(Path("dir/List.csv"))) GTEST_SKIP() << "no unnamed temporaries here";
      stream.Append(std::string(3 << 20, 'x'));
      c.before();
      if (std::filesystem::exists(Path("dir"))) names = NamesIn(Path("dir"));
      if (c.finish) {
        EXPECT_EQ(stream.Finish(), c.error);
        EXPECT_FALSE(stream.Active());
      }
    }
    if (!std::filesystem::exists(Path("dir"))) continue;
    EXPECT_EQ(NamesIn(Path("dir")), names);
    if (!std::filesystem::is_directory(Path("dir/List.csv"))) {
      EXPECT_EQ(Read("dir/List.csv"), "old");
    }
  }
  // No temporary where the file's directory is missing: the caller writes
  // the usual way instead.
  ReplacementStream none;
  EXPECT_FALSE(none.Begin(Path("missing/List.md5")));
  EXPECT_FALSE(none.Active());
  none.Append("ignored");
  EXPECT_EQ(none.Finish(), EINVAL);
}

}  // namespace
}  // namespace morvex
