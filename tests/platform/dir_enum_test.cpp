#include "platform/dir_enum.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "tests/support/sandbox.h"

namespace morvex {
namespace {

class DirEnumTest : public morvex::testing::SandboxTest {};

#ifdef _WIN32
// The system's directory search gives every entry's size and time with its
// name: they are there without the lookups too.
constexpr bool kListingHasStats = true;
#else
constexpr bool kListingHasStats = false;
#endif

// What each kind of entry reads as, with and without the lookups.
TEST_F(DirEnumTest, KindsSizesAndTimes) {
  Write("file", "12345");
  Write("dir/inner", "x");
#ifndef _WIN32
  ASSERT_EQ(::symlink("file", Path("filelink").c_str()), 0);
  ASSERT_EQ(::symlink("dir", Path("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", Path("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop2", Path("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", Path("loop2").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0600), 0);
#endif
  // Sub-second, to the 100 ns a file time holds.
  testing::SetMTimeNs(Path("file"), 1600000000LL * 1000000000 + 700);
  const int64_t fileTime = UnixToFileTime(1600000000, 700);
  using K = DirEntry::Kind;
  struct Expect {
    K kind;
    int64_t size;  // files only
  };
  const std::map<std::string, Expect> expected = {
      {"file", {K::File, 5}},       {"dir", {K::Directory, -1}},
#ifndef _WIN32
      {"filelink", {K::File, 5}},   {"dirlink", {K::LinkToDirectory, -1}},
      {"dangling", {K::Other, -1}}, {"loop1", {K::Other, -1}},
      {"loop2", {K::Other, -1}},    {"pipe", {K::Other, -1}},
#endif
  };
  for (const bool withStats : {true, false}) {
    SCOPED_TRACE(withStats ? "with stats" : "without");
    std::vector<DirEntry> entries;
    ASSERT_TRUE(ReadDirectory(Root(), entries, withStats));
    std::map<std::string, DirEntry> byName;
    for (const auto& e : entries) EXPECT_TRUE(byName.emplace(e.name, e).second) << e.name;
    ASSERT_EQ(byName.size(), expected.size());
    for (const auto& [name, want] : expected) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(byName.count(name));
      const DirEntry& e = byName[name];
      EXPECT_EQ(e.kind, want.kind);
      if (want.kind != K::File) continue;
      // A plain file's size and time come only with the lookups; through a
      // link they are the target's, looked up in any case.
      const bool looked = withStats || name == "filelink" || kListingHasStats;
      EXPECT_EQ(e.size, looked ? want.size : 0);
      EXPECT_EQ(e.fileTime, looked ? fileTime : 0);
    }
  }
  std::vector<DirEntry> entries{DirEntry{}};
  EXPECT_FALSE(ReadDirectory(Path("missing"), entries));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(ReadDirectory(Path("file"), entries));
  EXPECT_EQ(errno, ENOTDIR);
}

// A directory whose entries take many reads of the entry buffer: every name
// comes exactly once.
TEST_F(DirEnumTest, LargeDirectoryInSeveralReads) {
  const std::string pad(200, 'n');
  constexpr int kFiles = 3000;  // about 650 KiB of entries
  for (int k = 0; k < kFiles; ++k) Write(pad + std::to_string(k));
  std::vector<DirEntry> entries;
  ASSERT_TRUE(ReadDirectory(Root(), entries, false));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  std::vector<std::string> want;
  want.reserve(kFiles);
  for (int k = 0; k < kFiles; ++k) want.push_back(pad + std::to_string(k));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

// A directory large enough for its lookups to be shared out over threads
// reads as it does on one: the same entries, kinds, sizes and times, in the
// same order, with every kind of entry spread over it.
TEST_F(DirEnumTest, LargeDirectoryLookedUpOnSeveralThreads) {
  constexpr int kFiles = 5000;
  for (int k = 0; k < kFiles; ++k) Write("f" + std::to_string(k), std::string(k % 7, 'x'));
  int others = 0;
  for (int k = 0; k < 40; ++k) {
    const std::string n = std::to_string(k);
    Write("d" + n + "/inner", "x");
    ++others;
#ifndef _WIN32
    ASSERT_EQ(::symlink(("f" + n).c_str(), Path("fl" + n).c_str()), 0);
    ASSERT_EQ(::symlink(("d" + n).c_str(), Path("dl" + n).c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", Path("x" + n).c_str()), 0);
    others += 3;
#endif
  }
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0600), 0);
  ++others;
#endif
  auto same = [](const DirEntry& a, const DirEntry& b) {
    return a.name == b.name && a.kind == b.kind && a.size == b.size && a.fileTime == b.fileTime;
  };
  for (const bool withStats : {true, false}) {
    SCOPED_TRACE(withStats ? "with stats" : "without");
    std::vector<DirEntry> one;
    ASSERT_TRUE(ReadDirectory(Root(), one, withStats, 1));
    ASSERT_EQ(one.size(), static_cast<size_t>(kFiles + others));
    for (const unsigned threads : {2u, 3u, 8u}) {
      SCOPED_TRACE(threads);
      std::vector<DirEntry> several;
      ASSERT_TRUE(ReadDirectory(Root(), several, withStats, threads));
      ASSERT_EQ(several.size(), one.size());
      for (size_t i = 0; i < one.size(); ++i)
        ASSERT_TRUE(same(several[i], one[i])) << i << ": " << several[i].name << " " << one[i].name;
    }
    for (const auto& e : one) {
      if (e.name[0] != 'f' || e.name[1] == 'l') continue;
      ASSERT_EQ(e.kind, DirEntry::Kind::File) << e.name;
      if (withStats) {
        ASSERT_EQ(e.size, std::stoi(e.name.substr(1)) % 7) << e.name;
      }
    }
  }
}

}  // namespace
}  // namespace morvex
