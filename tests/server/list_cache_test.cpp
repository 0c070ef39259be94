// The list cache: one check and one computation for requests that come
// together, a new computation when the master's quick scan changes, and
// the byte budget. Also through the server object: a file changed behind
// a cached list shows in the next list.
#include "server/list_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "server/root_dir.h"
#include "server/sync_server_object.h"
#include "tests/support/sandbox.h"

namespace morvex::server {
namespace {

TEST(ListCacheTest, RequestsTogetherShareOneComputation) {
  ListCache cache(1 << 20);
  std::atomic<int> builds{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<std::string> got(16);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      got[i] = *cache.Get(
          "k", false, [] { return std::string("state 1"); },
          [&] {
            ++builds;
            return std::string("list 1");
          });
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, "list 1");
  // However the requests overlapped, the list of one state is computed once.
  EXPECT_EQ(builds.load(), 1);
}

TEST(ListCacheTest, AChangedMasterIsComputedAgainAndAnUnchangedOneIsNot) {
  ListCache cache(1 << 20);
  std::string state = "a 1\r\n";
  int builds = 0;
  auto get = [&] {
    return *cache.Get(
        "k", false, [&] { return state; },
        [&] {
          ++builds;
          return "list of " + state;
        });
  };
  EXPECT_EQ(get(), "list of a 1\r\n");
  EXPECT_EQ(get(), "list of a 1\r\n");
  EXPECT_EQ(builds, 1);
  state = "a 2\r\n";
  EXPECT_EQ(get(), "list of a 2\r\n");
  EXPECT_EQ(builds, 2);
  // The quick scan is the list itself for CSV: nothing is built.
  EXPECT_EQ(
      *cache.Get(
          "csv", true, [] { return std::string("rows"); }, [] { return std::string("never"); }),
      "rows");
}

TEST(ListCacheTest, KeepsWithinItsBudget) {
  ListCache cache(100);
  auto get = [&](const std::string& key, size_t size) {
    return cache.Get(
        key, false, [] { return std::string("s"); }, [&] { return std::string(size, 'x'); });
  };
  (void)get("a", 60);
  (void)get("b", 60);  // a is dropped for it
  EXPECT_LE(cache.Stats().bytes, 100);
  (void)get("huge", 1000);  // computed, not kept
  EXPECT_LE(cache.Stats().bytes, 100);
  const uint64_t builds = cache.Stats().builds;
  (void)get("b", 60);
  EXPECT_EQ(cache.Stats().builds, builds);  // still there
}

TEST(ListCacheTest, ServerObjectSeesAFileChangedBehindACachedList) {
  morvex::testing::Sandbox tmp;
  tmp.Write("root/m/a.txt", "one");
  RootDir root(tmp.Path("root"));
  ListCache cache(1 << 20);
  auto list = [&] {
    SyncServerObject object(root, "", &cache);
    EXPECT_FALSE(object.SyncParams("master=m\r\nlist=l.md5\r\n").empty());
    return object.ListText().value_or("");
  };
  const std::string first = list();
  EXPECT_EQ(list(), first);
  EXPECT_EQ(cache.Stats().builds, 1u);
  tmp.Write("root/m/a.txt", "two!");
  const std::string second = list();
  EXPECT_NE(second, first);
  EXPECT_EQ(cache.Stats().builds, 2u);
}

}  // namespace
}  // namespace morvex::server
