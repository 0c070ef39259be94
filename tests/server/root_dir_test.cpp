#include "server/root_dir.h"

#include <filesystem>

#include "base/errors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/in_process_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/tree.h"

namespace morvex::server {
namespace {

using morvex::testing::Sandbox;
using morvex::testing::WriteFile;
namespace fs = std::filesystem;

// root/ holds the master "m" (with files and links) and "other"; "outside/"
// is a sibling of the root that nothing may reach.
class RootDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path("root");
    outside_ = tmp_.Path("outside");
    WriteFile(root_ / "m" / "a.txt", "A");
    WriteFile(root_ / "m" / "sub" / "b.txt", "BB");
    // Temporaries a killed run of a sync into this master left behind.
    WriteFile(root_ / "m" / "sub" / ".morvex-tmp-0123456789abcdef", "half");
    WriteFile(root_ / "m" / ".b.txt.morvex-tmp", "half");
    WriteFile(root_ / "other" / "c.txt", "C");
    WriteFile(outside_ / "secret.txt", "S");
    fs::create_symlink(outside_, root_ / "linkout");                  // master leaving the root
    fs::create_symlink(outside_ / "secret.txt", root_ / "m" / "sl");  // file leaving
    fs::create_symlink(outside_, root_ / "m" / "dl");                 // directory leaving
    fs::create_symlink(root_ / "m" / "a.txt", root_ / "m" / "abs");   // absolute, stays inside
    fs::create_symlink("sub/b.txt", root_ / "m" / "rel");             // relative, stays inside
    fs::create_symlink("../other/c.txt", root_ / "m" / "up");         // leaves the master only
    mkfifo((root_ / "m" / "fifo").c_str(), 0644);
  }

  Sandbox tmp_;
  fs::path root_;
  fs::path outside_;
};

TEST_F(RootDirTest, MastersThatLeaveTheRootAreNotFound) {
  RootDir root(root_.string());
  struct Case {
    const char* master;
    bool found;
  };
  static constexpr Case kCases[] = {
      {"m", true},
      {"m\\", true},
      {"m/", true},
      {"m\\sub", true},
      {"other", true},
      {"", false},
      {"..", false},
      {"../outside", false},
      {"..\\outside", false},
      {"m/../..", false},
      {"m\\..\\..\\outside", false},
      {"m/..", false},
      {".", false},
      {".\\", false},
      {"./m", false},
      {"m\\.\\sub", false},
      {"/etc", false},
      {"\\etc", false},
      {"C:\\x", false},
      {"linkout", false},
      {"m/dl", false},
      {"missing", false},
      {"m/a.txt", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.master);
    EXPECT_EQ(root.OpenMaster(c.master) != nullptr, c.found);
  }
  // An absolute path to a directory that exists inside the root still counts
  // as leaving it: masters are relative to the root.
  EXPECT_EQ(root.OpenMaster((root_ / "m").string()), nullptr);
}

TEST_F(RootDirTest, FilesThatLeaveTheMasterAreNotOpened) {
  RootDir root(root_.string());
  auto master = root.OpenMaster("m");
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->Path(), fs::canonical(root_ / "m").string());
  struct Case {
    const char* name;
    const char* content;  // nullptr: refused
  };
  static constexpr Case kCases[] = {
      {"a.txt", "A"},
      {"sub\\b.txt", "BB"},
      {"sub/b.txt", "BB"},
      {"rel", "BB"},
      {"", nullptr},
      {"..", nullptr},
      {"..\\other\\c.txt", nullptr},
      {"sub\\..\\..\\other\\c.txt", nullptr},
      {"sub/../a.txt", nullptr},
      {"./a.txt", nullptr},
      {"sub\\.\\b.txt", nullptr},
      {"\\a.txt", nullptr},
      {"/etc/passwd", nullptr},
      {"C:a.txt", nullptr},
      {"sl", nullptr},              // symbolic link to a file outside the root
      {"dl\\secret.txt", nullptr},  // through a link to a directory outside
      {"abs", nullptr},             // absolute link, even pointing inside
      {"up", nullptr},              // relative link up out of the master
      {"sub", nullptr},             // a directory
      {"fifo", nullptr},            // not a regular file; must not hang either
      {"missing.txt", nullptr},
      {"sub\\.morvex-tmp-0123456789abcdef", nullptr},  // a temporary is no file of it
      {".b.txt.morvex-tmp", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto file = master->OpenFile(c.name);
    ASSERT_EQ(file.has_value(), c.content != nullptr);
    if (!file) continue;
    std::string data(static_cast<size_t>(file->size), '\0');
    ASSERT_EQ(pread(file->fd.Get(), data.data(), data.size(), 0),
              static_cast<ssize_t>(data.size()));
    EXPECT_EQ(data, c.content);
  }
}

TEST_F(RootDirTest, MissingRootIsAnErrorNamingIt) {
  const std::string missing = tmp_.Path("nope");
  try {
    RootDir root(missing);
    FAIL() << "no error";
  } catch (const EOSError& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace morvex::server

namespace morvex::server {
namespace {

TEST_F(RootDirTest, NamesInOtherLetterCaseAreResolvedWhenOneEntryMatches) {
  WriteFile(root_ / "App" / "Lib" / "Core.DLL", "core");
  WriteFile(root_ / "App" / "twice" / "x.txt", "lower");
  WriteFile(root_ / "App" / "twice" / "X.TXT", "upper");
  RootDir root(root_.string());
  std::shared_ptr<const MasterDir> master = root.OpenMaster("app");
  ASSERT_TRUE(master);
  struct Case {
    const char* name;
    int64_t size;  // -1: not found
  };
  static constexpr Case kCases[] = {
      {"lib\\core.dll", 4}, {"LIB/CORE.DLL", 4},      {"Lib\\Core.DLL", 4},    {"twice\\x.txt", 5},
      {"twice\\X.TXT", 5},  {"lib\\missing.dll", -1}, {"nolib\\core.dll", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<OpenedFile> file = master->OpenFile(c.name);
    EXPECT_EQ(file ? file->size : -1, c.size);
  }
  // Two entries differ only in case and neither is spelt as asked.
  try {
    (void)master->OpenFile("TWICE\\x.Txt");
    ADD_FAILURE() << "no error for two candidates";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("\"x.txt\""), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("\"X.TXT\""), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace morvex::server
