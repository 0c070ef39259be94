// Moving a worker thread onto a free core: it lands on a core of the
// process's set outside the taken ones, or nowhere when none is left, and the
// thread's set of cores is the same afterwards. The instruction sets the
// digests choose from.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpu.h"

namespace morvex {
namespace {

std::vector<int> CoresOf(const cpu_set_t& set) {
  std::vector<int> cores;
  for (int core = 0; core < CPU_SETSIZE; ++core)
    if (CPU_ISSET(core, &set)) cores.push_back(core);
  return cores;
}

TEST(MoveToFreeCoreTest, LandsOutsideTheTakenCoresAndKeepsTheSet) {
  // On a thread of its own, so that a failure cannot leave the test runner
  // narrowed to one core.
  std::thread([] {
    cpu_set_t before;
    CPU_ZERO(&before);
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    const std::vector<int> cores = CoresOf(before);
    ASSERT_FALSE(cores.empty());
    const std::vector<int> allButLast(cores.begin(), cores.end() - 1);
    std::vector<int> foreign = cores;
    foreign.push_back(CPU_SETSIZE + 5);  // no such core: ignored
    struct Case {
      std::string name;
      std::vector<int> taken;
      std::vector<int> allowed;  // empty: -1 expected
    };
    const std::vector<Case> cases = {
        {"none taken", {}, cores},
        {"all but one taken", allButLast, {cores.back()}},
        {"every core taken", cores, {}},
        {"every core and more taken", foreign, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const int core = MoveToFreeCore(c.taken);
      if (c.allowed.empty()) {
        EXPECT_EQ(core, -1);
      } else {
        EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), core), c.allowed.end()) << core;
      }
      cpu_set_t after;
      CPU_ZERO(&after);
      ASSERT_EQ(::sched_getaffinity(0, sizeof after, &after), 0);
      EXPECT_TRUE(CPU_EQUAL(&before, &after));
    }
  }).join();
}

TEST(MoveToFreeCoreTest, CurrentCoreIsOneOfTheSet) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const int core = CurrentCore();
  ASSERT_GE(core, 0);
  EXPECT_TRUE(CPU_ISSET(core, &set)) << core;
}

#if defined(__x86_64__) || defined(__i386__)
// The features the C library reports against the compiler's own reading of
// the processor, which asks it directly.
TEST(CpuFeaturesTest, AgreeWithTheProcessor) {
  __builtin_cpu_init();
  struct Case {
    const char* name;
    bool ours;
    bool processor;
  };
  const Case cases[] = {
      {"avx2", CpuHasAvx2(), __builtin_cpu_supports("avx2") != 0},
      {"avx512f", CpuHasAvx512(), __builtin_cpu_supports("avx512f") != 0},
      {"avx512f+vl", CpuHasAvx512Vl(),
       __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")},
      {"pclmul+sse4.1", CpuHasClmul(),
       __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")},
      {"512-bit slowdown", CpuSlowsAfter512BitWork(),
       __builtin_cpu_is("skylake-avx512") || __builtin_cpu_is("cascadelake") ||
           __builtin_cpu_is("cooperlake")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ours, c.processor) << c.name;
}
#endif

}  // namespace
}  // namespace morvex
