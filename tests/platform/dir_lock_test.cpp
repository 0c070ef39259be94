#include "platform/dir_lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/sandbox.h"

namespace morvex {
namespace {

class DirectoryLockTest : public testing::SandboxTest {};

// One holder per directory, whatever the spelling of its path: a second
// run on the same target must be kept out even by this process.
TEST_F(DirectoryLockTest, OneHolderPerDirectoryUnderEverySpelling) {
  MakeDir("t/sub");
  MakeDir("other");
  DirectoryLock held;
  EXPECT_FALSE(held.Held());
  ASSERT_EQ(DirectoryLock::TryAcquire(Path("t"), held), 0);
  EXPECT_TRUE(held.Held());
  for (const std::string& spelling : {Path("t"), Path("t/"), Path("t/sub/.."), Path("./t")}) {
    SCOPED_TRACE(spelling);
    DirectoryLock second;
    EXPECT_EQ(DirectoryLock::TryAcquire(spelling, second), EWOULDBLOCK);
    EXPECT_FALSE(second.Held());
  }
  // Another directory, the one below included, is a lock of its own.
  DirectoryLock other;
  EXPECT_EQ(DirectoryLock::TryAcquire(Path("other"), other), 0);
  DirectoryLock below;
  EXPECT_EQ(DirectoryLock::TryAcquire(Path("t/sub"), below), 0);
}

TEST_F(DirectoryLockTest, GoesWithItsHolderAndMovesWithIt) {
  MakeDir("t");
  {
    DirectoryLock first;
    ASSERT_EQ(DirectoryLock::TryAcquire(Path("t"), first), 0);
    DirectoryLock moved = std::move(first);
    EXPECT_TRUE(moved.Held());
    DirectoryLock again;
    EXPECT_EQ(DirectoryLock::TryAcquire(Path("t"), again), EWOULDBLOCK);
    DirectoryLock assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(assigned.Held());
    EXPECT_EQ(DirectoryLock::TryAcquire(Path("t"), again), EWOULDBLOCK);
  }
  DirectoryLock after;
  EXPECT_EQ(DirectoryLock::TryAcquire(Path("t"), after), 0);
  after = DirectoryLock();
  EXPECT_FALSE(after.Held());
  DirectoryLock last;
  EXPECT_EQ(DirectoryLock::TryAcquire(Path("t"), last), 0);
}

// Runs in one process on other threads (the window's, a scheduled one) are
// kept out as well, and the directory stays usable for the holder.
TEST_F(DirectoryLockTest, OtherThreadsAreKeptOutUntilItIsLetGo) {
  MakeDir("t");
  auto tryOnAnotherThread = [this] {
    int result = -1;
    std::thread([&] {
      DirectoryLock lock;
      result = DirectoryLock::TryAcquire(Path("t"), lock);
    }).join();
    return result;
  };
  {
    DirectoryLock held;
    ASSERT_EQ(DirectoryLock::TryAcquire(Path("t"), held), 0);
    EXPECT_EQ(tryOnAnotherThread(), EWOULDBLOCK);
    Write("t/made while held", "x");
    EXPECT_EQ(Read("t/made while held"), "x");
  }
  EXPECT_EQ(tryOnAnotherThread(), 0);
  // And what that thread held went with it.
  DirectoryLock mine;
  EXPECT_EQ(DirectoryLock::TryAcquire(Path("t"), mine), 0);
}

TEST_F(DirectoryLockTest, WhatIsNoDirectoryIsRefused) {
  Write("file", "x");
  DirectoryLock lock;
  EXPECT_EQ(DirectoryLock::TryAcquire(Path("missing"), lock), ENOENT);
  EXPECT_EQ(DirectoryLock::TryAcquire(Path("missing/below"), lock), ENOENT);
  EXPECT_EQ(DirectoryLock::TryAcquire(Path("file"), lock), ENOTDIR);
  EXPECT_FALSE(lock.Held());
}

}  // namespace
}  // namespace morvex
