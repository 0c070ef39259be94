#include "platform/cpu.h"

#include <sched.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <sys/platform/x86.h>
#endif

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

// The features come from the C library, which learnt them once while the
// program was loaded; asking the processor again costs a trap into the
// hypervisor per question on a virtual machine (a few microseconds each),
// which a short run would pay at every start for nothing.
#if defined(__x86_64__) || defined(__i386__)
bool CpuHasAvx2() noexcept {
  // Active: the processor has it and the system saves its registers.
  return CPU_FEATURE_ACTIVE(AVX2);
}

bool CpuHasAvx512() noexcept {
  return CPU_FEATURE_ACTIVE(AVX512F);
}

bool CpuHasAvx512Vl() noexcept {
  return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512VL);
}

bool CpuHasClmul() noexcept {
  return CPU_FEATURE_ACTIVE(PCLMULQDQ) && CPU_FEATURE_ACTIVE(SSE4_1);
}

bool CpuSlowsAfter512BitWork() noexcept {
  // The three generations share one model number of Intel's family 6.
  static const bool slows = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return false;
    // "GenuineIntel", spelt over EBX, EDX, ECX.
    if (ebx != 0x756e6547 || edx != 0x49656e69 || ecx != 0x6c65746e) return false;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const unsigned family = (eax >> 8) & 0xf;
    const unsigned model = ((eax >> 4) & 0xf) | (((eax >> 16) & 0xf) << 4);
    return family == 6 && model == 0x55;
  }();
  return slows;
}
#else
bool CpuHasAvx2() noexcept {
  return false;
}
bool CpuHasAvx512() noexcept {
  return false;
}
bool CpuHasAvx512Vl() noexcept {
  return false;
}
bool CpuHasClmul() noexcept {
  return false;
}
bool CpuSlowsAfter512BitWork() noexcept {
  return false;
}
#endif

}  // namespace morvex
