// Lists of a master built by descriptor: what links are listed, and that a
// tree whose directories are swapped for links outside while lists are
// being made never gets an outside file into a list.
#include "server/master_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "hashlist/file_filter.h"
#include "hashlist/hash_list.h"
#include "hashlist/list_builder.h"
#include "platform/open_beneath.h"
#include "server/root_dir.h"
#include "server/sync_server_object.h"
#include "tests/support/sandbox.h"

namespace morvex::server {
namespace {

using morvex::testing::Sandbox;
using morvex::testing::WriteFile;
namespace fs = std::filesystem;

// Outside files carry this in their names, so a list naming one shows it.
constexpr const char* kOutside = "OUTSIDE";

class MasterScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path("root");
    outside_ = tmp_.Path("out");
    for (int i = 0; i < 20; ++i) {
      WriteFile((root_ / "m" / "sub" / ("f" + std::to_string(i) + ".txt")).string(), "x");
      WriteFile((outside_ / (std::string(kOutside) + std::to_string(i) + ".txt")).string(),
                "secret");
    }
    WriteFile((root_ / "m" / "a.txt").string(), "A");
    WriteFile((root_ / "m" / "deep" / "d.txt").string(), "D");
  }

  std::string List(const std::string& kind) {
    RootDir root(root_.string());
    SyncServerObject object(root, "");
    if (object.SyncParams("master=m\r\nlist=l" + kind + "\r\n").empty()) return {};
    return object.ListText().value_or("");
  }

  Sandbox tmp_;
  fs::path root_;
  fs::path outside_;
};

TEST_F(MasterScanTest, LinksAreListedOnlyWhenTheyStayBeneathTheMaster) {
  fs::create_symlink(outside_, root_ / "m" / "dirout");
  fs::create_symlink(outside_ / "OUTSIDE0.txt", root_ / "m" / "fileout");
  fs::create_symlink("../../out/OUTSIDE1.txt", root_ / "m" / "relout");
  fs::create_symlink("a.txt", root_ / "m" / "inside");
  fs::create_symlink(root_ / "m" / "deep", root_ / "m" / "dirin");
  for (const char* kind : {".md5", ".sfv", ".csv"}) {
    SCOPED_TRACE(kind);
    const std::string list = List(kind);
    EXPECT_NE(list.find("a.txt"), std::string::npos) << list;
    EXPECT_NE(list.find("sub\\f7.txt"), std::string::npos) << list;
    EXPECT_NE(list.find("inside"), std::string::npos) << list;
    for (const char* absent : {"fileout", "relout", "dirout", "dirin", kOutside}) {
      EXPECT_EQ(list.find(absent), std::string::npos) << absent << "\n" << list;
    }
  }
}

TEST_F(MasterScanTest, DirectoriesSwappedForLinksDuringScansNeverLeadOut) {
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const fs::path sub = root_ / "m" / "sub";
    const fs::path kept = root_ / "m" / "sub.kept";
    const fs::path master = root_ / "m";
    const fs::path masterKept = root_ / "m.kept";
    std::error_code ec;
    while (!stop) {
      // The subdirectory, then the master itself, stand for a link outside
      // for a moment.
      fs::rename(sub, kept, ec);
      fs::create_symlink(outside_, sub, ec);
      fs::remove(sub, ec);
      fs::rename(kept, sub, ec);
      fs::rename(master, masterKept, ec);
      fs::create_symlink(outside_, master, ec);
      fs::remove(master, ec);
      fs::rename(masterKept, master, ec);
      ++swaps;
    }
  });
  // The scans start once the swapping has, however the threads are scheduled.
  for (int i = 0; i < 10000 && swaps.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(swaps.load(), 0);
  // A scan that meets a swap is refused (an empty list); how many do depends
  // on the scheduling, so only what a list names is asserted here.
  for (int round = 0; round < 60; ++round) {
    for (const char* kind : {".md5", ".sfv", ".csv"}) {
      const std::string list = List(kind);
      ASSERT_EQ(list.find(kOutside), std::string::npos) << kind << "\n" << list;
    }
  }
  stop = true;
  swapper.join();
  // Once the swapping ends, the same scans list the master whole.
  for (const char* kind : {".md5", ".sfv", ".csv"}) {
    SCOPED_TRACE(kind);
    const std::string list = List(kind);
    EXPECT_NE(list.find("sub\\f7.txt"), std::string::npos) << list;
    EXPECT_EQ(list.find(kOutside), std::string::npos) << list;
  }
}

TEST_F(MasterScanTest, HashListsMatchTheLocalBuildOfTheSameTree) {
  // Sizes either side of a read block and of the small-file lanes, in
  // several directories, so that the hashing threads share them unevenly.
  for (int i = 0; i < 40; ++i) {
    const size_t size = static_cast<size_t>(i) * 9973 % 300000;
    WriteFile((root_ / "m" / ("d" + std::to_string(i % 3)) / ("g" + std::to_string(i))).string(),
              std::string(size, static_cast<char>('a' + i % 26)));
  }
  const std::string master = (root_ / "m").string() + "/";
  const UniqueFd fd = OpenDirectory(master);
  ASSERT_TRUE(fd.Valid());
  for (const uint8_t kind : {ltMD5, ltSFV}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const TFileFilter all;
    TFileLister lister;
    all.ApplyTo(lister);
    lister.WantStats = false;
    lister.Execute(master, false);
    StringList expected = std::move(lister.List);
    if (kind == ltMD5) {
      BuildMD5Lines(master, expected, nullptr);
    } else {
      BuildSFVLines(master, expected, nullptr);
    }
    ASSERT_GT(expected.Count(), 60);
    EXPECT_EQ(ScanMasterList(fd.Get(), master, all, kind), expected.Text());
  }
}

}  // namespace
}  // namespace morvex::server
