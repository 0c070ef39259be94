/*
 * Checks path helpers that translate between list names, which separate with a backslash, and
 * native paths, which use a slash, and that cut paths into directory, name, extension or
 * components. The tests share no state. Three of the four are tables whose rows run under
 * SCOPED_TRACE, so a failure shows the row's input.
 */
#include "base/path_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"

namespace morvex {
namespace {

TEST(PathUtilsTest, ListNamesAndNativePaths) {
  EXPECT_EQ(ListNameToNative("sub\\dir\\a.txt"), "sub/dir/a.txt");
  EXPECT_EQ(NativeToListName("sub/dir/a.txt"), "sub\\dir\\a.txt");
  EXPECT_EQ(NativePathOf("/t", "a\\b"), "/t/a/b");
  EXPECT_EQ(NativePathOf("/t/", "a"), "/t/a");
  // An empty path stays empty, since adding a slash would turn it into the root.
  EXPECT_EQ(IncludeTrailingSlash(""), "");
  EXPECT_EQ(IncludeTrailingSlash("/x/"), "/x/");
  EXPECT_EQ(ExcludeTrailingSlash("/x/"), "/x");
  // The root keeps its slash, as without it nothing would be left.
  EXPECT_EQ(ExcludeTrailingSlash("/"), "/");
}

TEST(PathUtilsTest, Splitting) {
  // dir keeps its final slash, so dir and name joined give back the path. fileDir drops it, with
  // two exceptions: the root stays "/", and a path without a directory gives ".".
  struct Case {
    std::string_view path;
    std::string_view dir, name, fileDir, ext;
  };
  const std::vector<Case> cases = {
      {"a/b/c.txt", "a/b/", "c.txt", "a/b", ".txt"},
      {"c.txt", "", "c.txt", ".", ".txt"},
      {"/c", "/", "c", "/", ""},
      {"a.d/x", "a.d/", "x", "a.d", ""},
      {"a/x.tar.gz", "a/", "x.tar.gz", "a", ".gz"},
      {"a/.hidden", "a/", ".hidden", "a", ".hidden"},
      {"a/b/", "a/b/", "", "a/b", ""},
      {"a\\b.txt", "", "a\\b.txt", ".", ".txt"},  // "\" is no native separator
      {"", "", "", ".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(ExtractFilePath(c.path), c.dir);
    EXPECT_EQ(ExtractFileName(c.path), c.name);
    EXPECT_EQ(ExtractFileDir(c.path), c.fileDir);
    EXPECT_EQ(ExtractFileExt(c.path), c.ext);
  }
  // Other separator sets: either of two, none at all, and more than two.
  struct SplitCase {
    std::string_view path;
    std::string_view separators;
    std::string_view dir;
    std::string_view name;
  };
  // The cut falls after the last character that is in the set: "a:b;c/d" by ":;," is cut after
  // ";", because "/" is not in that set.
  const SplitCase splits[] = {
      {"x\\y/z\\w", "\\/", "x\\y/z\\", "w"},
      {"x\\y/z/w", "\\/", "x\\y/z/", "w"},
      {"\\w", "/\\", "\\", "w"},
      {"w", "\\/", "", "w"},
      {"a/b", "", "", "a/b"},
      {"a:b;c/d", ":;,", "a:b;", "c/d"},
      {"a/b", ":;,", "", "a/b"},
  };
  for (const SplitCase& c : splits) {
    SCOPED_TRACE(std::string(c.path) + " by " + std::string(c.separators));
    const PathParts parts = SplitPath(c.path, c.separators);
    EXPECT_EQ(parts.dir, c.dir);
    EXPECT_EQ(parts.name, c.name);
  }
  EXPECT_EQ(ChangeFileExt("/p/Morvex", ".ini"), "/p/Morvex.ini");
  EXPECT_EQ(ChangeFileExt("/p/a.diff", ".list"), "/p/a.list");
  EXPECT_EQ(ChangeFileExt("/p.d/a", ".list"), "/p.d/a.list");
}

TEST(PathUtilsTest, Components) {
  struct Case {
    std::string_view path;
    std::vector<std::string_view> parts;
  };
  // Empty parts and "." are dropped, but ".." is kept and not resolved against the part before it.
  const std::vector<Case> cases = {
      {"a/b/c.txt", {"a", "b", "c.txt"}},
      {"/a//b/./c/", {"a", "b", "c"}},
      {"./a/../b", {"a", "..", "b"}},
      {"a/.x/...", {"a", ".x", "..."}},
      {"a\\b/c", {"a\\b", "c"}},  // "\" is no native separator
      {".", {}},
      {"//", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(PathComponents(c.path), c.parts);
  }
}

TEST(PathUtilsTest, SafeRelativeNames) {
  struct Case {
    std::string_view name;
    bool safe;
  };
  // ".." is refused as a whole component between separators of either kind, while "..a" and "..."
  // are ordinary names. A colon after a single leading letter is refused, but "ab:c" passes.
  const std::vector<Case> cases = {
      {"a.txt", true},    {"sub\\a.txt", true},
      {"..a\\b..", true}, {"a\\...\\b", true},
      {"ab:c", true},     {"", false},
      {"\\a", false},     {"/a", false},
      {"C:a", false},     {"c:\\a", false},
      {"..", false},      {"a\\..\\b", false},
      {"a/../b", false},  {"a\\..", false},
      {"../a", false},    {std::string_view("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.name)));
    EXPECT_EQ(IsSafeRelativeName(c.name), c.safe);
    if (c.safe) {
      EXPECT_NO_THROW(CheckRelativeName(c.name));
    } else {
      EXPECT_THROW(CheckRelativeName(c.name, "Bad name"), Exception);
    }
  }
}

}  // namespace
}  // namespace morvex
