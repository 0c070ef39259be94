#include "platform/cpu.h"

#include <sched.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstdint>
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

#if defined(__x86_64__) || defined(__i386__)
namespace {

struct Features {
  bool avx2 = false;
  bool avx512f = false;
  bool avx512vl = false;
  bool clmul = false;
  bool slows512 = false;
};

// Asked of the processor once, when a digest first chooses its code, and not
// at every start as the compiler's own feature test does (a constructor that
// runs before main): on a virtual machine each question is a trap into the
// hypervisor of a few microseconds, which a run that hashes nothing would
// pay for nothing.
const Features& Detected() {
  static const Features features = [] {
    Features f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return f;
    const unsigned maxLeaf = eax;
    // "GenuineIntel", spelt over EBX, EDX, ECX.
    const bool intel = ebx == 0x756e6547 && edx == 0x49656e69 && ecx == 0x6c65746e;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return f;
    const unsigned family = (eax >> 8) & 0xf;
    const unsigned model = ((eax >> 4) & 0xf) | (((eax >> 16) & 0xf) << 4);
    f.clmul = (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSE4_1) != 0;
    // The wide registers count only when the system saves them: the YMM
    // state, and for AVX-512 also the mask and upper ZMM states.
    uint64_t saved = 0;
    if ((ecx & bit_OSXSAVE) != 0) {
      unsigned low = 0, high = 0;
      __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
      saved = (static_cast<uint64_t>(high) << 32) | low;
    }
    const bool avx = (ecx & bit_AVX) != 0 && (saved & 0x6) == 0x6;
    const bool avx512State = avx && (saved & 0xe6) == 0xe6;
    unsigned leaf7 = 0;
    if (maxLeaf >= 7) __cpuid_count(7, 0, eax, leaf7, ecx, edx);
    f.avx2 = avx && (leaf7 & bit_AVX2) != 0;
    f.avx512f = avx512State && (leaf7 & bit_AVX512F) != 0;
    f.avx512vl = f.avx512f && (leaf7 & bit_AVX512VL) != 0;
    // The three generations share one model number of Intel's family 6.
    f.slows512 = intel && family == 6 && model == 0x55;
    return f;
  }();
  return features;
}

}  // namespace

bool CpuHasAvx2() noexcept {
  return Detected().avx2;
}

bool CpuHasAvx512() noexcept {
  return Detected().avx512f;
}

bool CpuHasAvx512Vl() noexcept {
  return Detected().avx512vl;
}

bool CpuHasClmul() noexcept {
  return Detected().clmul;
}

bool CpuSlowsAfter512BitWork() noexcept {
  return Detected().slows512;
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
