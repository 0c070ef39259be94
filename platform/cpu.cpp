#include "platform/cpu.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace morvex {

unsigned UsableCores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware ? hardware : 1;
}

int CurrentCore() noexcept {
  return ::sched_getcpu();
}

int MoveToFreeCore(const std::vector<int>& taken) noexcept {
  cpu_set_t all;
  CPU_ZERO(&all);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return -1;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (!CPU_ISSET(core, &all) || std::find(taken.begin(), taken.end(), core) != taken.end())
      continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    // Setting a set that excludes the current core moves the thread at once;
    // the whole set back leaves it there.
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return -1;
    (void)::sched_setaffinity(0, sizeof all, &all);
    return core;
  }
  return -1;
}

bool CpuHasAvx2() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  // Also false when the system does not save the wide registers.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool CpuHasAvx512() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

bool CpuHasAvx512Vl() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

bool CpuSlowsAfter512BitWork() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_is("skylake-avx512") || __builtin_cpu_is("cascadelake") ||
         __builtin_cpu_is("cooperlake");
#else
  return false;
#endif
}

}  // namespace morvex
