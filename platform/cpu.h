// What the processor offers this process: the cores it may run on and the
// instruction sets the digests may choose at run time. Any thread.
#pragma once

namespace morvex {

// The cores this process may run on: its affinity mask, which taskset and
// cpuset limits narrow, not the machine's count. At least 1.
[[nodiscard]] unsigned UsableCores() noexcept;

// Whether the processor and the system let this process use AVX2.
[[nodiscard]] bool CpuHasAvx2() noexcept;
// The same for the 512-bit registers (AVX-512 F).
[[nodiscard]] bool CpuHasAvx512() noexcept;
// The same for the AVX-512 instructions on 256-bit registers (AVX-512 F and VL).
[[nodiscard]] bool CpuHasAvx512Vl() noexcept;
// Whether this is one of the processors (the first server generation with
// AVX-512 and its two successors on the same core) that lower a core's
// clock for a while after each 512-bit instruction, which makes everything
// else that core runs meanwhile slower, system calls included.
[[nodiscard]] bool CpuSlowsAfter512BitWork() noexcept;

}  // namespace morvex
