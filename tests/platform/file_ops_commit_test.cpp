// Replacing a target by rename: the target is judged when the new content is
// moved onto it (small content is written before anyone looks at the
// target, large content only after), so both sizes must come to the same
// result for every kind of existing target.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "tests/support/sandbox.h"

namespace morvex {
namespace {

using testing::SandboxTest;

// Puts an obstacle in place of a target, calls CopyFile or WriteFile on it, then checks the
// returned errno value, what now stands at the target and what else lies in its directory. A table
// gives the expected result for each kind of obstacle, and each row runs with both content sizes
// and both calls on a freshly built directory. A second test covers targets whose parent is
// missing or is a plain file. Stray temporaries are found by listing the directory minus the names
// the test put there itself.
class FileOpsCommitTest : public SandboxTest {
 protected:
  SystemFileOps ops_;

  // Every entry of a directory except the named ones: a temporary left
  // behind shows up here.
  [[nodiscard]] std::vector<std::string> Others(const std::string& dir,
                                                std::initializer_list<std::string> known) const {
    std::vector<std::string> others;
    for (auto& e : std::filesystem::directory_iterator(testing::U8Path(Path(dir)))) {
      const std::string name = e.path().filename().string();
      if (std::find(known.begin(), known.end(), name) == known.end()) others.push_back(name);
    }
    return others;
  }
};

// Leftover differs from the rest: it puts nothing at the target path, only an abandoned temporary
// beside it.
enum class Existing { None, File, ReadOnlyFile, Directory, DanglingLink, LinkToFile, Leftover };

TEST_F(FileOpsCommitTest, SmallAndLargeContentMeetTheSameTargetRules) {
  struct Case {
    const char* name;
    Existing existing;
    // When true, anything already at the target gives EEXIST, even a read-only file or a
    // directory, which would give EACCES or EISDIR on a replace.
    bool failIfExists;
    int expected;
  };
  static constexpr std::array kCases = {
      Case{"new target", Existing::None, false, 0},
      Case{"new target, add", Existing::None, true, 0},
      Case{"file replaced", Existing::File, false, 0},
      Case{"file kept on add", Existing::File, true, EEXIST},
      Case{"read-only file refused", Existing::ReadOnlyFile, false, EACCES},
      Case{"read-only file kept on add", Existing::ReadOnlyFile, true, EEXIST},
      Case{"directory refused", Existing::Directory, false, EISDIR},
      Case{"directory kept on add", Existing::Directory, true, EEXIST},
#ifndef _WIN32
      Case{"dangling link replaced, not followed", Existing::DanglingLink, false, 0},
      Case{"dangling link kept on add", Existing::DanglingLink, true, EEXIST},
      Case{"link replaced, its file untouched", Existing::LinkToFile, false, 0},
#endif
      Case{"temporary of a killed run is no obstacle", Existing::Leftover, true, 0},
  };
  const std::string small = "small content";
  // 3145733 bytes: the odd 5 at the end leaves a short last piece for any power-of-two buffer
  // above 4 bytes.
  std::string largeContent(3 * 1024 * 1024 + 5, '\0');
  // The pattern repeats every 253 bytes (index 36 gives 252, index 37 gives 6), which is no power
  // of two, so a block missing or written at the wrong offset changes the content.
  for (size_t i = 0; i < largeContent.size(); ++i) largeContent[i] = static_cast<char>(i * 7 % 253);
  // The const reference makes &large the same pointer type as &small, which std::array needs to
  // deduce its element type.
  const std::string& large = largeContent;

  for (const Case& c : kCases) {
    for (const std::string* content : std::array{&small, &large}) {
      for (bool copy : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (content == &small ? ", small" : ", large") +
                     (copy ? ", copy" : ", write"));
        // Both directories are rebuilt for each combination, as the previous one may have replaced
        // the target or left it read-only.
        RemoveAll("d");
        RemoveAll("elsewhere");
        Write("d/src", *content);
        Write("elsewhere/kept", "kept");
        switch (c.existing) {
          case Existing::None:
            break;
          case Existing::File:
            Write("d/t", "old");
            break;
          case Existing::ReadOnlyFile:
            Write("d/t", "old");
            ASSERT_EQ(ops_.SetReadOnly(Path("d/t")), 0);
            break;
          case Existing::Directory:
            std::filesystem::create_directory(Path("d/t"));
            break;
#ifndef _WIN32
          case Existing::DanglingLink:
            // The link points outside d, so a write that followed it would create
            // elsewhere/missing, which is checked after each combination.
            ASSERT_EQ(::symlink(Path("elsewhere/missing").c_str(), Path("d/t").c_str()), 0);
            break;
          case Existing::LinkToFile:
            ASSERT_EQ(::symlink(Path("elsewhere/kept").c_str(), Path("d/t").c_str()), 0);
            break;
#else
          case Existing::DanglingLink:
          case Existing::LinkToFile:
            FAIL() << "no links are made here";
#endif
          case Existing::Leftover:
            Write("d/.morvex-tmp-00000000deadbeef", "half writ");
            break;
        }
        const int rc = copy ? ops_.CopyFile(Path("d/src"), Path("d/t"), c.failIfExists)
                            : ops_.WriteFile(Path("d/t"), *content, c.failIfExists);
        EXPECT_EQ(rc, c.expected);
        std::error_code ec;
        // symlink_status looks at the link itself; status would report the file behind it and hide
        // whether the link was replaced.
        const auto type = std::filesystem::symlink_status(testing::U8Path(Path("d/t")), ec).type();
        ASSERT_FALSE(ec) << ec.message();
        // Branches on the actual result, so the target must fit what the call reported even when
        // the code differs from the expected one.
        if (rc == 0) {
          EXPECT_EQ(type, std::filesystem::file_type::regular);
          EXPECT_EQ(Read("d/t"), *content);
        } else if (c.existing == Existing::File || c.existing == Existing::ReadOnlyFile) {
          EXPECT_EQ(Read("d/t"), "old");
        } else if (c.existing == Existing::DanglingLink) {
          EXPECT_EQ(type, std::filesystem::file_type::symlink);
        }
        EXPECT_FALSE(Exists("elsewhere/missing"));
        EXPECT_EQ(Read("elsewhere/kept"), "kept");
        // The leftover's name is listed as known, so only a temporary made by this call can
        // appear.
        EXPECT_EQ(Others("d", {"src", "t", ".morvex-tmp-00000000deadbeef"}),
                  std::vector<std::string>{});
      }
    }
  }
}

TEST_F(FileOpsCommitTest, MissingDirectoryFailsWithoutTrace) {
  Write("src", "x");
  Write("afile", "x");
  for (const char* target : {"gone/t", "afile/t"}) {
    SCOPED_TRACE(target);
    // A missing parent gives ENOENT; a parent that is a regular file gives ENOTDIR.
    const int expected = std::string(target).starts_with("gone") ? ENOENT : ENOTDIR;
    EXPECT_EQ(ops_.WriteFile(Path(target), "data", false), expected);
    EXPECT_EQ(ops_.CopyFile(Path("src"), Path(target), false), expected);
  }
  EXPECT_FALSE(Exists("gone"));
  // The empty name lists the sandbox's top directory, where a temporary put beside the missing
  // parent would show.
  EXPECT_EQ(Others("", {"src", "afile"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace morvex
