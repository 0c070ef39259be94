#include "platform/cpu.h"

#include <windows.h>

#include <bitset>
#include <thread>

namespace morvex {

unsigned UsableCores() noexcept {
  // The process's affinity mask covers its processor group, as start /affinity
  // and job objects narrow it.
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware ? hardware : 1;
}

int CurrentCore() noexcept {
  return static_cast<int>(::GetCurrentProcessorNumber());
}

int MoveToFreeCore(const std::vector<int>& /*taken*/) noexcept {
  // The system spreads new threads over idle cores itself.
  return -1;
}

bool CpuHasAvx2() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

bool CpuHasAvx512() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}

bool CpuHasAvx512Vl() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}

bool CpuHasClmul() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

bool CpuSlowsAfter512BitWork() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_is("skylake-avx512") || __builtin_cpu_is("cascadelake") ||
         __builtin_cpu_is("cooperlake");
}

}  // namespace morvex
